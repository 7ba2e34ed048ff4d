"""Journeys through the real shell with two threads of one project, as a founder makes them: typing into
whatever has the focus, clicking rows, buttons and menu items, never focusing anything by script.

- A thread renamed in the sidebar while another is in view keeps its name when its late answer is
  saved, and after a restart.
- While one thread builds, a second thread's "Yes, build" queues its build; the waiting thread cannot
  be deleted; the first, renamed while it builds, keeps its name once its build is saved.
- "/plan " with nothing after it gives the hint line and asks the AI nothing.
- A new thread named before its first message is saved, and comes back, under that name.

Screenshots go to MURN_E2E_SHOTS (build/e2e-screenshots) as journey-*.png.
Runs inside scripts/headless (display, session bus, throw-away keyring).
"""

import json
import shutil
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_conversation_walkthrough import BUILT_PAGE, PLAN, App, fake, missing_reason, open_project, world  # noqa: E402,F401
from test_window_journeys import ACTIVE_IS_COMPOSER, FOOTER_PLAN, composer, shots  # noqa: E402
from webdriver_client import KEYS, WebDriverError  # noqa: E402

pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")

PLAN_HINT = "Add what you'd like planned after /plan, for example: /plan a landing page with an email signup form."
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
STILL_WORKING = "I'm still working in that thread, so I can't delete it yet. Try again when I've finished."

CURRENT_ROW = "const r = document.querySelector('[data-thread-row][aria-current=\"true\"]'); return r && r.getAttribute('data-thread-row')"
ROW_LABEL = "const n = document.querySelector(`[data-thread-name=\"${arguments[0]}\"]`); return n && n.textContent"
CHAT_TEXT = "return document.querySelector('[data-conversation]:not([hidden]) [data-chat-column]').innerText"


def fresh_sessions(world):
    sessions = world["site"] / ".murn" / "sessions"
    if sessions.exists():
        shutil.rmtree(sessions)
    return sessions


def record(world, thread_id):
    path = world["site"] / ".murn" / "sessions" / f"{thread_id}.json"
    return json.loads(path.read_text()) if path.exists() else None


def wait_record(world, thread_id, test, timeout=60):
    """Waits until the thread's saved file passes test; returns the record."""
    deadline = time.monotonic() + timeout
    while True:
        rec = record(world, thread_id)
        if rec is not None and test(rec):
            return rec
        if time.monotonic() > deadline:
            raise AssertionError(f"thread {thread_id} never saved as expected: {rec}")
        time.sleep(0.2)


def said(rec, text):
    return any(text in m.get("content", "") for m in rec.get("messages", []))


def answered_build(rec):
    """True once the build's outcome line follows the founder's "Yes, build"."""
    roles = [(m.get("role"), m.get("content")) for m in rec.get("messages", [])]
    return ("user", "Yes, build") in roles and roles[-1][0] == "assistant" and roles[-1][1] != "Yes, build" \
        and roles.index(("user", "Yes, build")) < len(roles) - 1


def label(app, thread_id):
    return app.s.execute(ROW_LABEL, thread_id)


def wait_label(app, thread_id, name, timeout=20):
    deadline = time.monotonic() + timeout
    while label(app, thread_id) != name:
        if time.monotonic() > deadline:
            raise AssertionError(f"the sidebar names {thread_id} {label(app, thread_id)!r}, not {name!r}")
        time.sleep(0.1)


def typed(app, text):
    """Types into the box, which must have the focus already, and sends with Enter."""
    app.s.wait_for(ACTIVE_IS_COMPOSER, timeout=15)
    app.s.keys(text + KEYS["ENTER"])


