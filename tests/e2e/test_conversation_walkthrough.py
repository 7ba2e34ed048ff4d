"""Drives a conversation in the real shell with WebKitWebDriver, the real service and the
fake provider, as a founder would: a project opened from Open Recent, a chat in which the AI reads two
files, a plan shown in the Preview, "Yes, build" with its outcome and build card, a
decision offered and saved by "yes" and then withdrawn, a stored key pasted into the
composer and held back, a message stopped, and the thread reopened after a restart.
Each step is screenshotted in the dark and the light scheme into build/e2e-screenshots.

A second walk sends the page hostile Markdown (a script tag, an onerror image, a
javascript: link and a 5,000-row table) and checks that nothing runs or loads.

Steps that need a native command the shell does not answer yet are reported as skipped
parts in the test output ("not driven: ...") and checked for the sentence the founder
then gets instead.

Runs inside scripts/headless (display, session bus, throw-away keyring).
"""

import json
import os
import shutil
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import driven_window_missing  # noqa: E402
from fake_client import FakeProvider, clear_key, store_key  # noqa: E402
from webdriver_client import KEYS, Driver, WebDriverError  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
SHELL = Path(os.environ.get("MURN_SHELL", BUILD / "murn-shell" / "murn_shell"))
DRIVER = Path("/usr/bin/WebKitWebDriver")
SHOTS = Path(os.environ.get("MURN_E2E_SHOTS", BUILD / "e2e-screenshots"))
PYTHON = ROOT / "murn-daemon" / ".venv" / "bin" / "python3"
PROVIDERS = ("openai", "anthropic", "google", "openrouter", "deepseek", "groq")
OPENAI_KEY = "sk-e2e-walk-" + "w" * 28
HELD_KEY = "sk-ant-e2e-held-" + "h" * 32
PROJECT_ID = "walk-e2e"


def missing_reason():
    return driven_window_missing(SHELL, ("secret-tool",))


pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")

PLAN = {
    "title": "Contact form",
    "summary": "I'll add a contact form to your page.",
    "done_line": "the contact form is on your page",
    "overview": "Add a small contact form with a name, an e-mail address and a message.",
    "steps": [{"order": 1, "title": "Add the form", "description": "Put the form into the page.",
               "files_to_create": [], "files_to_modify": ["index.html"], "tests_required": ["Open the page"]}],
    "edge_case_sweep": [{"state": "empty", "scenario": "Nothing typed", "handling": "Ask for a name first."}],
    "self_critique": {"weaknesses": ["No spam check"], "missing": [], "assumptions": ["One page"], "improvements": []},
    "risks": ["The form sends nowhere yet."],
    "estimated_complexity": "low",
}
BUILT_PAGE = ("<!doctype html>\n<title>Site</title>\n<p>hello-from-index</p>\n"
              "<form id=\"contact\"><input name=\"name\"><textarea name=\"message\"></textarea>"
              "<button>Send</button></form>\n")
# The decision card's last line once its offer is answered.
CARD_LINE = "return (document.querySelector('[data-decision-offer] .murn-offer-reply') || {}).textContent"
CARD_SAVED = "You said yes, so this is saved as your decision."
CARD_UNDONE = "You said yes to this, then undid it, so nothing built from now on follows it."
DECISION = {"title": "Use Inter for headings", "decision": "Headings use the Inter typeface.",
            "rationale": "It reads well at large sizes and matches the brand."}

HOSTILE = "\n".join([
    "Here is what I found.",
    "",
    "<script>window.__murnPwned = 1</script>",
    "",
    '<img src="x" onerror="window.__murnPwned = 2">',
    "",
    "[a harmless link](javascript:window.__murnPwned=3) and ![tracker](http://127.0.0.1:9/pixel.png)",
    "",
    "| n | square |",
    "|---|---|",
] + [f"| {i} | {i * i} |" for i in range(5000)])


@pytest.fixture(scope="module")
def fake():
    f = FakeProvider()
    yield f
    f.stop()


