"""The figures of bench/first-screen (see there); run by it inside scripts/headless.

argv: the floor program built from hello.c, then one or more interface folders.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = int(os.environ.get("RUNS", "8"))

# (label, pattern) in page order; the floor prints "@<ms> [H] <name>" marks and, through the
# page's console, "MURNTS <name> t=<ms>".
STEPS = [
    ("load committed", re.compile(r"@([0-9.]+) \[H\] load committed")),
    ("document start", re.compile(r"MURNTS js docstart t=([0-9.]+)")),
    # Only in a build marked at the start and the end of its entry script's own code.
    ("script parsed", re.compile(r"MURNTS js script begins t=([0-9.]+)")),
    ("script evaluated", re.compile(r"MURNTS js script evaluated t=([0-9.]+)")),
    ("DOMContentLoaded", re.compile(r"MURNTS js DOMContentLoaded t=([0-9.]+)")),
    ("React's first commit", re.compile(r"MURNTS js root mutated t=([0-9.]+)")),
    ("first screen", re.compile(r"MURNTS js screen .*? t=([0-9.]+)")),
    ("frame after it", re.compile(r"MURNTS js raf after screen t=([0-9.]+)")),
]
SCREEN = re.compile(r"MURNTS js screen (.*?) t=")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def first_files(dist):
    """Sizes of the scripts and styles index.html names, and of every script in the folder."""
    with open(os.path.join(dist, "index.html"), encoding="utf-8") as f:
        html = f.read()
    named = re.findall(r'<(?:script|link)\b[^>]*?(?:src|href)="/?([^"]+\.(?:js|css))"', html)
    first = {"js": 0, "css": 0}
    for name in named:
        first[name.rsplit(".", 1)[1]] += os.path.getsize(os.path.join(dist, name))
    every = 0
    for folder, _, files in os.walk(dist):
        every += sum(os.path.getsize(os.path.join(folder, n)) for n in files if n.endswith(".js"))
    return first, every, len(named)


def launch(program, dist, data):
    """One launch: ms of each step (launch-relative) and the first screen's class, or None."""
    env = dict(os.environ, H_DIST=dist, H_DATA=data, H_EARLY_CONTEXT="1", H_PRESPAWN="own")
    with tempfile.TemporaryFile() as out:
        start = time.time() * 1000
        child = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        text = ""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.02)
            out.seek(0)
            text = out.read().decode(errors="replace")
            if "js raf after screen" in text:
                break
        child.kill()
        child.wait()
        out.seek(0)
        text = out.read().decode(errors="replace")
    at = []
    for _, pattern in STEPS:
        found = pattern.search(text)
        at.append(float(found.group(1)) - start if found else None)
    screen = SCREEN.search(text)
    return at, screen.group(1) if screen else None


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def report(dist, runs):
    first, every, named = first_files(dist)
    screens = sorted({s for _, s in runs if s})
    print(dist)
    print(f"  index.html loads {named} files first: {first['js'] / 1000:.1f} kB of script, "
          f"{first['css'] / 1000:.1f} kB of style ({every / 1000:.1f} kB of script in all)")
    print(f"  first screen: {', '.join(screens) or 'never seen'}; "
          f"{sum(1 for at, _ in runs if at[-1] is not None)} of {len(runs)} launches reached its frame")
    # Each step is the median of its own length (from the step before it in the same launch) over
    # the launches, so the steps do not add up exactly to the whole.
    for i, (label, _) in enumerate(STEPS):
        if i == 0:
            at = median(r[0][0] for r in runs)
            print(f"    {label:<22} {'n/a' if at is None else f'{at:.0f} ms after launch'}")
            continue
        took = []
        for at, _ in runs:
            before = [t for t in at[:i] if t is not None]
            if at[i] is not None and before:
                took.append(at[i] - before[-1])
        if took:
            print(f"    {label:<22} +{median(took):.0f} ms")
    steps = [r[0] for r in runs if r[0][0] is not None and r[0][-1] is not None]
    if steps:
        whole = median(s[-1] - s[0] for s in steps)
        print(f"  commit to the frame after the first screen: {whole:.0f} ms (median of {len(steps)})")


def main():
    program, *dists = sys.argv[1:]
    dists = [os.path.abspath(d) for d in dists]
    print(f"load average at start: {load_average()}")
    runs = {d: [] for d in dists}
    with tempfile.TemporaryDirectory() as data:
        for dist in dists:
            launch(program, dist, data)
        for _ in range(RUNS):
            for dist in dists:
                runs[dist].append(launch(program, dist, data))
    for dist in dists:
        report(dist, runs[dist])
    print(f"load average at end: {load_average()}")


if __name__ == "__main__":
    main()
