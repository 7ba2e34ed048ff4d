"""Journeys through the real shell with WebKitWebDriver, the real service and the fake provider, as a
founder makes them: typing into whatever has the focus, never clicking into the box first.

- A chat, a plan built by a typed "yes" and another built with the mouse; after each, the founder
  just goes on typing.
- A project opened from File > Open Recent while the Bridge shows, and another while Settings shows;
  the composer of each has its line when the founder goes to it.
- The model menu: a row chosen by a click on its name; models without a key marked.
- The quick search: nothing matches, and Tab does not leave it.
- A long thread compacted while the pointer rests on one of its messages: the sent time shown on
  hover goes with the message.

Screenshots go to MURN_E2E_SHOTS (build/e2e-screenshots) as journey-*.png.
Runs inside scripts/headless (display, session bus, throw-away keyring).
"""

import json
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_conversation_walkthrough import (  # noqa: E402,F401
    BUILT_PAGE, CALL, PLAN, PROJECT_ID, SHOTS, App, fake, missing_reason, open_project, world,
)
from webdriver_client import KEYS  # noqa: E402

pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")

BUSY_BUILDING = "I'm building. You can write again when the build is done."
PLACEHOLDER = "Brief your team, or think an idea through"
# Projects no earlier walk of this module opened, so that each is first built out of sight.
SECOND_ID, THIRD_ID = "walk-e2e-two", "walk-e2e-three"
FOOTER_PLAN = dict(PLAN, title="Footer", summary="I'll add a footer to your page.", done_line="the footer is on your page",
                   steps=[dict(PLAN["steps"][0], title="Add the footer")])

ACTIVE_IS_COMPOSER = ("const a = document.activeElement;"
                      "return !!a && a.hasAttribute('data-composer-input') && !a.closest('[hidden]')")

# The composer in sight: its height, its placeholder and whether it has the focus.
COMPOSER = """
const box = [...document.querySelectorAll('[data-composer-input]')].find((el) => el.getClientRects().length > 0);
if (!box) return null;
return {height: box.getBoundingClientRect().height, line: parseFloat(getComputedStyle(box).lineHeight),
        placeholder: box.placeholder, disabled: box.disabled, focused: document.activeElement === box, value: box.value};
"""


def shots(app, name, sizes=((900, 600), (1200, 800))):
    SHOTS.mkdir(parents=True, exist_ok=True)
    for w, h in sizes:
        app.s.set_window(w, h)
        time.sleep(0.4)
        app.s.screenshot(str(SHOTS / f"journey-{name}-{app.scheme}-{w}x{h}.png"))


def composer(app):
    return app.s.execute(COMPOSER)


def typed_turn(app, provider, typed, answer, shown):
    """The founder types a message into whatever has the focus and sends it with Enter; the AI's
    answer (text, or a plan as JSON) comes back and the box is usable again."""
    provider.script([{"text": answer}])
    app.s.keys(typed + KEYS["ENTER"])
    app.wait_text(shown, 60)
    app.idle()


def busy_then_idle(app, timeout=120):
    """Waits for the box to be disabled by the work just asked for, then usable again."""
    app.s.wait_through("const b = document.querySelector('[data-conversation]:not([hidden]) [data-composer-input]');"
                       "return !!document.querySelector('[data-stop]') || (b && b.disabled)", timeout=30)
    app.s.wait_through("return !!document.querySelector('[data-send]')", timeout=timeout)


def build_answer(delay=3):
    return [{"text": '<murn:file path="index.html">\n' + BUILT_PAGE + "</murn:file>", "delay": delay}]


