"""The main window of the real shell: the page's size and the window's icon."""

import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import SHELL_BIN, Log, service_pid, wait_gone
from webdriver import Driver

PAGE_SIZE = "return [window.innerWidth, window.innerHeight]"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]


@pytest.fixture
def window(data_home, needs_service):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = str(data_home)
    log = Log(data_home)
    driver = Driver(SHELL_BIN, ["--automation"], env)
    driver.log = log
    try:
        log.wait_for("The main window's page has loaded", timeout=30)
        yield driver
    finally:
        driver.quit()
        pid = service_pid(log.text())
        if pid:
            assert wait_gone(pid, timeout=15), "closing the window left the service running"


def test_the_page_gets_the_configured_size_and_never_less(window):
    assert window.execute(PAGE_SIZE) == [1200, 800]
    # Asked for less than the least size, the window keeps the page at its least.
    window.s("POST", "/window/rect", {"width": 400, "height": 300})
    assert window.execute(PAGE_SIZE) == [900, 600]
    window.s("POST", "/window/rect", {"width": 1000, "height": 900})
    width, height = window.execute(PAGE_SIZE)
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
