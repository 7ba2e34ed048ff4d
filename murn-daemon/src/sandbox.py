"""Running a project's own tests (code the AI wrote) with as little reach as possible.

A run happens under bubblewrap: the project folder is the only place it may write,
the rest of the system is read-only, and it has no network, no session bus, no home
folder, its own process namespace (so it cannot see this service or read its token
from /proc), and an environment made here rather than inherited. When the run ends,
at its time limit or not, everything it started ends with it.

Where bubblewrap cannot start (user namespaces turned off, or it is missing), the
run gets the same clean environment in its own process group, which is ended whole
at the limit, and the log says the tests ran without the sandbox. The setting
MURN_TEST_SANDBOX=off chooses that path on purpose.

Output is read while the run goes on and only its last `max_bytes` are kept.
"""

from __future__ import annotations

import os
import secrets
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from .log import log

BWRAP = "/usr/bin/bwrap"
SANDBOX_SETTING = "MURN_TEST_SANDBOX"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# How long output is still read once the run has ended or was ended.
DRAIN_SECONDS = 2.0

_probe_lock = threading.Lock()
_probed: dict[str, bool] = {}


@dataclass
class Outcome:
    returncode: int | None
    output: bytes
    cut: bool
    timed_out: bool
    sandboxed: bool
    # False when the runner itself could not be started inside the sandbox (no test ran).
    started: bool = True


# Inside the sandbox the runner is started by a shell that first looks whether it is there to be
# started, and says so by a mark of this run alone: bubblewrap's own exit status cannot tell a
# runner that never started from a failed test.
_START_RUNNER = (
    'mark=$1; shift; '
    'case "$1" in */*) [ -f "$1" ] && [ -x "$1" ];; *) command -v -- "$1" >/dev/null 2>&1;; esac '
    '&& exec "$@"; printf "\\n%s\\n" "$mark"; exit 127'
)


def clean_environment(home: str) -> dict[str, str]:
    """The whole environment of a test run: nothing of the service's own (keys, tokens,
    the session bus, the display) is passed on."""
    return {
        "PATH": PATH,
        "HOME": home,
        "TMPDIR": home,
        "LANG": "C.UTF-8",
        "TERM": "dumb",
        # A test run must not leave caches in the founder's project.
        "PYTHONDONTWRITEBYTECODE": "1",
    }


def _hidden_folders(extra: list[Path]) -> list[str]:
    """Folders replaced by empty ones inside the sandbox: homes and private runtime folders."""
    candidates = ["/home", "/root", "/run", "/tmp", "/var/tmp", os.path.expanduser("~"),
                  os.environ.get("XDG_RUNTIME_DIR", ""), *(str(p) for p in extra)]
    hidden = []
    for folder in candidates:
        if folder.startswith("/") and folder != "/" and os.path.isdir(folder) and folder not in hidden:
            hidden.append(folder)
    return hidden


def _inside(path: str, folder: str) -> bool:
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def runner_folders(runner: str) -> list[str]:
    """What a runner executes that may lie in a hidden folder: the program as named and as
    resolved, the virtual environment it belongs to (a venv's interpreter finds its packages
    beside its own name, not its target), and the installation of the interpreter this service
    runs on (the service starts without the site module, so sys.prefix is not its venv)."""
    found = []

    def add(path: str) -> None:
        if path and path.startswith("/") and path != "/" and path not in found:
            found.append(path)

    program = runner if "/" in runner else (shutil.which(runner, path=PATH) or "")
    if program:
        program = os.path.abspath(program)
        for named in (program, os.path.realpath(program)):
            add(named)
            venv = os.path.dirname(os.path.dirname(named))
            if os.path.isfile(os.path.join(venv, "pyvenv.cfg")):
                add(venv)
                add(os.path.realpath(venv))
    for prefix in (sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix):
        add(os.path.realpath(prefix))
    return found