@pytest.mark.parametrize("scheme", ["dark", "light"])
def test_typing_after_answers_and_builds(world, scheme):
    fake = world["fake"]
    app = App(world["env"], scheme)
    try:
        open_project(app)
        app.s.wait_for(ACTIVE_IS_COMPOSER, timeout=20)

        typed_turn(app, fake, "What is on my page?", "Your page greets visitors with **hello-from-index**.", "greets visitors")
        app.s.wait_for(ACTIVE_IS_COMPOSER)

        # A plan, built by a typed yes.
        typed_turn(app, fake, "/plan Add a contact form to the page", json.dumps(PLAN), "Shall I build it?")
        fake.script(build_answer())
        app.s.keys("yes" + KEYS["ENTER"])
        app.s.wait_through("const b = document.querySelector('[data-composer-input]'); return b && b.disabled", timeout=30)
        state = composer(app)
        # The disabled box says why it takes no keys.
        assert state["placeholder"] == BUSY_BUILDING, state
        assert state["height"] >= state["line"] - 1, state
        shots(app, "building")
        busy_then_idle(app)
        app.s.wait_for(ACTIVE_IS_COMPOSER, timeout=10)
        typed_turn(app, fake, "Thanks, that looks right", "Glad it works.", "Glad it works.")
        shots(app, "after-typed-build")

        # Another plan, built with the mouse.
        typed_turn(app, fake, "/plan Add a footer", json.dumps(FOOTER_PLAN), "I'll add a footer to your page.")
        fake.script(build_answer())
        buttons = app.s.execute("return document.querySelectorAll('[data-action-button=\"Yes, build\"]').length")
        assert buttons == 1
        app.s.find('[data-action-button="Yes, build"]').click()
        busy_then_idle(app)
        app.s.wait_for(ACTIVE_IS_COMPOSER, timeout=10)
        typed_turn(app, fake, "And the footer?", "The footer is in.", "The footer is in.")
        state = composer(app)
        assert state["placeholder"] == PLACEHOLDER and state["focused"], state
        shots(app, "after-clicked-build")
    finally:
        app.close()


@pytest.fixture
def two_projects(world, tmp_path):
    """Two more registered projects beside the walk's own."""
    registry_path = Path(world["env"]["XDG_DATA_HOME"]) / "com.quorvane.murn" / "projects.json"
    registry = json.loads(registry_path.read_text())
    for pid, name in ((SECOND_ID, "second"), (THIRD_ID, "third")):
        site = tmp_path / name
        site.mkdir()
        (site / "index.html").write_text(f"<!doctype html><title>{name}</title><p>{name}</p>\n")
        registry["projects"].append({"id": pid, "name": name, "path": str(site), "created_at": "2026-01-02T00:00:00Z"})
    registry_path.write_text(json.dumps(registry))
    return world


def open_recent_from(app, rail_item, project_id):
    """Opens a project from File > Open Recent while another screen shows, then goes to Projects."""
    app.s.find(f'[data-rail-item="{rail_item}"]').click()
    area = "[data-bridge]" if rail_item == "Bridge" else "[data-settings-screen]"
    app.s.find(area, timeout=30)
    app.s.execute("window.__murn.emit('menu://open-recent', arguments[0])", project_id)
    app.s.wait_for(f"return !!document.querySelector('[data-folder=\"{project_id}\"]')", timeout=30)
    # The screen in view stays as it was: the project was added and made active behind it.
    assert app.s.exists(area)
    app.s.find('[data-rail-item="Projects"]').click()
    app.s.wait_for("const b = document.querySelector('[data-breadcrumb]'); return b && b.textContent.length > 0", timeout=20)


def test_open_recent_from_bridge_and_settings(two_projects):
    app = App(two_projects["env"], "dark")
    try:
        app.s.find("[data-rail]", timeout=60)
        for rail_item, project_id, name in (("Bridge", SECOND_ID, "second"), ("Settings", THIRD_ID, "third")):
            open_recent_from(app, rail_item, project_id)
            app.s.wait_for(f"return document.querySelector('[data-breadcrumb]').textContent.startsWith({json.dumps(name)})")
            state = app.s.wait_for(COMPOSER, timeout=20)
            assert state["height"] >= state["line"] - 1, f"after Open Recent from {rail_item}: {state}"
            assert state["placeholder"] == PLACEHOLDER
            shots(app, f"open-recent-from-{rail_item.lower()}")
            # Shown, the composer takes what the founder types.
            app.s.wait_for(ACTIVE_IS_COMPOSER, timeout=10)
            app.s.keys("hello")
            assert composer(app)["value"] == "hello"
    finally:
        app.close()


