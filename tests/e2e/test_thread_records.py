"""Saved threads through the real shell, the real service and the fake provider, driven as the
founder would with WebKitWebDriver: the saves of one thread land in the order they were made
when the first of them is slow, and a compacted thread keeps every old message in its backup
and reopens compacted after a restart.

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
from webdriver_client import KEYS, Driver  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
SHELL = Path(os.environ.get("MURN_SHELL", BUILD / "murn-shell" / "murn_shell"))
PROVIDERS = ("openai", "anthropic", "google", "openrouter", "deepseek", "groq")
OPENAI_KEY = "sk-e2e-records-" + "r" * 28
PROJECT_ID = "records-e2e"
DECISION = {"title": "Use Inter for headings", "decision": "Headings use the Inter typeface.",
            "rationale": "It reads well at large sizes."}
OFFER = "\n".join(["Decision to save", DECISION["title"], DECISION["decision"], "Reason: " + DECISION["rationale"],
                   "Reply yes to save this as your decision, exactly as written. Any other reply saves nothing."])
COMPACTED = "*Conversation compacted to keep things quick. Your full conversation is kept on this computer.*"


def missing_reason():
    return driven_window_missing(SHELL, ("secret-tool",))


pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")

# Holds back the thread's first save until the test lets it go, so that a save made after it would
# land first if nothing kept them in order; counts the saves answered.
HOLD_FIRST_SAVE = """
const real = window.webkit.messageHandlers.murn;
window.__murnHeld = false;
window.__murnSavesAnswered = 0;
const postMessage = (m) => {
  if (m.cmd !== 'session_save') return real.postMessage(m);
  let sent;
  if (!window.__murnHeld) {
    window.__murnHeld = true;
    sent = new Promise((r) => { window.__murnRelease = r; }).then(() => real.postMessage(m));
  } else {
    sent = real.postMessage(m);
  }
  return sent.finally(() => { window.__murnSavesAnswered += 1; });
};
const handlers = window.webkit.messageHandlers;
// The handlers object must outlive the page dropping it, or a fresh one without the stand-in would follow.
Object.defineProperty(window, '__murnTestHandlers', {value: handlers});
Object.defineProperty(handlers, 'murn', {value: {postMessage}, configurable: true});
return window.webkit.messageHandlers.murn.postMessage === postMessage;
"""

CALL = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.murn.postMessage({cmd: arguments[0], args: arguments[1]}).then(
  (v) => done({ok: v === undefined ? null : v}), (e) => done({err: String(e && e.message || e)}));
"""


@pytest.fixture
def world(data_home, tmp_path):
    app_data = Path(data_home) / "com.quorvane.murn"
    app_data.mkdir(parents=True, exist_ok=True, mode=0o700)
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>Site</title><p>hello</p>\n")
    (app_data / "founder.json").write_text(json.dumps({"name": "Ann Lee", "email": "ann@example.org", "asked": True}))
    (app_data / "projects.json").write_text(json.dumps({"schema_version": 1, "projects": [
        {"id": PROJECT_ID, "name": "site", "path": str(site), "created_at": "2026-01-01T00:00:00Z"}]}))
    (app_data / "providers.json").write_text(json.dumps(["openai"]))
    store_key("openai", OPENAI_KEY)
    fake = FakeProvider()
    env = dict(os.environ, XDG_DATA_HOME=str(data_home), NO_AT_BRIDGE="1", GTK_USE_PORTAL="0")
    for provider in PROVIDERS:
        env[f"MURN_{provider.upper()}_BASE_URL"] = f"{fake.url}/{provider}"
    yield {"env": env, "site": site, "fake": fake, "sessions": site / ".murn" / "sessions"}
    fake.stop()
    clear_key("openai")


class App:
    """One launch of the shell under WebKitWebDriver."""

    def __init__(self, env):
        self.driver = Driver(env=env)
        self.s = self.driver.session(str(SHELL), ["--automation"], timeout=90)
        self.s.find("[data-rail], [data-first-welcome], [data-set-up]", timeout=60)

    def close(self):
        self.s.close()
        self.driver.stop()

    def call(self, cmd, args):
        answer = self.s.execute_async(CALL, cmd, args, timeout=60)
        assert "err" not in answer, answer
        return answer["ok"]

    def open_project(self):
        # The menu bar is native, out of WebDriver's reach: send the event Open Recent sends.
        if not self.s.exists("[data-conversation] [data-composer-input]"):
            self.s.execute("window.__murn.emit('menu://open-recent', arguments[0])", PROJECT_ID)
        self.s.find("[data-conversation] [data-composer-input]", timeout=60)

    def send(self, text):
        box = self.s.find("[data-composer-input]:not([disabled])", timeout=30)
        self.s.execute("document.querySelector('[data-composer-input]').focus()")
        box.send_keys(text)
        self.s.keys(KEYS["ENTER"])

    def wait_text(self, text, timeout=60):
        self.s.wait_for("return document.querySelector('[data-chat-column]').innerText.includes("
                        f"{json.dumps(text)})", timeout=timeout)