def bwrap_arguments(folder: Path, argv: list[str], hide: list[Path], mark: str = "") -> list[str]:
    args = [BWRAP, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"]
    hidden = _hidden_folders(hide)
    for folder_hidden in hidden:
        args += ["--tmpfs", folder_hidden]
    # Bound back read-only, and only where a hidden folder covers them (a checkout under /tmp or a
    # home folder holds the interpreter the Python runners use).
    for needed in runner_folders(argv[0]) if argv else []:
        if any(_inside(needed, folder_hidden) for folder_hidden in hidden):
            args += ["--ro-bind-try", needed, needed]
    real = os.path.realpath(folder)
    args += ["--bind", real, real, "--chdir", real,
             "--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL",
             "--clearenv"]
    for key, value in clean_environment("/tmp").items():
        args += ["--setenv", key, value]
    if mark:
        return args + ["--", "/bin/sh", "-c", _START_RUNNER, "murn-test-run", mark, *argv]
    return args + ["--", *argv]


def _sandbox_starts() -> bool:
    if os.environ.get(SANDBOX_SETTING, "").strip().lower() == "off":
        return False
    with _probe_lock:
        if BWRAP not in _probed:
            works = False
            if shutil.which(BWRAP):
                try:
                    probe = subprocess.run(
                        [BWRAP, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
                         "--unshare-all", "--die-with-parent", "--cap-drop", "ALL", "--", "/bin/true"],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                        timeout=20)
                    works = probe.returncode == 0
                except (OSError, subprocess.SubprocessError):
                    works = False
            _probed[BWRAP] = works
        return _probed[BWRAP]


def _end_group(pid: int) -> None:
    try:
        os.killpg(pid, signal.SIGKILL)
    except OSError:
        pass


def run(folder: Path, argv: list[str], *, limit: float, max_bytes: int,
        hide: list[Path] | None = None) -> Outcome:
    """Run `argv` in `folder` for at most `limit` seconds. Raises OSError when it cannot start."""
    sandboxed = _sandbox_starts()
    scratch = None
    mark = f"murn-runner-not-started-{secrets.token_hex(16)}"
    if sandboxed:
        command, env, cwd = bwrap_arguments(folder, argv, hide or [], mark), {}, None
    else:
        log("The project's tests run without the sandbox: bubblewrap cannot start here.")
        scratch = tempfile.mkdtemp(prefix="murn-test-home-")
        command, env, cwd = argv, clean_environment(scratch), folder
    try:
        proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            output, cut, timed_out = _collect(proc, time.monotonic() + limit, max_bytes)
        finally:
            # Whatever the run left behind in its group (or namespace) ends with it.
            _end_group(proc.pid)
            proc.stdout.close()
            proc.wait()
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    if sandboxed and not timed_out and proc.returncode == 127 and output.rstrip().endswith(mark.encode()):
        return Outcome(None, output.rstrip()[:-len(mark)].rstrip(), cut, False, True, started=False)
    return Outcome(None if timed_out else proc.returncode, output, cut, timed_out, sandboxed)


def _collect(proc: subprocess.Popen, deadline: float, max_bytes: int) -> tuple[bytes, bool, bool]:
    """Read the run's output until it ends or the deadline passes, keeping the last
    `max_bytes`. Returns (output, whether some was dropped, whether the deadline struck)."""
    fd = proc.stdout.fileno()
    os.set_blocking(fd, False)
    kept = bytearray()
    cut = timed_out = False
    drain_until = None
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        while True:
            now = time.monotonic()
            if drain_until is None:
                if proc.poll() is not None:
                    # A child it left behind may hold the pipe open: end the group, read what is left.
                    _end_group(proc.pid)
                    drain_until = now + DRAIN_SECONDS
                elif now >= deadline:
                    timed_out = True
                    _end_group(proc.pid)
                    drain_until = now + DRAIN_SECONDS
            if drain_until is not None and now >= drain_until:
                break
            wait = min(0.2, max(0.0, (drain_until or deadline) - now))
            if not selector.select(wait):
                continue
            try:
                chunk = os.read(fd, 1 << 16)
            except BlockingIOError:
                continue
            if not chunk:
                break
            kept += chunk
            if len(kept) > max_bytes:
                del kept[:len(kept) - max_bytes]
                cut = True
    return bytes(kept), cut, timed_out