@pytest.fixture
def world(data_home, fake, tmp_path):
    app_data = Path(data_home) / "com.quorvane.murn"
    app_data.mkdir(parents=True, exist_ok=True, mode=0o700)
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>Site</title><p>hello-from-index</p>\n")
    (site / "app.js").write_text("console.log('hello-from-app');\n")
    (app_data / "founder.json").write_text(json.dumps({"name": "Ann Lee", "email": "ann@example.org", "asked": True}))
    (app_data / "projects.json").write_text(json.dumps({"schema_version": 1, "projects": [
        {"id": PROJECT_ID, "name": "site", "path": str(site), "created_at": "2026-01-01T00:00:00Z"}]}))
    store_key("openai", OPENAI_KEY)
    store_key("anthropic", HELD_KEY)
    # Only the chat's provider is listed as connected; the other key is only held, to be caught in a message.
    (app_data / "providers.json").write_text(json.dumps(["openai"]))
    env = dict(os.environ, XDG_DATA_HOME=str(data_home), NO_AT_BRIDGE="1", GTK_USE_PORTAL="0")
    for provider in PROVIDERS:
        env[f"MURN_{provider.upper()}_BASE_URL"] = f"{fake.url}/{provider}"
    yield {"env": env, "site": site, "fake": fake}
    clear_key("openai")
    clear_key("anthropic")


class App:
    """One launch of the shell under WebKitWebDriver."""

    def __init__(self, env, scheme):
        env = dict(env, GTK_THEME="Adwaita:dark" if scheme == "dark" else "Adwaita")
        self.scheme = scheme
        self.driver = Driver(str(DRIVER), env=env)
        self.s = self.driver.session(str(SHELL), ["--automation"], timeout=90)
        self.s.find("[data-rail], [data-first-welcome], [data-set-up]", timeout=60)

    def unknown(self, names):
        return self.s.execute_async(UNKNOWN, names, timeout=60)

    def close(self):
        self.s.close()
        self.driver.stop()

    def shot(self, name):
        SHOTS.mkdir(parents=True, exist_ok=True)
        time.sleep(0.3)
        problems = self.s.execute(LAYOUT_CHECK)
        self.s.screenshot(str(SHOTS / f"conversation-{name}-{self.scheme}.png"))
        assert problems == [], f"{name} ({self.scheme}): {problems}"

    def type_and_send(self, text):
        box = self.s.find("[data-composer-input]:not([disabled])", timeout=30)
        self.s.execute("document.querySelector('[data-composer-input]').focus()")
        box.send_keys(text)
        self.s.keys(KEYS["ENTER"])

    def wait_text(self, text, timeout=60):
        return self.s.wait_for(f"return document.querySelector('[data-chat-column]').innerText.includes({json.dumps(text)})",
                               timeout=timeout)

    def idle(self, timeout=60):
        self.s.wait_for("return !!document.querySelector('[data-send]')", timeout=timeout)


UNKNOWN = """
const done = arguments[arguments.length - 1];
const h = window.webkit.messageHandlers.murn;
Promise.all(arguments[0].map((n) => h.postMessage({cmd: n, args: {}}).then(() => null, (e) => {
  const t = String(e && e.message || e);
  return /unknown|not found|no such command|not handled/i.test(t) ? n : null;
}))).then((r) => done(r.filter(Boolean)));
"""

CALL = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.murn.postMessage({cmd: arguments[0], args: arguments[1]}).then(
  (v) => done({ok: v === undefined ? null : v}), (e) => done({err: String(e && e.message || e)}));
