"""A packaged tree whose interpreter is a stub: each way the service can fail to come up ends the shell
with status 1 and the matching alert; a tree without an interpreter refuses to start, one without its
window module never starts the service, and one whose module is from another build stops it."""

import json
import os
import subprocess

import pytest

from conftest import packaged_copy, service_pid, wait_gone

STUB = r'''#!/usr/bin/python3
import datetime, http.server, json, os, socket, sys, time
mode = os.environ["MURN_STUB_MODE"]
data = os.environ["MURN_APP_DATA_DIR"]
if os.environ.get("MURN_STUB_MARK"):
    open(os.environ["MURN_STUB_MARK"], "w").close()

def write_runtime(port, version=1):
    started = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    info = {"schema_version": version, "port": port, "pid": os.getpid(), "started_at": started}
    tmp = os.path.join(data, "runtime.json.tmp")
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.rename(tmp, os.path.join(data, "runtime.json"))

if mode == "exit3":
    print("stub: giving up", file=sys.stderr)
    sys.exit(3)
if mode == "schema2":
    write_runtime(9, version=2)
    time.sleep(30)
if mode == "never":
    time.sleep(60)
if mode in ("401", "ok"):
    class Answer(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(401 if mode == "401" else 200)
            self.send_header("Content-Length", "0")
            self.end_headers()
        def log_message(self, *args):
            pass
    server = http.server.HTTPServer(("127.0.0.1", 0), Answer)
    write_runtime(server.server_address[1])
    server.serve_forever()
'''

EXITED = "I started and then stopped.\nOpen MURN again. If it keeps stopping, copy the details."
NOT_READY = "I started but didn't respond.\nOpen MURN again."

CASES = [
    ("exit3", EXITED, "exited with code 3 before it became ready", "Daemon exited with: exit status: 3"),
    ("schema2", NOT_READY, "still running and had not become ready", "has schema_version 2, but this build understands 1"),
    ("401", NOT_READY, "still running and had not become ready", "another program is answering on port"),
    ("never", NOT_READY, "still running and had not become ready", "never reported its port"),
]


def dialogs(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


@pytest.mark.parametrize("mode,message,details,log_line", CASES, ids=[c[0] for c in CASES])
def test_service_that_does_not_come_up_ends_with_status_1_and_its_alert(launch, tmp_path, mode, message, details,
                                                                       log_line):
    record = tmp_path / "dialogs.jsonl"
    shell = launch(packaged_copy(tmp_path, STUB), env={
        "MURN_STUB_MODE": mode,
        "MURN_TEST_DIALOG_ANSWER": "copy",
        "MURN_TEST_DIALOG_RECORD": str(record),
    })
    assert shell.wait(timeout=40) == 1
    text = shell.log.text()
    assert "Daemon layout: bundled payload" in text
    assert log_line in text
    assert 'Showing the "MURN couldn\'t start" dialog.' in text
    # The virtual display has no clipboard manager: the copied text would go when the shell ends.
    assert "Copy details pressed; clipboard write ok = false." in text
    assert "Daemon is ready" not in text
    shown = dialogs(record)
    assert len(shown) == 1
    assert shown[0]["title"] == "MURN couldn't start"
    assert shown[0]["message"] == message
    assert details in shown[0]["details"]
    assert shown[0]["details"].endswith("\n\nLog file: " + str(shell.log.path))


def test_without_a_display_no_alert_and_status_stays(launch, tmp_path):
    record = tmp_path / "dialogs.jsonl"
    shell = launch(packaged_copy(tmp_path, STUB), env={
        "MURN_STUB_MODE": "exit3",
        "MURN_TEST_DIALOG_ANSWER": "ok",
        "MURN_TEST_DIALOG_RECORD": str(record),
        "DISPLAY": None,
        "WAYLAND_DISPLAY": None,
    })
    assert shell.wait(timeout=30) == 1
    assert "Daemon exited with: exit status: 3" in shell.log.text()
    assert "Showing the" not in shell.log.text()
    assert dialogs(record) == []


def test_packaged_tree_without_its_interpreter_refuses_to_start(launch, tmp_path):
    binary = packaged_copy(tmp_path, python_stub=None)
    shell = launch(binary)
    status = shell.wait(timeout=20)
    assert status != 0
    out = shell.stdout()
    assert "No bundled Python payload at " in out
    assert "Resources/python/bin/python3" in out
    assert "Refusing to fall back to whatever Python is on this machine." in out
    assert "Daemon spawned" not in shell.log.text()


def test_packaged_tree_without_its_window_module_never_starts_the_service(launch, tmp_path):
    binary = packaged_copy(tmp_path, STUB)
    module = binary.parent / ".." / "lib" / "murn_shell_gui.so"  # as the shell names it
    module.unlink()
    ran = tmp_path / "service-ran"
    shell = launch(binary, env={"MURN_STUB_MODE": "ok", "MURN_STUB_MARK": str(ran)})
    assert shell.wait(timeout=40) == 101
    text = shell.log.text()
    assert (f'MURN Shell failed to start: the window module "{module}" is missing or cannot be read. '
            "Reinstall MURN (in a checkout: build it again) so that murn_shell and its window module come from "
            "the same build.\n") in text, text
    assert "Daemon spawned" not in text
    assert not ran.exists(), "the service was started"


# Modules of another build: one that names another identity, and one from before identities.
OTHER_MODULES = [
    ("another-identity",
     'const char* murn_shell_gui_identity(void) { return "another build"; }\n'
     "void* murn_shell_gui(void) { return 0; }\n",
     "is from another build (another build) than this program ("),
    ("no-identity", "void* murn_shell_gui(void) { return 0; }\n", "names no build identity"),
]


@pytest.mark.parametrize("source,complaint", [m[1:] for m in OTHER_MODULES], ids=[m[0] for m in OTHER_MODULES])
def test_window_module_of_another_build_is_refused_before_use(launch, tmp_path, source, complaint):
    binary = packaged_copy(tmp_path, STUB)
    module = binary.parent / ".." / "lib" / "murn_shell_gui.so"  # as the shell names it
    (tmp_path / "other.c").write_text(source)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(module), str(tmp_path / "other.c")], check=True, timeout=60)
    shell = launch(binary, env={"MURN_STUB_MODE": "ok"})
    # Its entry point, which would hand back no window side, is never called.
    assert shell.wait(timeout=40) == 101
    text = shell.log.text()
    assert f'MURN Shell failed to start: the window module "{module}" ' in text, text
    assert complaint in text, text
    assert "so that murn_shell and its window module come from the same build." in text
    assert wait_gone(service_pid(text)), "the service outlived the shell"