def stored(sessions, session_id):
    return json.loads((sessions / f"{session_id}.json").read_text())


def test_saves_of_one_thread_land_in_the_order_they_were_made(world):
    if world["sessions"].exists():
        shutil.rmtree(world["sessions"])
    app = App(world["env"])
    try:
        app.open_project()
        assert app.s.execute(HOLD_FIRST_SAVE), "the page's bridge could not be wrapped"
        world["fake"].script([{"text": "Inter would suit your headings.\n<murn:decision>" + json.dumps(DECISION)
                               + "</murn:decision>"}])
        app.send("Which font for headings?")
        app.s.find("[data-decision-offer]", timeout=60)
        app.s.wait_for("return window.__murnHeld", timeout=30)
        # Time for a save that does not wait for the held one to land before it.
        time.sleep(2)
        app.s.execute("window.__murnRelease()")
        # The founder's line (held back), then the answer and the offer, which waited for it in one save.
        app.s.wait_for("return window.__murnSavesAnswered >= 2", timeout=30)
        (thread,) = [path.stem for path in world["sessions"].glob("*.json")]
        expected = ["Which font for headings?", "Inter would suit your headings.", OFFER]
        deadline = time.monotonic() + 10
        while [m["content"] for m in stored(world["sessions"], thread)["messages"]] != expected:
            assert time.monotonic() < deadline, stored(world["sessions"], thread)["messages"]
            time.sleep(0.1)

        # The yes finds the offer in the stored thread.
        app.send("yes")
        app.wait_text("Saved as your decision, word for word.")
        decisions = list((world["site"] / ".murn" / "truth" / "decisions").glob("*.json"))
        assert [json.loads(p.read_text())["title"] for p in decisions] == [DECISION["title"]]
    finally:
        app.close()


def test_a_compacted_thread_keeps_its_backup_and_reopens_compacted(world):
    sessions = world["sessions"]
    if sessions.exists():
        shutil.rmtree(sessions)
    # Long enough for GPT-5.5 (400,000 tokens: the banner shows from 80,000 estimated tokens).
    old = [{"role": "user" if i % 2 == 0 else "assistant", "content": f"message {i} " + "word " * 3400,
            "timestamp": f"2026-12-16T09:{i:02d}:00.000Z"} for i in range(20)]
    # Saved through the service, then opened as the project's newest thread at the next start.
    app = App(world["env"])
    try:
        app.call("session_save", {
            "projectId": PROJECT_ID, "sessionId": "long-thread", "provider": "openai", "model": "gpt-5.5",
            "title": "Long talk", "messagesJson": json.dumps(old), "blueprintJson": "null", "resultJson": "null",
            "cyclesJson": "[]", "builderProvider": "openai", "builderModel": "gpt-5.5"})
    finally:
        app.close()
    app = App(world["env"])
    try:
        app.open_project()
        app.wait_text("message 19 ")
        world["fake"].script([{"text": "## What we're building\n\n- A small site\n\n## Next step\n\nAdd the form."}])
        app.s.find("[data-compact-banner] button", timeout=60).click()
        app.wait_text("Conversation compacted to keep things quick.")
        app.s.wait_for("return !document.querySelector('[data-status-line=\"compacting\"]')", timeout=30)
        asked = json.dumps(world["fake"].requests()[-1]["body"])
        assert "Summarize our conversation so far" in asked and "message 19 " in asked
    finally:
        app.close()

    backups = [path.stem for path in sessions.glob("*.json") if path.stem != "long-thread"]
    assert len(backups) == 1
    backup = stored(sessions, backups[0])
    assert [(m["role"], m["content"]) for m in backup["messages"]] == [(m["role"], m["content"]) for m in old]
    assert backup["title"] == "Long talk"
    compacted = stored(sessions, "long-thread")["messages"]
    assert [m["content"] for m in compacted] == [
        "## What we're building\n\n- A small site\n\n## Next step\n\nAdd the form.\n\n---\n" + COMPACTED]

    # After a restart the thread opens compacted, and the backup is one of the project's threads.
    app = App(world["env"])
    try:
        app.open_project()
        app.wait_text("Conversation compacted to keep things quick.")
        shown = app.s.execute("return document.querySelector('[data-chat-column]').innerText")
        assert "message 19" not in shown
        listed = app.call("session_list", {"projectId": PROJECT_ID})
        assert sorted(item["id"] for item in listed) == sorted(["long-thread", backups[0]])
        assert {item["id"]: item["message_count"] for item in listed}[backups[0]] == 20
    finally:
        app.close()
