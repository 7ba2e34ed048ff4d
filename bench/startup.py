"""The figures of bench/startup (see there); run by it inside scripts/headless.

argv: floor program, murn_shell, optionally a second murn_shell to compare with.
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = int(os.environ.get("RUNS", "12"))
FIRST_RUNS = int(os.environ.get("FIRST_RUNS", "5"))
DETAIL = os.environ.get("DETAIL") == "1"
# The floor runs again after every FLOOR_EVERY rounds of later launches, FLOOR_RUNS launches a run.
FLOOR_EVERY = int(os.environ.get("FLOOR_EVERY", "4"))
FLOOR_RUNS = os.environ.get("FLOOR_RUNS", "4")

# Lines watched in the log, in start-up order; the last three are the figures.
LINES = [
    ("first line", "=== MURN session started"),
    ("spawned", "[MURN Shell] Daemon spawned"),
    ("service first line", "[MURN Daemon] Starting"),
    ("port", "[MURN Shell] Daemon reported port"),
    ("listening", "[MURN Daemon] Listening"),
    ("ready", "[MURN Shell] Daemon is ready"),
    ("loaded", "[MURN Shell] The main window's page has loaded"),
    ("painted", "[MURN Shell] The first screen has painted"),
]


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def floor(program):
    if not os.path.isfile(program):
        print(f"floor: no floor program at {program}; figures are absolute only")
        return None
    done = subprocess.run(["bash", program], capture_output=True, text=True,
                          env=dict(os.environ, N=FLOOR_RUNS))
    found = re.search(r"floor main (\d+) ms, floor painted (\d+) ms, python (\d+) ms", done.stdout)
    if not found:
        print("floor: no figures:", done.stdout.strip(), done.stderr.strip()[-400:])
        return None
    print(done.stdout.strip())
    return dict(zip(("main", "painted", "python"), map(int, found.groups())))


def launch(exe, data):
    """One launch with XDG_DATA_HOME=data: ms from launch to each watched line (None when not seen).
    The log is read only where it grew, by this one process, so watching costs the launch next to nothing."""
    log = os.path.join(data, "com.quorvane.murn", "logs", "murn.log")
    try:
        offset = os.path.getsize(log)
    except OSError:
        offset = 0
    env = dict(os.environ, XDG_DATA_HOME=data)
    start = time.monotonic()
    child = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    seen = [None] * len(LINES)
    text = b""
    while time.monotonic() - start < 20 and seen[-1] is None and child.poll() is None:
        try:
            with open(log, "rb") as handle:
                handle.seek(offset + len(text))
                text += handle.read()
        except OSError:
            pass
        now = time.monotonic()
        for i, (_, line) in enumerate(LINES):
            if seen[i] is None and line.encode() in text:
                seen[i] = round((now - start) * 1000)
        time.sleep(0.001)
    child.send_signal(signal.SIGTERM)
    child.wait()
    return seen


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return "n/a"
    return f"{median(values):.0f} ms ({values[0]}–{values[-1]} ms, {len(values)} runs)"


def above(value, base):
    return "n/a" if value is None or base is None else f"{value - base:+.0f} ms"


def report(name, runs, base, targets):
    ready = [r[-3] for r in runs]
    loaded = [r[-2] for r in runs]
    painted = [r[-1] for r in runs]
    print(f"  {name}:")
    print(f"    launch to \"Daemon is ready\":      {spread(ready)}")
    print(f"    launch to page loaded:            {spread(loaded)}")
    print(f"    launch to first screen painted:   {spread(painted)}")
    if base:
        print(f"    ready above floor main + python:  {above(median(ready), base['main'] + base['python'])}"
              f" (target ≤ {targets[0]} ms)")
        print(f"    painted above floor painted:      {above(median(painted), base['painted'])}"
              f" (target ≤ {targets[1]} ms)")
    if DETAIL:
        previous = None
        for i, (label, _) in enumerate(LINES):
            at = median(r[i] for r in runs)
            step = "" if at is None or previous is None else f" (+{at - previous:.0f})"
            print(f"      {label:<20} {'n/a' if at is None else f'{at:.0f} ms'}{step}")
            if at is not None:
                previous = at


def middle_floor(floors):
    """The floor to compare with: of each figure, the middle of the floor runs made (the machine's
    load moves while Murn launches, so the floor runs before, among and after them)."""
    floors = [f for f in floors if f]
    if not floors:
        return None
    base = {key: statistics.median(f[key] for f in floors) for key in ("main", "painted", "python")}
    if len(floors) > 1:
        print(f"floor compared with: main {base['main']:.0f} ms, painted {base['painted']:.0f} ms, "
              f"python {base['python']:.0f} ms (the middle of {len(floors)} floor runs)")
    return base


def main():
    floor_program, *exes = sys.argv[1:]
    print(f"load average at start: {load_average()}")
    floors = [floor(floor_program)]
    data_root = os.environ["XDG_DATA_HOME"]
    later = {exe: [] for exe in exes}
    first = {exe: [] for exe in exes}
    # One data folder for the later launches of every executable (they share the keyring's signing
    # key, so they share its install record too); one unmeasured launch each makes the key and fills
    # the caches.
    home = tempfile.mkdtemp(prefix="later-", dir=data_root)
    for exe in exes:
        launch(exe, home)
    for run in range(RUNS):
        for exe in exes:
            later[exe].append(launch(exe, home))
        if floors[0] and (run + 1) % FLOOR_EVERY == 0:
            floors.append(floor(floor_program))
    for run in range(FIRST_RUNS):
        for exe in exes:
            subprocess.run(["secret-tool", "clear", "service", "murn-moonrake-signing-key", "account", "murn"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            fresh = tempfile.mkdtemp(prefix="first-", dir=data_root)
            first[exe].append(launch(exe, fresh))
            shutil.rmtree(fresh, ignore_errors=True)
    if floors[0]:
        floors.append(floor(floor_program))
    base = middle_floor(floors)
    for exe in exes:
        print(exe)
        report("later launches (one data folder)", later[exe], base, (100, 150))
        report("first launches (fresh data folder, empty byte-code cache, no signing key)", first[exe], base,
               (250, 300))
    print(f"load average at end: {load_average()}")


if __name__ == "__main__":
    main()
