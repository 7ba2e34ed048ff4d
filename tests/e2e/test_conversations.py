"""Conversations through the real shell, the real service and the fake provider:
saved threads, a plan that comes back and is on disk, and a chat that reads
project files between rounds.

The commands are sent over the window's own bridge with WebKitWebDriver, as
the interface sends them. Runs inside scripts/headless (display, session bus,
unlocked keyring); the provider key is stored in that keyring.
"""

import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import driven_window_missing  # noqa: E402
from fake_client import FakeProvider, clear_key, store_key  # noqa: E402
from webdriver import Driver  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
SHELL = Path(os.environ.get("MURN_SHELL", BUILD / "murn-shell" / "murn_shell"))
PYTHON = ROOT / "murn-daemon" / ".venv" / "bin" / "python3"
PROVIDERS = ("openai", "anthropic", "google", "openrouter", "deepseek", "groq")
OPENAI_KEY = "sk-e2e-conversations-" + "c" * 24
# Another stored key, which must never reach the provider inside a message.
HELD_KEY = "sk-ant-e2e-held-" + "h" * 32
PROJECT_ID = "site-e2e"


def missing_reason():
    return driven_window_missing(SHELL, ("secret-tool",))


pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")

CALL = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.murn.postMessage({cmd: arguments[0], args: arguments[1]}).then(
  (v) => done({ok: JSON.stringify(v === undefined ? null : v)}),
  (e) => done({err: String(e && e.message || e)}));