def hover(app, css):
    el = app.s.find(css, timeout=20)
    app.s._call("POST", "/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [{"type": "pointerMove", "origin": {ELEMENT: el.eid}, "x": 0, "y": 0}]}]})


def row_menu(app, thread_id, item):
    """Points at the thread's row, clicks its options button (shown while the row is hovered) and the item."""
    hover(app, f'[data-thread-row="{thread_id}"]')
    app.s.find(f'[data-thread-row="{thread_id}"] [aria-label="Thread options"]').click()
    click_ref(app, menu_item(app, item))


def rename_in_sidebar(app, thread_id, name):
    """Renames a thread from its options menu (a double-click on the name would also select the thread
    first): types the new name over the old one and presses Enter."""
    row_menu(app, thread_id, "Rename")
    app.s.wait_for("const a = document.activeElement; return !!a && a.getAttribute('aria-label') === 'Thread name'", timeout=10)
    app.s.keys(name + KEYS["ENTER"])
    wait_label(app, thread_id, name)


def menu_item(app, text, timeout=10):
    deadline = time.monotonic() + timeout
    xpath = f'//*[@role="menu"]//*[@role="menuitem"][normalize-space(.)={json.dumps(text)}]'
    while True:
        found = app.s._call("POST", "/elements", {"using": "xpath", "value": xpath})
        if found:
            return found[0]
        if time.monotonic() > deadline:
            raise WebDriverError(f"no menu item {text}")
        time.sleep(0.1)


def click_ref(app, ref):
    app.s._call("POST", f"/element/{next(iter(ref.values()))}/click", {})


def new_thread(app):
    """Clicks the sidebar's new-thread button; returns the new thread's id once it is in view."""
    before = app.s.execute(CURRENT_ROW)
    app.s.find("[data-folder-new-thread]").click()
    return app.s.wait_for(f"const id = (() => {{{CURRENT_ROW}}})(); return id && id !== {json.dumps(before)} ? id : null",
                          timeout=20)


def build_answer(delay, page=BUILT_PAGE):
    return {"text": '<murn:file path="index.html">\n' + page + "</murn:file>", "delay": delay}


@pytest.mark.parametrize("scheme", ["dark", "light"])
def test_a_thread_renamed_out_of_view_keeps_its_name(world, scheme):
    fake = world["fake"]
    fresh_sessions(world)
    app = App(world["env"], scheme)
    try:
        open_project(app)
        # A slow answer: the founder moves on to a new thread while the AI is still writing.
        fake.script([{"text": "Three tiers would read clearly: Free, Team and Studio.", "delay": 8}])
        typed(app, "What could the pricing page say?")
        fake.wait_for_request()
        first = app.s.wait_for(CURRENT_ROW, timeout=20)
        second = new_thread(app)
        # The new thread's box has the keyboard.
        app.s.wait_for(ACTIVE_IS_COMPOSER, timeout=10)
        rename_in_sidebar(app, first, "Pricing ideas")
        # Enter hands the focus back to the row, not to the page.
        assert app.s.execute("return document.activeElement.getAttribute('data-thread-row')") == first
        shots(app, "renamed-out-of-view")

        # The late answer is saved under the name given, and the sidebar keeps it.
        rec = wait_record(world, first, lambda r: said(r, "Three tiers"), timeout=30)
        assert rec["title"] == "Pricing ideas", rec["title"]
        time.sleep(1.0)
        assert label(app, first) == "Pricing ideas"
        assert app.s.execute(CURRENT_ROW) == second
        # The founder clicks into the box and goes on in the thread in view.
        fake.script([{"text": "Hello again."}])
        app.s.find("[data-conversation]:not([hidden]) [data-composer-input]").click()
        typed(app, "Hello")
        app.wait_text("Hello again.")
    finally:
        app.close()

    app = App(world["env"], scheme)
    try:
        app.s.find(f'[data-thread-name="{first}"]', timeout=60)
        wait_label(app, first, "Pricing ideas")
        app.s.find(f'[data-thread-row="{first}"]').click()
        app.wait_text("Three tiers would read clearly")
        shots(app, "renamed-after-restart")
    finally:
        app.close()


@pytest.mark.parametrize("scheme", ["dark", "light"])
def test_a_second_thread_queues_its_build(world, scheme):
    fake = world["fake"]
    fresh_sessions(world)
    app = App(world["env"], scheme)
    try:
        open_project(app)
        fake.script([{"text": json.dumps(PLAN)}])
        typed(app, "/plan Add a contact form to the page")
        app.wait_text("Shall I build it?")
        app.idle()
        first = app.s.execute(CURRENT_ROW)

        # The first build: the AI takes its time writing the files.
        fake.script([build_answer(delay=20)])
        app.s.find('[data-conversation]:not([hidden]) [data-action-button="Yes, build"]').click()
        fake.wait_for_request()

        # A second thread plans and asks for its build while the first builds.
        second = new_thread(app)
        fake.script([{"text": json.dumps(FOOTER_PLAN)}, build_answer(delay=1, page=BUILT_PAGE + "<footer>Ann's site</footer>\n")])
        typed(app, "/plan Add a footer")
        app.wait_text("I'll add a footer to your page.")
        app.idle()
        button = '[data-conversation]:not([hidden]) [data-action-button="Yes, build"]'
        assert app.s.execute(f"return document.querySelector({json.dumps(button)}).disabled") is False
        app.s.find(button).click()
        # The button went with the click; the box, still usable while the build waits, has the keyboard.
        app.s.wait_for(ACTIVE_IS_COMPOSER, timeout=10)
        waiting = app.s.wait_for("const w = document.querySelector('[data-conversation]:not([hidden]) [data-waiting-line] span');"
                                 "return w && w.textContent", timeout=20)
        # It names the running build's thread as the sidebar shows it.
        assert waiting == f'I\'ll start this as soon as the build in "{label(app, first)}" is done.', waiting
        shots(app, "build-queued")

        # The first thread, still building out of view, is renamed: the waiting line follows.
        rename_in_sidebar(app, first, "Contact form work")
        app.s.wait_for("const w = document.querySelector('[data-conversation]:not([hidden]) [data-waiting-line] span');"
                       "return w && w.textContent.includes('\"Contact form work\"')", timeout=10)

        # The waiting thread cannot be deleted.
        row_menu(app, second, "Delete")
        app.s.wait_for(f"return document.body.innerText.includes({json.dumps(STILL_WORKING)})", timeout=10)
        assert app.s.exists(f'[data-thread-row="{second}"]')
        # The keyboard is not left on the page: the menu's button has it.
        assert app.s.execute("const a = document.activeElement; return a.getAttribute('aria-label') + ' ' +"
                             " a.closest('[data-thread-row]').getAttribute('data-thread-row')") == f"Thread options {second}"
        shots(app, "queued-not-deleted")

        # Both builds end, one after the other; the first keeps the name it was given.
        rec = wait_record(world, first, answered_build, timeout=90)
        assert rec["title"] == "Contact form work", rec["title"]
        wait_record(world, second, answered_build, timeout=90)
        app.idle(60)
        assert label(app, first) == "Contact form work"
        assert app.s.exists(f'[data-thread-row="{second}"]')
        shots(app, "both-builds-done")
    finally:
        app.close()

    app = App(world["env"], scheme)
    try:
        app.s.find(f'[data-thread-name="{first}"]', timeout=60)
        wait_label(app, first, "Contact form work")
    finally:
        app.close()


@pytest.mark.parametrize("scheme", ["dark", "light"])
def test_plan_with_nothing_after_it_gives_the_hint(world, scheme):
    fake = world["fake"]
    fresh_sessions(world)
    app = App(world["env"], scheme)
    try:
        open_project(app)
        fake.script([{"text": "This should never be asked for."}])
        typed(app, "/plan ")
        app.wait_text(PLAN_HINT, timeout=20)
        app.idle()
        time.sleep(1.0)
        assert fake.requests() == []
        # The box is empty and still takes the founder's keys.
        state = composer(app)
        assert state["focused"] and state["value"] == "", state
        thread = app.s.execute(CURRENT_ROW)
        rec = wait_record(world, thread, lambda r: said(r, PLAN_HINT), timeout=20)
        assert [m["content"] for m in rec["messages"]][-1] == PLAN_HINT
        shots(app, "plan-hint")
    finally:
        app.close()


@pytest.mark.parametrize("scheme", ["dark", "light"])
def test_a_new_thread_named_before_its_first_message_keeps_the_name(world, scheme):
    fake = world["fake"]
    fresh_sessions(world)
    app = App(world["env"], scheme)
    try:
        open_project(app)
        fake.script([{"text": "First answer."}])
        typed(app, "Hello there")
        app.wait_text("First answer.")
        thread = new_thread(app)
        assert label(app, thread) == "New thread"
        rename_in_sidebar(app, thread, "Launch checklist")
        # Back in the box with a click, the founder writes the thread's first message.
        fake.script([{"text": "Here is a checklist."}])
        app.s.find("[data-conversation]:not([hidden]) [data-composer-input]").click()
        typed(app, "What do I need before the launch?")
        app.wait_text("Here is a checklist.")
        rec = wait_record(world, thread, lambda r: said(r, "Here is a checklist."), timeout=30)
        assert rec["title"] == "Launch checklist", rec["title"]
        wait_label(app, thread, "Launch checklist")
        shots(app, "new-thread-named")
    finally:
        app.close()

    app = App(world["env"], scheme)
    try:
        app.s.find(f'[data-thread-name="{thread}"]', timeout=60)
        wait_label(app, thread, "Launch checklist")
    finally:
        app.close()
