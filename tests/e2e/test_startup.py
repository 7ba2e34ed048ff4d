"""The real shell with the real service: start-up log lines, shutdown on a signal, no token in the log."""

import re
import signal

import pytest

from conftest import process_running, service_pid, wait_gone

IN_ORDER = [
    "=== MURN session started ",
    'App data directory: "',
    "Daemon token generated (64 chars)",
    "Daemon spawned (PID ",
    "Daemon reported port ",
    "Daemon is ready",
    "The main window accepts only: murn://app",
]


def token_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        for item in f.read().split(b"\0"):
            if item.startswith(b"MURN_DAEMON_TOKEN="):
                return item.split(b"=", 1)[1].decode()
    return None


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_startup_lines_in_order_and_signal_stops_the_service(launch, needs_service, sig):
    shell = launch()
    text = shell.log.wait_for("The main window's page has loaded", proc=shell.proc)
    positions = [text.find(line) for line in IN_ORDER]
    assert all(p >= 0 for p in positions), text
    assert positions == sorted(positions), text
    assert re.search(r'App data directory: "/[^"]+/com\.quorvane\.murn"', text)
    assert re.search(r"Daemon reported port \d+ \(pid \d+, started \S+\)", text)

    pid = service_pid(text)
    assert pid and process_running(pid)
    token = token_of(pid)
    assert token and re.fullmatch(r"[0-9a-f]{64}", token)

    assert shell.stop(sig) == 0
    assert wait_gone(pid), "the service outlived the shell"
    text = shell.log.text()
    assert "App exiting — killing daemon" in text
    assert text.count("App exiting — killing daemon") == 1
    assert token not in text
    assert token not in shell.stdout()


def test_token_is_new_at_every_launch(launch, needs_service):
    tokens = []
    for _ in range(2):
        shell = launch()
        text = shell.log.wait_for("The main window's page has loaded", proc=shell.proc)
        tokens.append(token_of(service_pid(text)))
        assert shell.stop() == 0
    assert tokens[0] != tokens[1]