def test_model_menu_and_quick_search(world):
    app = App(world["env"], "dark")
    try:
        open_project(app)
        app.s.find('[aria-label="Change models"]').click()
        app.s.find("[data-model-menu] [data-model-row]")
        # Only OpenAI is listed as connected in this world.
        app.s.wait_for("return !!document.querySelector('[data-model-menu] [data-no-key]')", timeout=20)
        marked = app.s.execute("return [...document.querySelectorAll('[data-model-menu] [data-model-row]')]"
                               ".filter((r) => r.hasAttribute('data-no-key')).map((r) => r.getAttribute('data-model-id'))")
        assert "claude-opus-4-8" in marked and "gpt-5.5" not in marked, marked
        shots(app, "model-menu", sizes=((1200, 800),))
        app.s.find('[data-model-id="gpt-5.5-2026-04-23"] .murn-model-label').click()
        app.s.wait_for("return !document.querySelector('[data-model-menu]')", timeout=10)
        pill = app.s.execute("return document.querySelector('[data-model-pill]').textContent")
        assert "GPT-5.5 (Apr 2026)" in pill, pill
        # The choice hands the keyboard back to the box.
        app.s.wait_for(ACTIVE_IS_COMPOSER, timeout=10)

        app.s.chord(KEYS["CONTROL"], "k")
        app.s.find("[data-search-panel]")
        app.s.keys("no such thread anywhere")
        assert app.s.execute("return document.querySelectorAll('[data-search-panel] [role=option]').length") == 0
        for _ in range(4):
            app.s.keys(KEYS["TAB"])
            assert app.s.execute("return !!document.activeElement.closest('[data-search-panel]')")
        app.s.keys(KEYS["ENTER"])
        assert app.s.exists("[data-search-panel]")
        shots(app, "quick-search-nothing", sizes=((900, 600),))
        app.s.keys(KEYS["ESCAPE"])
        app.s.wait_for("return !document.querySelector('[data-search-panel]')")
        app.s.wait_for(ACTIVE_IS_COMPOSER, timeout=10)
    finally:
        app.close()


# Sent-time hints on show: the message each belongs to, whether it is still on the page and hovered.
SHOWN_SENT_HINTS = """
return [...document.querySelectorAll('[data-sent]')].filter((el) => getComputedStyle(el, '::after').visibility === 'visible')
  .map((el) => ({text: el.getAttribute('data-sent'), hovered: el.matches(':hover'), content: el.textContent.slice(0, 30)}));
"""


def rest_pointer_on(app, css):
    app.s.find(css)
    # A point of the element inside the visible part of the conversation.
    x, y = app.s.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                         "const c = document.querySelector('.murn-chat-scroll').getBoundingClientRect();"
                         "return [Math.round(r.left + r.width / 2), Math.round(Math.max(r.top, c.top) + 10)]", css)
    app.s._call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                  "actions": [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y}]}]})


def test_sent_time_goes_with_a_compacted_message(world):
    fake = world["fake"]
    # Long enough for GPT-5.5 (400,000 tokens: the banner shows from 80,000 estimated tokens).
    old = [{"role": "user" if i % 2 == 0 else "assistant", "content": f"message {i} " + "word " * 3400,
            "timestamp": f"2026-12-16T09:{i:02d}:00.000Z", "sent_at": f"2026-12-16T09:{i:02d}:00.000Z"} for i in range(20)]
    app = App(world["env"], "dark")
    try:
        saved = app.s.execute_async(CALL, "session_save", {
            "projectId": PROJECT_ID, "sessionId": "long-journey", "provider": "openai", "model": "gpt-5.5",
            "title": "Long talk", "messagesJson": json.dumps(old), "blueprintJson": "null", "resultJson": "null",
            "cyclesJson": "[]", "builderProvider": "openai", "builderModel": "gpt-5.5"})
        assert "ok" in saved, saved
    finally:
        app.close()
    app = App(world["env"], "dark")
    try:
        open_project(app)
        app.wait_text("message 19 ")
        app.s.find("[data-compact-banner] button", timeout=60)
        app.s.execute("document.querySelector('[data-compact-banner]').scrollIntoView({block: 'end'})")
        rest_pointer_on(app, "[data-message-role]:nth-last-child(1 of [data-message-role])")
        hints = app.s.wait_for(f"const h = (() => {{{SHOWN_SENT_HINTS}}})(); return h.length ? h : null", timeout=10)
        assert [h["text"].startswith("Sent ") and h["hovered"] for h in hints] == [True], hints
        # Compacted from the keyboard, so the pointer stays where it rests.
        fake.script([{"text": "## What we're building\n\n- A small site\n\n## Next step\n\nAdd the form.", "delay": 1}])
        app.s.execute("document.querySelector('[data-compact-banner] button').focus()")
        app.s.keys(KEYS["ENTER"])
        app.wait_text("Conversation compacted to keep things quick.")
        time.sleep(1.0)
        assert not app.s.exists('[title^="Sent"]')
        assert all(h["hovered"] and "message 1" not in h["content"] for h in app.s.execute(SHOWN_SENT_HINTS))
        shots(app, "compacted", sizes=((900, 600),))
    finally:
        app.close()


