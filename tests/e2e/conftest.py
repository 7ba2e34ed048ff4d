"""Fixtures that start the real built murn_shell. Run inside scripts/headless (display, session bus,
unlocked keyring); MURN_BUILD_DIR names the build folder."""

import contextlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
SHELL_BIN = BUILD / "murn-shell" / "murn_shell"
SERVICE_MAIN = ROOT / "murn-daemon" / "src" / "main.py"
DEV_PYTHON = ROOT / "murn-daemon" / ".venv" / "bin" / "python3"


def driven_window_missing(shell, tools=("secret-tool",)):
    """Why a test that drives the real window, with the service and the throw-away keyring of
    scripts/headless, cannot run here; None when it can."""
    if not shell.is_file():
        return f"no shell binary at {shell}"
    if not shutil.which("WebKitWebDriver"):
        return "WebKitWebDriver is not installed"
    if os.environ.get("MURN_HEADLESS_INNER") != "1" or not os.environ.get("DISPLAY"):
        # Keys are stored and removed here: never in a real keyring.
        return "needs the display and throw-away keyring of scripts/headless"
    for tool in tools:
        if not shutil.which(tool):
            return f"{tool} is not installed"
    if not DEV_PYTHON.is_file():
        return f"no service interpreter at {DEV_PYTHON}"
    return None


def pytest_configure(config):
    # End-to-end tests skip when the pieces they drive are not built; say why.
    chars = config.option.reportchars or ""
    if "s" not in chars and "a" not in chars:
        config.option.reportchars = chars + "s"


SHELL_MODULES = {"test_startup.py", "test_startup_failures.py", "test_bridge.py", "test_installed_tree.py"}


def pytest_collection_modifyitems(config, items):
    reason = None
    if not SHELL_BIN.exists():
        reason = f"no built shell at {SHELL_BIN} (set MURN_BUILD_DIR)"
    elif os.environ.get("MURN_HEADLESS_INNER") != "1" or not os.environ.get("DISPLAY"):
        # The tests make and remove the signing key: never in a real keyring.
        reason = "needs the display and throw-away keyring of scripts/headless"
    if reason:
        for item in items:
            if item.path.name in SHELL_MODULES:
                item.add_marker(pytest.mark.skip(reason=reason))


SIGNING_ITEM = ["service", "murn-moonrake-signing-key", "account", "murn"]


def clear_signing_key():
    # Only ever the headless wrapper's throw-away keyring (see pytest_collection_modifyitems).
    subprocess.run(["secret-tool", "clear", *SIGNING_ITEM], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)


@pytest.fixture(scope="module")
def data_home(tmp_path_factory):
    # One application-data folder per module: the first launch makes the signing key and its
    # install record, later launches find both. The key is removed afterwards so the next module
    # (or another suite) starts from a fresh installation too.
    clear_signing_key()
    yield tmp_path_factory.mktemp("data-home")
    clear_signing_key()


@pytest.fixture
def needs_service():
    if not SERVICE_MAIN.exists() or not DEV_PYTHON.exists():
        pytest.skip("the background service (murn-daemon) or its venv is not there yet")


@pytest.fixture
def browser_record(tmp_path):
    """A BROWSER stand-in that appends each address it is given to a file."""
    record = tmp_path / "browser-record.txt"
    script = tmp_path / "record-browser"
    script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{record}"\n')
    script.chmod(0o755)
    return script, record


def log_path(home):
    return pathlib.Path(home) / "com.quorvane.murn" / "logs" / "murn.log"


class Log:
    """The part of murn.log written after this object was made."""

    def __init__(self, home):
        self.path = log_path(home)
        self.offset = self.path.stat().st_size if self.path.exists() else 0

    def text(self):
        if not self.path.exists():
            return ""
        with open(self.path, "rb") as f:
            data = f.read()
        # A rotation at launch starts the log afresh.
        return data[self.offset:].decode("utf-8", "replace") if len(data) >= self.offset else data.decode()

    def wait_for(self, needle, timeout=20, proc=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.text()
            if (needle.search(text) if isinstance(needle, re.Pattern) else needle in text):
                return text
            if proc is not None and proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"log never showed {needle!r}; log so far:\n{self.text()}")


class Shell:
    def __init__(self, binary, home, tmp, env=None, args=()):
        self.log = Log(home)
        self.stdout_path = pathlib.Path(tmp) / f"shell-{time.monotonic_ns()}.out"
        full_env = dict(os.environ)
        full_env["XDG_DATA_HOME"] = str(home)
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        with open(self.stdout_path, "wb") as out:
            # stderr is a file, not a terminal, so the shell writes its log.
            self.proc = subprocess.Popen([str(binary), *args], env=full_env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT)

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"the shell did not end within {timeout}s; log:\n{self.log.text()}")

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def launch(data_home, tmp_path):
    started = []

    def start(binary=SHELL_BIN, env=None, args=()):
        shell = Shell(binary, data_home, tmp_path, env, args)
        started.append(shell)
        return shell

    yield start
    for shell in started:
        shell.kill()


@contextlib.contextmanager
def driven_shell(home, env=None):
    """The real shell driven through WebKitWebDriver, from the moment its page has loaded; closing it
    must end the service too."""
    from webdriver import Driver

    full_env = dict(os.environ)
    full_env["XDG_DATA_HOME"] = str(home)
    full_env.update(env or {})
    log = Log(home)
    driver = Driver(SHELL_BIN, ["--automation"], full_env)
    driver.log = log
    try:
        log.wait_for("The main window's page has loaded", timeout=30)
        yield driver
    finally:
        driver.quit()
        pid = service_pid(log.text())
        if pid:
            assert wait_gone(pid, timeout=15), "closing the window left the service running"


def service_pid(log_text):
    m = re.search(r"Daemon spawned \(PID (\d+)\)", log_text)
    return int(m.group(1)) if m else None


def process_running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pid, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not process_running(pid):
            return True
        time.sleep(0.05)
    return False


def packaged_copy(tmp_path, python_stub=None):
    """A packaged tree: <prefix>/bin/murn_shell, <prefix>/lib/murn_shell_gui.so and
    <prefix>/Resources/{daemon,python/bin/python3}."""
    prefix = tmp_path / "prefix"
    (prefix / "bin").mkdir(parents=True)
    shutil.copy2(SHELL_BIN, prefix / "bin" / "murn_shell")
    (prefix / "lib").mkdir()
    shutil.copy2(SHELL_BIN.parent / "murn_shell_gui.so", prefix / "lib" / "murn_shell_gui.so")
    (prefix / "Resources" / "daemon").mkdir(parents=True)
    if python_stub is not None:
        py = prefix / "Resources" / "python" / "bin" / "python3"
        py.parent.mkdir(parents=True)
        py.write_text(python_stub)
        py.chmod(0o755)
    return prefix / "bin" / "murn_shell"
