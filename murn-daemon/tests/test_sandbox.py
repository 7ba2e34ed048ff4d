"""Project test runs: what the project's own code can reach, in the sandbox and without it."""

import json
import sys
import time

import pytest

from conftest import SERVICE_DIR, start_daemon

sys.path.insert(0, str(SERVICE_DIR))
from src import sandbox  # noqa: E402
from src.executor import MAX_OUTPUT_CHARS  # noqa: E402

SECRETS = {"OPENAI_API_KEY": "sk-outer-secret", "GITHUB_TOKEN": "ghp_outer_secret",
           "SSH_AUTH_SOCK": "/tmp/ssh-agent.sock", "DBUS_SESSION_BUS_ADDRESS": "unix:path=/tmp/bus"}

# A child left running: it writes a heartbeat into the project for as long as it lives.
BEAT = "import time\nwhile True:\n    open('heartbeat', 'a').write('.')\n    time.sleep(0.05)\n"

REACH = r'''
import json, os, socket, subprocess, sys
facts = {"env": sorted(os.environ)}
token_seen = False
for pid in [p for p in os.listdir("/proc") if p.isdigit()]:
    try:
        token_seen |= TOKEN.encode() in open(f"/proc/{pid}/environ", "rb").read()
    except OSError:
        pass
facts["token_seen"] = token_seen
try:
    socket.create_connection(("127.0.0.1", PORT), timeout=2).close()
    facts["service_reached"] = True
except OSError:
    facts["service_reached"] = False
facts["home_visible"] = os.path.exists(HOME_SECRET)
try:
    # Inside the sandbox this may land on a throw-away folder (a checkout under /tmp is on its
    # empty /tmp); whether it reached the system is seen from outside.
    open(os.path.join(SERVICE_DIR, "planted.txt"), "w").close()
except OSError:
    pass
open("made.txt", "w").write("ok")
subprocess.Popen([sys.executable, "-c", BEAT], start_new_session=DETACH)
print(json.dumps(facts), flush=True)
'''


@pytest.fixture(scope="module", params=["sandbox", "fallback"])
def mode(request):
    if request.param == "sandbox" and not sandbox._sandbox_starts():
        pytest.skip("bubblewrap cannot start on this machine")
    return request.param


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    folder = tmp_path_factory.mktemp("home")
    (folder / "secret.txt").write_text("private")
    return folder


@pytest.fixture(scope="module")
def service(tmp_path_factory, mode, home):
    env = {**SECRETS, "HOME": str(home), "MURN_TEST_TIMEOUT_S": "3"}
    if mode == "fallback":
        env[sandbox.SANDBOX_SETTING] = "off"
    log = tmp_path_factory.mktemp("log") / "stderr.txt"
    with open(log, "wb") as stderr:
        running = start_daemon(tmp_path_factory.mktemp("appdata"), env=env, stderr=stderr)
    running.log = log
    yield running
    running.stop()
    (SERVICE_DIR / "planted.txt").unlink(missing_ok=True)


@pytest.fixture
def project(service, tmp_path):
    folder = tmp_path / "site"
    folder.mkdir()
    return service.post("/projects/open", {"path": str(folder)}).body["project_id"], folder


def run(service, project_id, command):
    return service.post("/executor/test", {"project_id": project_id, "test_command": command}).body


def beats_stopped(folder):
    path = folder / "heartbeat"
    size = path.stat().st_size if path.exists() else 0
    time.sleep(1)
    return (path.stat().st_size if path.exists() else 0) == size


