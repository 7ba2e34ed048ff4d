"""A build killed in the real window, as a crash or a forced quit would end it, and the founder opening
the project again: the founder types "/plan …", presses Enter and types "yes"; the whole MURN (the shell
and its background service) dies with SIGKILL while the AI is writing, or the shell kills itself just
after the write (the test build's MURN_TEST_KILL_AT_STEP). After a restart the build's thread says what
happened and offers "Yes, build" again; the founder's files are as they were before the build, byte for
byte, and pressing the button builds the plan. A build killed on a thread that is no longer the newest
is told on that thread, once the founder opens it from the sidebar, and never on the newest one.

Screenshots go to MURN_E2E_SHOTS (build/e2e-screenshots) as journey-*.png.
Runs inside scripts/headless (display, session bus, throw-away keyring).
"""

import hashlib
import json
import os
import signal
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_conversation_walkthrough import BUILT_PAGE, PLAN, App, fake, missing_reason, open_project, world  # noqa: E402,F401
from test_thread_journeys import CURRENT_ROW, build_answer, fresh_sessions, new_thread, record, said, typed, wait_record  # noqa: E402
from test_window_journeys import ACTIVE_IS_COMPOSER, shots  # noqa: E402

pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")

PUT_BACK = "The last build was interrupted before it finished, so I put back every file it had changed."
# Killed before it wrote, the build left nothing to put back.
UNWRITTEN = "The last build was interrupted before it finished."
DONE = "Done, the contact form is on your page."
UNSAVED = "I wrote this change to your files, but I couldn't save it to your project's history"
BUILD_BUTTON = '[data-conversation]:not([hidden]) [data-action-button="Yes, build"]'
CHAT = "const c = document.querySelector('[data-conversation]:not([hidden]) [data-chat-column]'); return c ? c.innerText : ''"


def saved_point(world):
    """The restore point this installation keeps for the project, in its application-data folder."""
    key = hashlib.sha256(os.path.realpath(world["site"]).encode()).hexdigest()[:32]
    return Path(world["env"]["XDG_DATA_HOME"]) / "com.quorvane.murn" / "builds" / key / "restore-point"


def said_last(rec, text):
    return bool(rec["messages"]) and text in rec["messages"][-1]["content"]


def founder_files(site):
    """Every file of the project outside .murn and .git, with its bytes."""
    return {str(p.relative_to(site)): p.read_bytes() for p in sorted(site.rglob("*"))
            if p.is_file() and not {".murn", ".git"} & set(p.relative_to(site).parts)}


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def murn_processes(app):
    """The shell the driver started and the background service the shell started."""
    shell = next((p for p in children(app.driver.proc.pid) if "murn_shell" in cmdline(p)), None)
    assert shell is not None, "the shell is not running under the driver"
    service = [p for p in children(shell) if "src.main" in cmdline(p)]
    return shell, service


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def wait_gone(pids, timeout=20):
    deadline = time.monotonic() + timeout
    while any(alive(p) for p in pids):
        assert time.monotonic() < deadline, f"still running: {[p for p in pids if alive(p)]}"
        time.sleep(0.1)


