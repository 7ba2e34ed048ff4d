"""The folder chooser as a founder uses it in the real window: Ctrl+O, then a typed path (Ctrl+L, the
folder's path, Return), and the folder opens as a project. The keys are real key presses (xdotool), and a
whole-screen capture of the open dialog goes to MURN_E2E_SHOTS (build/e2e-screenshots) as
chooser-*.png. Runs inside scripts/headless (display, session bus, throw-away keyring)."""

import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_conversation_walkthrough import SHOTS, App, fake, missing_reason, world  # noqa: E402,F401

SYSTEM_PYTHON = "/usr/bin/python3"


def chooser_missing():
    if missing_reason() is not None:
        return missing_reason()
    if not shutil.which("xdotool"):
        return "xdotool is not installed (scripts/setup installs it): real key presses need it"
    if subprocess.run([SYSTEM_PYTHON, "-c", "import gi; gi.require_version('Gdk', '3.0')"],
                      capture_output=True, timeout=20).returncode != 0:
        return "the system python3 has no gi (python3-gi) for the screen capture"
    return None


pytestmark = pytest.mark.skipif(chooser_missing() is not None, reason=chooser_missing() or "")

# The whole screen, as the X server holds it, into a PNG.
CAPTURE = """
import sys
import gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
root = Gdk.get_default_root_window()
pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
pixbuf.savev(sys.argv[1], 'png', [], [])
"""


def xdo(*args, timeout=15):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout).stdout.split()


def shell_windows():
    """The shell's visible top-level windows (all GTK windows of one program share its class)."""
    return xdo("search", "--onlyvisible", "--class", "murn_shell")


def wait_new_window(before, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        new = [w for w in shell_windows() if w not in before]
        if new:
            return new[-1]
        time.sleep(0.2)
    raise AssertionError(f"no new window showed within {timeout} s")


def wait_gone(window, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if window not in shell_windows():
            return
        time.sleep(0.2)
    raise AssertionError(f"window {window} still shows after {timeout} s")


def focus(window):
    # No window manager runs on the virtual display: give the keyboard to the window that maps, as one does.
    xdo("windowfocus", "--sync", window)


def capture(name):
    SHOTS.mkdir(parents=True, exist_ok=True)
    path = SHOTS / f"chooser-{name}.png"
    subprocess.run([SYSTEM_PYTHON, "-c", CAPTURE, str(path)], check=True, timeout=30)
    return path


@pytest.mark.parametrize("scheme", ["dark", "light"])
def test_typed_path_in_the_folder_chooser_opens_the_project(world, tmp_path, scheme):
    home = tmp_path / "home"
    for name in ("Documents", "Pictures", "sites"):
        (home / name).mkdir(parents=True)
    chosen = tmp_path / "chosen-site"
    chosen.mkdir()
    (chosen / "index.html").write_text("<!doctype html><title>Chosen</title><p>chosen</p>\n")

    app = App(dict(world["env"], HOME=str(home)), scheme)
    dialog = None
    try:
        app.s.find("[data-rail]", timeout=60)
        windows = shell_windows()
        assert windows, "the shell's window is not on the screen"
        focus(windows[0])
        xdo("key", "--clearmodifiers", "ctrl+o")
        dialog = wait_new_window(windows)
        focus(dialog)
        time.sleep(0.8)  # the dialog lists its folder
        capture(f"home-{scheme}")

        xdo("key", "--clearmodifiers", "ctrl+l")
        time.sleep(0.3)
        xdo("type", "--delay", "20", str(chosen))
        time.sleep(0.5)  # the location box completes what it can
        capture(f"typed-{scheme}")
        xdo("key", "Return")
        wait_gone(dialog)
        dialog = None

        app.s.wait_for("const b = document.querySelector('[data-breadcrumb]');"
                       " return !!b && b.textContent.startsWith('chosen-site')", timeout=30)
        listed = app.s.execute("return [...document.querySelectorAll('[data-folder]')].map((f) => f.textContent)")
        assert any("chosen-site" in text for text in listed), listed
        app.s.find("[data-conversation] [data-composer-input]", timeout=30)
    finally:
        if dialog is not None and dialog in shell_windows():
            focus(dialog)
            xdo("key", "Escape")
        app.close()
