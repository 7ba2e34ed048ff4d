"""The main window of the real shell: the page's size, the window's icon and the modes of what the
page's web processes write."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import driven_shell

PAGE_SIZE = "return [window.innerWidth, window.innerHeight]"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]


def app_data(home):
    return home / "com.quorvane.murn"


@pytest.fixture
def window(data_home, needs_service):
    with driven_shell(data_home) as driver:
        yield driver


def resized(window, rect):
    """The page's size once a new window size has reached it and holds (the page is laid out again a
    moment after the window answers), or as it stands after 10 s."""
    before = window.execute(PAGE_SIZE)
    window.s("POST", "/window/rect", rect)
    deadline = time.monotonic() + 10
    size, last = window.execute(PAGE_SIZE), before
    while (size == before or size != last) and time.monotonic() < deadline:
        time.sleep(0.1)
        size, last = window.execute(PAGE_SIZE), size
    return size


def test_the_page_gets_the_configured_size_and_never_less(window):
    assert window.execute(PAGE_SIZE) == [1200, 800]
    # Asked for less than the least size, the window keeps the page at its least.
    assert resized(window, {"width": 400, "height": 300}) == [900, 600]
    width, height = resized(window, {"width": 1000, "height": 900})
    assert width == 1000 and 600 < height < 900


def window_icons():
    # The icon is drawn off the main thread, so it may arrive a moment after the window.
    deadline = time.monotonic() + 15
    while True:
        out = subprocess.run(["xprop", "-name", "MURN", "-len", "2000000", "_NET_WM_ICON"],
                             capture_output=True, text=True, timeout=10)
        sizes = [(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", out.stdout)]
        if sizes or time.monotonic() > deadline:
            return sizes
        time.sleep(0.2)


@pytest.mark.skipif(shutil.which("xprop") is None, reason="xprop (x11-utils) is not installed")
def test_the_window_has_the_product_icon(window):
    assert window_icons() == [(s, s) for s in ICON_SIZES]


def loose_entries(root):
    """Every file and folder under root that group or others may use, with its mode."""
    loose = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            mode = os.lstat(path).st_mode & 0o777
            if mode & 0o077:
                loose.append(f"{mode:o} {os.path.relpath(path, root)}")
    return sorted(loose)


def test_what_the_page_stores_is_owner_only(data_home, launch, needs_service):
    data = app_data(data_home)
    shutil.rmtree(data / "webview", ignore_errors=True)
    # What an earlier version left open is closed at start.
    (data / "webview" / "localstorage").mkdir(parents=True)
    os.chmod(data / "webview", 0o755)
    (data / "webview" / "localstorage" / "old.localstorage").write_text("x")
    os.chmod(data / "webview" / "localstorage" / "old.localstorage", 0o644)
    # A plain launch: the window joins the web process started while the service starts.
    shell = launch()
    shell.log.wait_for("The main window's page has loaded", timeout=30, proc=shell.proc)
    deadline = time.monotonic() + 10
    while not (data / "webview" / "cache").exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert shell.stop(signal.SIGTERM) == 0
    assert (data / "webview" / "cache").is_dir()
    assert loose_entries(data) == []

    # Driven by WebDriver, the window's view starts its own web process; the page stores something.
    shutil.rmtree(data / "webview")
    with driven_shell(data_home) as driver:
        driver.execute("localStorage.setItem('murn-e2e', 'x'.repeat(4096)); return true;")
        deadline = time.monotonic() + 15
        stored = data / "webview" / "localstorage"
        while not (stored.is_dir() and any(stored.iterdir())) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert stored.is_dir() and any(stored.iterdir()), "the page's local storage never reached the disk"
    assert loose_entries(data) == []