def kill_murn(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_gone(pids)


def plan_and_say_yes(app, fake, answer):
    """The founder plans with a typed /plan, then types "yes" to build it; the AI answers the build slowly."""
    fake.script([{"text": json.dumps(PLAN)}])
    typed(app, "/plan Add a contact form to the page")
    app.wait_text("Shall I build it?")
    app.idle()
    fake.script(answer)
    typed(app, "yes")
    fake.wait_for_request()


@pytest.mark.parametrize("scheme, killed", [
    pytest.param("dark", "while-writing", id="dark-while-the-ai-writes"),
    pytest.param("light", "while-writing", id="light-while-the-ai-writes"),
    pytest.param("light", "after-write", id="light-just-after-the-write"),
    pytest.param("dark", "after-write", id="dark-just-after-the-write"),
])
def test_a_killed_build_is_told_on_its_thread_and_built_again(world, scheme, killed):
    fake, site = world["fake"], world["site"]
    fresh_sessions(world)
    before = founder_files(site)
    env = dict(world["env"], MURN_TEST_KILL_AT_STEP="page_after") if killed == "after-write" else world["env"]
    app = App(env, scheme)
    try:
        open_project(app)
        shell, service = murn_processes(app)
        assert service, "the shell started no background service"
        if killed == "while-writing":
            plan_and_say_yes(app, fake, [build_answer(delay=60)])
            thread = app.s.execute(CURRENT_ROW)
            shots(app, f"killed-{killed}-before", sizes=((1200, 800),))
            kill_murn(service + [shell])
        else:
            plan_and_say_yes(app, fake, [build_answer(delay=1)])
            thread = app.s.execute(CURRENT_ROW)
            # The shell kills itself once the files are written; its service goes with it.
            wait_gone([shell], timeout=90)
            kill_murn(service)
            assert (site / "index.html").read_text() == BUILT_PAGE
            assert (saved_point(world) / "manifest.json").is_file()
    finally:
        app.close()
    rec = record(world, thread)
    assert rec and [m["content"] for m in rec["messages"]][-1] == "yes", rec

    fake.script([])
    app = App(world["env"], scheme)
    try:
        open_project(app)
        # The thread of the build is shown, ending with what happened and a way to build again.
        told = PUT_BACK if killed == "after-write" else UNWRITTEN
        app.s.wait_for(f"return (() => {{{CHAT}}})().includes({json.dumps(told)})", timeout=60)
        # The founder's go-ahead is not marked as a message that got no answer.
        assert "got no answer" not in app.s.execute(CHAT), "the yes is marked unanswered"
        assert app.s.execute(CURRENT_ROW) == thread
        button = app.s.find(BUILD_BUTTON, timeout=20)
        assert app.s.execute(f"return document.querySelectorAll({json.dumps(BUILD_BUTTON)}).length") == 1
        assert founder_files(site) == before
        assert not saved_point(world).exists()
        shots(app, f"killed-{killed}-reopened")

        fake.script([build_answer(delay=1)])
        button.click()
        said = app.s.wait_through(f"const t = (() => {{{CHAT}}})();"
                                  f"return t.includes({json.dumps(DONE)}) ? 'done' : t.includes({json.dumps(UNSAVED)}) ? 'unsaved' : ''",
                                  timeout=120)
        assert said, said
        app.idle(120)
        app.s.wait_for(ACTIVE_IS_COMPOSER, timeout=10)
        assert (site / "index.html").read_text() == BUILT_PAGE
        # Said once: the line is not told again after the new build.
        rec = wait_record(world, thread, lambda r: said_last(r, DONE) or said_last(r, UNSAVED), timeout=30)
        assert [m["content"] for m in rec["messages"]].count(told) == 1, rec
        shots(app, f"killed-{killed}-built-again")
    finally:
        app.close()


def test_a_build_killed_on_an_older_thread_is_told_on_that_thread(world):
    fake, site = world["fake"], world["site"]
    fresh_sessions(world)
    before = founder_files(site)
    app = App(dict(world["env"], MURN_TEST_KILL_AT_STEP="page_after"), "light")
    try:
        open_project(app)
        shell, service = murn_processes(app)
        # The build of this thread waits for the AI; meanwhile a newer thread gets a chat answer.
        plan_and_say_yes(app, fake, [build_answer(delay=15)])
        older = app.s.execute(CURRENT_ROW)
        newer = new_thread(app)
        fake.script([{"text": "Your page has a heading and a paragraph."}])
        typed(app, "What is on my page?")
        wait_record(world, newer, lambda r: said(r, "Your page has a heading and a paragraph."), timeout=60)
        # The shell kills itself once the build's files are written; its service goes with it.
        wait_gone([shell], timeout=90)
        kill_murn(service)
        assert (site / "index.html").read_text() == BUILT_PAGE
    finally:
        app.close()
    assert [m["content"] for m in record(world, older)["messages"]][-1] == "yes"

    fake.script([])
    app = App(world["env"], "light")
    try:
        open_project(app)
        # The newest thread is shown at the start, and it is not where the build was asked.
        app.s.wait_for(f"return (() => {{{CURRENT_ROW}}})() === {json.dumps(newer)}", timeout=60)
        rec = wait_record(world, older, lambda r: said_last(r, PUT_BACK), timeout=60)
        assert [m["content"] for m in rec["messages"]].count(PUT_BACK) == 1
        assert PUT_BACK not in app.s.execute(CHAT)
        assert not said(record(world, newer), PUT_BACK)
        assert founder_files(site) == before
        shots(app, "killed-older-thread-newest-shown")

        # Opened from the sidebar, the older thread ends with the line and its button.
        app.s.find(f'[data-thread-row="{older}"]').click()
        app.s.wait_for(f"return (() => {{{CHAT}}})().includes({json.dumps(PUT_BACK)})", timeout=30)
        button = app.s.find(BUILD_BUTTON, timeout=20)
        assert app.s.execute(f"return document.querySelectorAll({json.dumps(BUILD_BUTTON)}).length") == 1
        assert "The last build was interrupted before it finished.\n" not in app.s.execute(CHAT)
        shots(app, "killed-older-thread-opened")

        fake.script([build_answer(delay=1)])
        button.click()
        rec = wait_record(world, older, lambda r: said_last(r, DONE) or said_last(r, UNSAVED), timeout=120)
        assert [m["content"] for m in rec["messages"]].count(PUT_BACK) == 1
        assert not said(record(world, newer), DONE)
        app.idle(120)
        assert (site / "index.html").read_text() == BUILT_PAGE
        shots(app, "killed-older-thread-built-again")
    finally:
        app.close()
