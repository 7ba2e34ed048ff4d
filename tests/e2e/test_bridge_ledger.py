"""The Bridge over a ledger of 100,000 lines in the real shell: it opens and shows its money card,
and the window keeps answering the driver while the answer crosses. Prints how long the answer
took and how long from the answer to the painted screen (figures, not judged; bench/bridge-ledger
runs this to print them).

Runs inside scripts/headless, as the panels walk-through does.
"""

import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from webdriver_client import KEYS  # noqa: E402
from test_interface_walkthrough import (  # noqa: E402,F401
    data_home, fresh_founder, missing_reason, press_on, provider, shell_pids, wait_for_shell_to_end,
)
from test_panels_walkthrough import launch, set_up, write_fixture  # noqa: E402

pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")

LINES = 100_000
MARKS = """
const at = (name) => { const m = performance.getEntriesByName(name); return m.length ? m[m.length - 1].startTime : null; };
return [at('murn-bridge-asked'), at('murn-bridge-answer'), at('murn-bridge-painted')];
"""


def slowest_reply(session, stop):
    """The longest the page took to answer a trivial script while `stop` is not set."""
    worst = 0.0
    while not stop.is_set():
        started = time.monotonic()
        session.execute("return 1", timeout=120)
        worst = max(worst, time.monotonic() - started)
        time.sleep(0.05)
    return worst


def test_bridge_opens_over_a_ledger_of_100000_lines(provider, data_home):
    fresh_founder(data_home)
    write_fixture(data_home, LINES)
    before = set(shell_pids())
    driver, session = launch("light", provider, data_home)
    try:
        set_up(session)
        session.execute("performance.clearMarks()")
        press_on(session, '[data-rail-item="Bridge"]', KEYS["ENTER"])
        stop = threading.Event()
        worst = []
        poller = threading.Thread(target=lambda: worst.append(slowest_reply(session, stop)))
        poller.start()
        try:
            counting = session.find('[data-card="money"] [data-money-counting]', timeout=120)
            session.wait_for("return performance.getEntriesByName('murn-bridge-painted').length > 0", timeout=30)
        finally:
            stop.set()
            poller.join(timeout=150)
        text = counting.text()
        assert f"{LINES} AI answers counted." in text
        assert f"{LINES // 40} without a known price" in text
        assert session.execute("return document.querySelectorAll('[data-money-figure] strong').length") == 3
        asked, answered, painted = session.execute(MARKS)
        print(f"\nBridge, {LINES:,} ledger lines: answer → painted {painted - answered:.0f} ms; "
              f"asked → answer {answered - asked:.0f} ms; slowest driver reply while opening "
              f"{(worst[0] if worst else float('nan')) * 1000:.0f} ms")
    finally:
        session.close()
        ours = [p for p in shell_pids() if p not in before]
        driver.stop()
        wait_for_shell_to_end(ours)