"""


@pytest.fixture(scope="module")
def world(data_home):
    tmp = Path(tempfile.mkdtemp(prefix="murn-e2e-conv-"))
    data = Path(data_home)
    app_data = data / "com.quorvane.murn"
    app_data.mkdir(parents=True, mode=0o700)
    site = tmp / "site"
    site.mkdir()
    (site / "index.html").write_text("<form id='contact'>hello-from-index</form>\n")
    (site / "app.js").write_text("console.log('hello-from-app');\n")
    (app_data / "projects.json").write_text(json.dumps({"schema_version": 1, "projects": [
        {"id": PROJECT_ID, "name": "site", "path": str(site), "created_at": "2026-01-01T00:00:00Z"},
        {"id": "gone-e2e", "name": "gone", "path": str(tmp / "gone"), "created_at": "2026-01-01T00:00:00Z"},
    ]}))
    store_key("openai", OPENAI_KEY)
    store_key("anthropic", HELD_KEY)
    fake = FakeProvider()
    env = dict(os.environ, XDG_DATA_HOME=str(data), NO_AT_BRIDGE="1", GTK_USE_PORTAL="0")
    for provider in PROVIDERS:
        env[f"MURN_{provider.upper()}_BASE_URL"] = f"{fake.url}/{provider}"
    driver = Driver(SHELL, ["--automation"], env, timeout=60)
    try:
        driver.wait_for("return location.href.startsWith('murn://app') && !!(window.webkit && "
                        "window.webkit.messageHandlers && window.webkit.messageHandlers.murn)", timeout=60)
        yield {"driver": driver, "fake": fake, "site": site, "tmp": tmp}
    finally:
        driver.quit()
        fake.stop()
        clear_key("openai")
        clear_key("anthropic")
        shutil.rmtree(tmp, ignore_errors=True)


def call(world, cmd, args):
    world["driver"].s("POST", "/timeouts", {"script": 120000})
    answer = world["driver"].execute_async(CALL, [cmd, args])
    if "err" in answer:
        return None, answer["err"]
    return json.loads(answer["ok"]), None


def test_thread_is_saved_listed_loaded_renamed_and_deleted(world):
    messages = [{"role": "user", "content": "Add a contact form", "timestamp": "2026-01-01T10:00:00Z"},
                {"role": "assistant", "content": "Sure.", "timestamp": "2026-01-01T10:00:05Z", "looked_at": "index.html"}]
    saved, err = call(world, "session_save", {
        "projectId": PROJECT_ID, "sessionId": "thread-1", "provider": "openai", "model": "gpt-5.5",
        "title": "Contact", "messagesJson": json.dumps(messages), "blueprintJson": "null",
        "resultJson": "null", "cyclesJson": "[]", "builderProvider": "anthropic", "builderModel": "claude-sonnet-4-6"})
    assert err is None, err
    assert saved == {"session_id": "thread-1", "status": "saved"}
    stored = json.loads((world["site"] / ".murn" / "sessions" / "thread-1.json").read_text())
    assert stored["messages"] == messages and stored["builder_model"] == "claude-sonnet-4-6"

    listed, err = call(world, "session_list", {"projectId": PROJECT_ID})
    assert err is None, err
    assert [(t["id"], t["title"], t["message_count"]) for t in listed] == [("thread-1", "Contact", 2)]
    assert set(listed[0]) == {"id", "created_at", "updated_at", "provider", "model", "message_count", "preview",
                              "title"}

    loaded, err = call(world, "session_load", {"projectId": PROJECT_ID, "sessionId": "thread-1"})
    assert err is None, err
    assert loaded["messages"] == messages
    assert (loaded["blueprint"], loaded["result"], loaded["cycles"]) == (None, None, [])
    assert loaded["builder_provider"] == "anthropic"

    renamed, err = call(world, "session_rename", {"projectId": PROJECT_ID, "sessionId": "thread-1", "title": "Form"})
    assert err is None and renamed == {"session_id": "thread-1", "status": "renamed"}, err
    loaded, _ = call(world, "session_load", {"projectId": PROJECT_ID, "sessionId": "thread-1"})
    assert loaded["title"] == "Form"

    deleted, err = call(world, "session_delete", {"projectId": PROJECT_ID, "sessionId": "thread-1"})
    assert err is None and deleted == {"session_id": "thread-1", "status": "deleted"}, err
    assert not (world["site"] / ".murn" / "sessions" / "thread-1.json").exists()
    listed, _ = call(world, "session_list", {"projectId": PROJECT_ID})
    assert listed == []
    _, err = call(world, "session_load", {"projectId": PROJECT_ID, "sessionId": "thread-1"})
    assert err == f"Daemon returned HTTP 404 Not Found for /projects/{PROJECT_ID}/sessions/thread-1"
    _, err = call(world, "session_load", {"projectId": PROJECT_ID, "sessionId": "../x"})
    assert err == "Invalid session_id"


PLAN = {
    "title": "Contact form",
    "summary": "I'll add a contact form.",
    "done_line": "the form sends",
    "overview": "Add the form to the page.",
    "steps": [{"order": 1, "title": "Add the form", "description": "Put a form in the page.",
               "files_to_create": [], "files_to_modify": ["index.html"], "tests_required": ["Open the page"]}],
    "edge_case_sweep": [{"state": "empty", "scenario": "nothing typed", "handling": "ask for a name"}],
    "self_critique": {"weaknesses": [], "missing": [], "assumptions": ["one page"], "improvements": []},
    "risks": ["none"],
    "estimated_complexity": "low",
}


def test_plan_comes_back_and_is_on_disk(world):
    fake = world["fake"]
    fake.script({"answers": [{"text": json.dumps(PLAN)}]})
    answer, err = call(world, "architect_plan", {
        "provider": "openai", "model": "gpt-5.5", "request": "Add a contact form to the page",
        "projectId": PROJECT_ID, "history": [{"role": "user", "content": "hello"}], "threadId": None})
    assert err is None, err
    assert set(answer) == {"blueprint", "error"} and answer["error"] is None
    plan = answer["blueprint"]
    assert plan["title"] == "Contact form"
    assert plan["steps"][0]["added_by_murn"] is False and plan["decision"] is None
    on_disk = world["site"] / ".murn" / "truth" / "blueprints" / f"{plan['id']}.json"
    assert json.loads(on_disk.read_text())["id"] == plan["id"]
    sent = fake.requests()
    assert len(sent) == 1 and sent[0]["path"].startswith("/openai/")
    assert "Add a contact form to the page" in json.dumps(sent[0]["body"])


def test_plan_for_a_project_whose_folder_is_gone_says_so(world):
    world["fake"].script({"answers": [{"text": json.dumps(PLAN)}]})
    answer, err = call(world, "architect_plan", {
        "provider": "openai", "model": "gpt-5.5", "request": "Add a form", "projectId": "gone-e2e",
        "history": []})
    assert err is None, err
    assert answer == {"blueprint": None,
                      "error": "I couldn't open this project folder. Check that it still exists, then try again."}
    assert world["fake"].requests() == []


def test_plan_without_a_key_or_holding_a_key_sends_nothing(world):
    world["fake"].script({"answers": [{"text": json.dumps(PLAN)}]})
    _, err = call(world, "architect_plan", {
        "provider": "deepseek", "model": "deepseek-flash", "request": "Add a form", "projectId": PROJECT_ID,
        "history": []})
    assert err == "There's no DeepSeek key on this computer yet. Add one in Settings → API Keys."
    _, err = call(world, "architect_plan", {
        "provider": "openai", "model": "gpt-5.5", "request": "Add a form", "projectId": PROJECT_ID,
        "history": [{"role": "user", "content": f"my other key is {HELD_KEY}"}]})
    assert err == ("An earlier message in this chat holds something that looks like a key, "
                   "and I won't send that to the AI.")
    assert world["fake"].requests() == []


def test_chat_reads_two_project_files_in_a_round(world):
    fake = world["fake"]
    fake.script({"answers": [{"text": "Let me look.\n<murn:read>\nindex.html\napp.js\n</murn:read>"},
                             {"text": "The page has a contact form."}]})
    answer, err = call(world, "chat_send", {
        "provider": "openai", "model": "gpt-5.5", "message": "What is on my page?", "history": [],
        "projectId": PROJECT_ID, "threadId": "thread-2"})
    assert err is None, err
    assert answer["content"] == "The page has a contact form."
    assert sorted(answer["files_read"]) == ["app.js", "index.html"]
    assert "read_request" not in answer
    sent = fake.requests()
    assert len(sent) == 2
    first, second = json.dumps(sent[0]["body"]), json.dumps(sent[1]["body"])
    assert "index.html" in first and "hello-from-index" not in first
    assert "hello-from-index" in second and "hello-from-app" in second


def test_chat_message_holding_a_stored_key_never_reaches_the_provider(world):
    fake = world["fake"]
    fake.script({"answers": [{"text": "should not be asked"}]})
    _, err = call(world, "chat_send", {
        "provider": "openai", "model": "gpt-5.5", "message": f"use {HELD_KEY} please", "history": [],
        "projectId": PROJECT_ID, "threadId": None})
    assert err == "Your message holds something that looks like a key, and I won't send that to the AI."
    _, err = call(world, "chat_send", {
        "provider": "openai", "model": "gpt-5.5", "message": "hi",
        "history": [{"role": "user", "content": HELD_KEY}], "projectId": None, "threadId": None})
    assert err == ("An earlier message in this chat holds something that looks like a key, "
                   "and I won't send that to the AI.")
    _, err = call(world, "chat_send", {
        "provider": "groq", "model": "x", "message": "hi", "history": [], "projectId": None, "threadId": None})
    assert err == "There's no Groq key on this computer yet. Add one in Settings → API Keys."
    assert fake.requests() == []
    assert HELD_KEY not in json.dumps(fake.requests())
