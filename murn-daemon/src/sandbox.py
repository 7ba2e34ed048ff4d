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


def bwrap_arguments(folder: Path, argv: list[str], hide: list[Path]) -> list[str]:
    args = [BWRAP, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"]
    for hidden in _hidden_folders(hide):
        args += ["--tmpfs", hidden]
    # The interpreter the Python runners use may live in a hidden home folder.
    prefix = os.path.realpath(sys.prefix)
    if prefix != "/":
        args += ["--ro-bind-try", prefix, prefix]
    real = os.path.realpath(folder)
    args += ["--bind", real, real, "--chdir", real,
             "--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL",
             "--clearenv"]
    for key, value in clean_environment("/tmp").items():
        args += ["--setenv", key, value]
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
    if sandboxed:
        command, env, cwd = bwrap_arguments(folder, argv, hide or []), {}, None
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