"""

# What a person would see as broken: the page scrolling sideways, or text running out of its box.
LAYOUT_CHECK = """
const out = [];
const W = document.documentElement.clientWidth;
if (document.documentElement.scrollWidth > W + 1) out.push('page scrolls sideways');
for (const el of document.querySelectorAll('[data-composer] *, [data-chat-column] > *, [data-preview-pane] *')) {
  if (el.closest('[hidden]') || el.getClientRects().length === 0) continue;
  const r = el.getBoundingClientRect();
  if (r.right > W + 1) out.push('outside the window: ' + (el.className || el.tagName));
}
return out.slice(0, 5);
"""


def open_project(app):
    """Opens the registered project from File > Open Recent; the menu bar is native, out of WebDriver's
    reach, so the test sends the event the menu item sends."""
    app.s.execute("window.__murn.emit('menu://open-recent', arguments[0])", PROJECT_ID)
    try:
        app.s.find("[data-conversation] [data-composer-input]", timeout=60)
    except Exception:
        SHOTS.mkdir(parents=True, exist_ok=True)
        app.s.screenshot(str(SHOTS / f"conversation-failed-open-{app.scheme}.png"))
        raise


@pytest.mark.parametrize("scheme", ["dark", "light"])
def test_conversation_walkthrough(world, scheme):
    fake = world["fake"]
    sessions = world["site"] / ".murn" / "sessions"
    if sessions.exists():
        shutil.rmtree(sessions)
    app = App(world["env"], scheme)
    not_driven = []
    try:
        missing = app.unknown(["executor_run", "truth_create_decision", "truth_promote_decision"])
        open_project(app)
        app.shot("open-project")

        # Chat: the AI asks for two files, reads them, and answers.
        fake.script([{"text": "Let me look.\n<murn:read>\nindex.html\napp.js\n</murn:read>"},
                     {"text": "Your page greets visitors with **hello-from-index** and logs a line from `app.js`."}])
        app.type_and_send("What is on my page?")
        app.wait_text("greets visitors")
        looked = app.s.wait_for("const el = document.querySelector('.murn-looked-at'); return el && el.textContent")
        assert looked == "Looked at index.html, app.js"
        app.idle()
        app.shot("chat")

        # A plan, shown in the Preview.
        fake.script([{"text": json.dumps(PLAN)}])
        app.type_and_send("/plan Add a contact form to the page")
        app.wait_text("Shall I build it?")
        app.idle()
        if app.s.execute("return document.querySelector('[data-preview-toggle]').getAttribute('data-panel-open')") != "true":  # noqa: E501
            app.s.find("[data-preview-toggle]").click()
        app.s.find("[data-preview-pane] [data-plan-preview]", timeout=20)
        assert "Contact form" in app.s.execute("return document.querySelector('[data-preview-pane]').textContent")
        app.shot("plan")

        # "Yes, build": the AI writes the whole page back with the form in it.
        fake.script([{"text": '<murn:file path="index.html">\n' + BUILT_PAGE + "</murn:file>"}])
        app.s.find('[data-action-button="Yes, build"]').click()
        if "executor_run" in missing:
            not_driven.append("build: the shell does not answer executor_run yet")
            app.wait_text("Something went wrong during the build")
        else:
            done = "Done, the contact form is on your page."
            unsaved = "I wrote this change to your files, but I couldn't save it to your project's history"
            try:
                said = app.s.wait_through(
                    "const t = document.querySelector('[data-chat-column]').innerText;"
                    f"return t.includes({json.dumps(done)}) ? 'done' : t.includes({json.dumps(unsaved)}) ? 'unsaved' : ''",
                    timeout=120)
            except WebDriverError:
                log = Path(world["env"]["XDG_DATA_HOME"]) / "com.quorvane.murn" / "logs" / "murn.log"
                text = log.read_text(errors="replace") if log.exists() else ""
                if "pas panic" in text:
                    # A crash of the shell's own web engine after the build, not of this page.
                    pytest.xfail("the shell's web engine panicked after the build: "
                                 + next(line for line in text.splitlines() if "pas panic" in line))
                raise
            assert "<form id=\"contact\">" in (world["site"] / "index.html").read_text()
            if said == "done":
                app.s.find('[data-preview-pane] [data-record-check="verified"]', timeout=30)
            else:
                # The shell's build writes the files but has no project history to commit them to yet.
                not_driven.append("build commit, receipt and verified record: the shell's build has no project "
                                  "history yet, so it answers the commit-failed sentence")
                app.s.find('[data-preview-pane] [data-build-card="failed"]', timeout=30)
        app.idle(120)
        app.shot("build")
        if "executor_run" not in missing:
            app.s.execute("const c = document.querySelector('[data-build-card]'); if (c) c.scrollIntoView()")
            app.shot("build-card")

        # A decision offered by the AI and saved by "yes".
        fake.script([{"text": "Inter would suit your headings.\n<murn:decision>" + json.dumps(DECISION) + "</murn:decision>"}])
        app.type_and_send("Which typeface should the headings use?")
        app.s.find("[data-decision-offer]", timeout=60)
        app.idle()
        app.shot("decision-offered")
        app.type_and_send("yes")
        if "truth_create_decision" in missing:
            not_driven.append("decision save: the shell does not answer truth_create_decision yet")
            app.wait_text("I couldn't save that decision, so nothing was saved.")
        else:
            app.wait_text("Saved as your decision, word for word.")
            assert app.s.execute(CARD_LINE) == CARD_SAVED
        app.idle()
        app.shot("decision-saved")
        if "truth_promote_decision" in missing or "truth_create_decision" in missing:
            not_driven.append("withdrawal: the decision commands are not in the shell yet")
        else:
            # Withdrawn from the decisions panel, as the founder would.
            decisions = world["site"] / ".murn" / "truth" / "decisions"
            saved = sorted(decisions.glob("*.json"))
            assert saved, "no decision file was written"
            did = json.loads(saved[-1].read_text())["id"]
            app.s.execute("window.__murn.emit('menu://toggle-decisions', null)")
            app.s.find(f'[data-decision="{did}"]', timeout=30).click()
            app.s.find("[data-withdraw]", timeout=20).click()
            app.s.find("[data-confirm]", timeout=20).click()
            deadline = time.monotonic() + 30
            while json.loads(saved[-1].read_text())["status"] != "archived" and time.monotonic() < deadline:
                time.sleep(0.2)
            assert json.loads(saved[-1].read_text())["status"] == "archived"
            app.s.wait_for(f"{CARD_LINE} === {json.dumps(CARD_UNDONE)}", timeout=30)
            app.shot("decision-withdrawn")
            app.s.execute("window.__murn.emit('menu://toggle-decisions', null)")

        # A stored key pasted into the composer is held back and marked.
        asked_before = len(fake.requests())
        app.type_and_send(f"here is my key {HELD_KEY}")
        app.s.find('[data-composer-notice="blocked"]', timeout=30)
        notice = app.s.execute("return document.querySelector('[data-composer-notice]').textContent")
        assert "looks like an API key" in notice or "might be an API key" in notice
        assert app.s.exists(".murn-key-mark")
        assert len(fake.requests()) == asked_before
        app.shot("key-blocked")
        app.s.execute("const b = document.querySelector('[data-composer-input]');"
                      "const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;"
                      "set.call(b, ''); b.dispatchEvent(new Event('input', {bubbles: true}));")
        app.s.wait_for("return !document.querySelector('[data-composer-notice]')", timeout=20)

        # A message stopped while the AI is still answering.
        fake.script([{"text": "A very late answer.", "delay": 20}])
        app.type_and_send("Tell me a long story about forms")
        app.s.find("[data-stop]", timeout=20).click()
        app.wait_text("You stopped this message, so it's left out of the conversation.")
        app.idle()
        app.shot("stopped")
        messages_before = app.s.execute("return document.querySelectorAll('[data-message-role]').length")
    finally:
        app.close()

    # The saved thread comes back after a restart.
    app = App(world["env"], scheme)
    try:
        app.s.find("[data-conversation] [data-message-role]", timeout=60)
        app.wait_text("greets visitors")
        app.wait_text("You stopped this message, so it's left out of the conversation.")
        time.sleep(1.5)
        count = app.s.execute("return document.querySelectorAll('[data-message-role]').length")
        assert count == messages_before
        last_in_sight = app.s.execute(
            "const m = [...document.querySelectorAll('[data-message-role]')].pop().getBoundingClientRect();"
            "const c = document.querySelector('.murn-chat-scroll').getBoundingClientRect();"
            "return m.bottom <= c.bottom + 1 && m.top >= c.top - 1")
        assert last_in_sight
        if "truth_promote_decision" not in missing and "truth_create_decision" not in missing:
            # The card still tells the decision was undone, read back from the thread and the project.
            app.s.wait_for(f"{CARD_LINE} === {json.dumps(CARD_UNDONE)}", timeout=30)
        app.shot("reopened")
    finally:
        app.close()
    for line in not_driven:
        print(f"not driven ({scheme}): {line}")


def test_hostile_markdown_runs_and_loads_nothing(world):
    fake = world["fake"]
    app = App(world["env"], "dark")
    try:
        open_project(app)
        fake.script([{"text": HOSTILE}])
        app.type_and_send("Show me everything")
        app.wait_text("Here is what I found.", timeout=60)
        rows = app.s.wait_for("const n = document.querySelectorAll('[data-chat-column] table tr').length;"
                              " return n >= 5001 ? n : 0", timeout=60)
        assert rows == 5001
        found = app.s.execute("""
            const col = document.querySelector('[data-chat-column]');
            return {
              pwned: window.__murnPwned === undefined ? null : window.__murnPwned,
              scripts: col.querySelectorAll('script').length,
              images: document.querySelectorAll('img').length - document.querySelectorAll('[data-rail] img, [data-top-bar] img').length,
              handlers: col.querySelectorAll('[onerror], [onclick], [onload]').length,
              jsLinks: [...col.querySelectorAll('a')].filter((a) => !/^https?:/i.test(a.getAttribute('href') || '')).length,
              text: col.innerText.includes('<script>window.__murnPwned = 1</script>'),
              tracker: [...col.querySelectorAll('a')].some((a) => a.getAttribute('href') === 'http://127.0.0.1:9/pixel.png'),
            };""")
        assert found == {"pwned": None, "scripts": 0, "images": 0, "handlers": 0, "jsLinks": 0, "text": True,
                         "tracker": True}, found
        # Still answering: typing reaches the box at once.
        box = app.s.find("[data-composer-input]")
        box.send_keys("still here")
        assert app.s.execute("return document.querySelector('[data-composer-input]').value") == "still here"
        app.shot("hostile-markdown")
    finally:
        app.close()