def test_run__reaches_only_the_project(service, project, mode, home):
    project_id, folder = project
    script = REACH.replace("TOKEN", repr(service.token)).replace("PORT", str(service.port)) \
        .replace("HOME_SECRET", repr(str(home / "secret.txt"))).replace("SERVICE_DIR", repr(str(SERVICE_DIR))) \
        .replace("DETACH", str(mode == "sandbox")).replace("BEAT", repr(BEAT))
    (folder / "reach.py").write_text(script)
    planted = SERVICE_DIR / "planted.txt"
    planted.unlink(missing_ok=True)
    body = run(service, project_id, f"{sys.executable} reach.py")
    assert body["status"] == "passed", body["output"]
    facts = json.loads(body["output"].strip().splitlines()[-1])
    assert not set(SECRETS) & set(facts["env"]) and not [k for k in facts["env"] if k.startswith("MURN_")]
    assert (folder / "made.txt").read_text() == "ok"
    # What it left running ended with the run (a detached one too, in the sandbox).
    assert beats_stopped(folder)
    logged = service.log.read_text()
    if mode == "sandbox":
        assert facts == {**facts, "token_seen": False, "service_reached": False, "home_visible": False}
        assert not planted.exists(), "the run wrote outside the project"
        assert "without the sandbox" not in logged
    else:
        assert "The project's tests run without the sandbox" in logged


def test_run__timeout_ends_everything_it_started(service, project):
    project_id, folder = project
    (folder / "slow.py").write_text(
        "import subprocess, sys, time\n"
        f"subprocess.Popen([sys.executable, '-c', {BEAT!r}])\n"
        "print('started', flush=True)\n"
        "time.sleep(60)\n")
    body = run(service, project_id, f"{sys.executable} slow.py")
    assert body["status"] == "timeout" and "started" in body["output"]
    assert "did not finish within 3 seconds" in body["output"]
    assert beats_stopped(folder)


def test_run__output_is_capped_while_it_runs(service, project):
    project_id, folder = project
    (folder / "loud.py").write_text(
        "import sys\n"
        "chunk = 'x' * 65535 + '\\n'\n"
        "for _ in range(600):\n"
        "    sys.stdout.write(chunk)\n"
        "print('THE END')\n")
    body = run(service, project_id, f"{sys.executable} loud.py")
    assert body["status"] == "passed"
    assert len(body["output"]) <= MAX_OUTPUT_CHARS + 1
    assert body["output"].startswith("…") and body["output"].rstrip().endswith("THE END")


def test_run__a_runner_in_a_hidden_folder_is_bound_back(tmp_path):
    """A checkout under /tmp or a home folder: its venv's interpreter runs inside the sandbox."""
    import subprocess
    if not sandbox._sandbox_starts():
        pytest.skip("bubblewrap cannot start on this machine")
    venv = tmp_path / "checkout" / ".venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", "--system-site-packages", str(venv)],
                   check=True, timeout=120)
    (venv / "lib" / "marker.txt").write_text("venv")
    project = tmp_path / "site"
    project.mkdir()
    script = "import sys, pathlib; print(sys.prefix, pathlib.Path(sys.prefix, 'lib', 'marker.txt').read_text())"
    outcome = sandbox.run(project, [str(venv / "bin" / "python3"), "-c", script], limit=30, max_bytes=10000,
                          hide=[tmp_path])
    assert outcome.started and outcome.returncode == 0, outcome.output
    assert outcome.output.decode().split() == [str(venv), "venv"]
    # Only what the runner needs comes back: the rest of the hidden folder stays empty.
    (tmp_path / "private.txt").write_text("x")
    peek = sandbox.run(project, [str(venv / "bin" / "python3"), "-c",
                                 f"import os; print(os.path.exists({str(tmp_path / 'private.txt')!r}))"],
                       limit=30, max_bytes=10000, hide=[tmp_path])
    assert peek.output.decode().strip() == "False"


def test_run__a_runner_that_cannot_start_is_no_failed_test(service, project, tmp_path, mode):
    project_id, folder = project
    (folder / "test_x.py").write_text("def test_x():\n    assert True\n")
    missing = tmp_path / "gone" / "bin" / "python3"
    dangling = tmp_path / "python3-link"
    dangling.symlink_to(tmp_path / "nowhere" / "python3")
    for runner in (str(missing), str(dangling), "no-such-runner-here"):
        body = run(service, project_id, f"{runner} -m pytest")
        assert body["status"] == "error", (runner, body)
        assert (body["passed"], body["failed"]) == (0, 0)
        assert "could not be started" in body["output"], body["output"]
        assert "murn-runner-not-started" not in body["output"]
    # A runner that starts and exits 127 of its own is still its own verdict.
    body = run(service, project_id, f"{sys.executable} -c 'raise SystemExit(127)'")
    assert body["status"] == "failed"