HEADER_PLAN = dict(PLAN, title="Header", summary="I'll add a header to your page.", done_line="the header is on your page",
                   steps=[dict(PLAN["steps"][0], title="Add the header")])

# Where the newest cycle's build card stands in the Preview pane, and how high the pane is.
NEWEST_BUILD = """
const pane = document.querySelector('[data-preview-pane]:not([hidden])');
const builds = pane ? pane.querySelectorAll('[data-cycle-build]') : [];
if (!builds.length) return null;
const p = pane.getBoundingClientRect(), b = builds[builds.length - 1].getBoundingClientRect();
return {cycles: pane.querySelectorAll('[data-cycle]').length, top: b.top - p.top, height: p.height,
        scrolled: pane.scrollTop, atEnd: pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 2};
"""


@pytest.mark.parametrize("scheme", ["dark", "light"])
@pytest.mark.parametrize("size", [(900, 600), (1200, 800)])
def test_preview_follows_three_cycles(world, scheme, size):
    fake = world["fake"]
    app = App(world["env"], scheme)
    try:
        # Each walk at one size: a later resize would move what the scroll brought to the top.
        app.s.set_window(*size)
        open_project(app)
        app.s.find("[data-preview-toggle]").click()
        app.s.find("[data-preview-pane]")
        # The panel's button took the focus; the founder clicks back into the box.
        app.s.find("[data-conversation]:not([hidden]) [data-composer-input]").click()
        for n, plan in enumerate((PLAN, FOOTER_PLAN, HEADER_PLAN), start=1):
            app.s.wait_for(ACTIVE_IS_COMPOSER, timeout=20)
            typed_turn(app, fake, f"/plan {plan['title']}", json.dumps(plan), plan["summary"])
            # Each build changes the page, so that each closes its cycle with a result.
            fake.script([{"text": '<murn:file path="index.html">\n' + BUILT_PAGE + f"<p>cycle {n}</p>\n</murn:file>",
                          "delay": 1}])
            app.s.keys("yes" + KEYS["ENTER"])
            busy_then_idle(app)
            # The smooth scroll to the new build takes a moment.
            time.sleep(1.0)
            where = app.s.wait_for(f"const w = (() => {{{NEWEST_BUILD}}})(); return w && w.cycles === {n} ? w : null",
                                   timeout=20)
            # The new build stands at the top of the pane, or as near as the pane scrolls; never below its fold.
            assert 0 <= where["top"] < 80 or (where["atEnd"] and where["top"] < where["height"] / 2), where
        shots(app, "preview-three-cycles", sizes=(size,))
    finally:
        app.close()


def test_model_menu_buttons_and_focus(world):
    app = App(world["env"], "dark")
    try:
        open_project(app)
        app.s.wait_for(ACTIVE_IS_COMPOSER, timeout=20)
        app.s.find('[aria-label="Change models"]').click()
        app.s.find("[data-model-menu] [data-model-row]")
        # A real click in the middle of a row's build button lands on the button.
        css = '[data-model-menu] [data-model-id="gpt-5.5-2026-04-23"] button[title^="Set as build model"]'
        hit = app.s.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                            "const el = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                            "return el && el.closest('button') === document.querySelector(arguments[0])", css)
        assert hit, "the list's scroll bar lies over the build button"
        app.s.find(css).click()
        app.s.wait_for(f"return document.querySelector({json.dumps(css)}).classList.contains('murn-accent')", timeout=10)
        shots(app, "model-menu-build-chosen", sizes=((900, 600), (1200, 800)))
        # The click left the focus on the button, inside the menu; Escape gives it back to the box.
        assert app.s.execute("return !!document.activeElement.closest('[data-model-menu]')")
        app.s.keys(KEYS["ESCAPE"])
        app.s.wait_for("return !document.querySelector('[data-model-menu]')", timeout=10)
        app.s.keys("after the menu")
        assert composer(app)["value"] == "after the menu"

        # The quick search closed by a press on its dim layer leaves the focus in the box too.
        app.s.chord(KEYS["CONTROL"], "k")
        app.s.find("[data-search-panel]")
        app.s._call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                      "actions": [{"type": "pointerMove", "origin": "viewport", "x": 20, "y": 300},
                                                                  {"type": "pointerDown", "button": 0},
                                                                  {"type": "pointerUp", "button": 0}]}]})
        app.s.wait_for("return !document.querySelector('[data-search-panel]')", timeout=10)
        app.s.keys(", then the search")
        assert composer(app)["value"] == "after the menu, then the search"
    finally:
        app.close()
