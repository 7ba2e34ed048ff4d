"""Kills at every step of a build, of the put-back when the project opens, of the keeping aside of
bytes that could not go back, and of the adoption of a committed build's receipt, each with a stray
".murn/build.lock" in the project (none, a folder, a named pipe, a link to /dev/null): nothing of the
founder's is lost, nothing is left behind, the history stays whole (git fsck --strict), every receipt
verifies and is in the history, and the next build succeeds.

The suite runs each step once, the stray entries taken in turn; MURN_KILL_TABLE=all runs every step
with every entry. With MURN_KILL_TABLE_OUT set, each case adds one JSON line there.
Runs inside scripts/headless, through murn_probe with the real service and the fake provider.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_build_kill import (COMMITTED, KILLED, PUT_BACK, fresh, git, put_back, receipts_in, run_build,  # noqa: E402
                             state_folder, verified)
from test_build_probe import PROBE, answer, missing_reason, snapshot, world  # noqa: E402,F401

pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")

BUILD_STEPS = ["registry", "put_back", "plan_guard", "plan_keys", "read_inputs", "baseline", "generate", "answer",
               "key_scan", "snapshot", "ai_watch", "anchor", "restore_point", "page_before", "save_restore_point",
               "write", "rename", "page_after", "gitignore", "tests", "design", "commit", "receipt", "receipt_commit"]
# Kills of the opening's put-back, after a build killed where each has something to do.
PUT_BACK_STEPS = {"put_back_file": "page_after", "rename": "page_after", "keep_aside": "page_after",
                  "adopt": "receipt_commit"}
PLANTS = ["none", "folder", "fifo", "link"]
# The killed build's change stays only once its own commit is made.
COMMITTED_AT = {"receipt", "receipt_commit"}
WRITTEN_AT = {"page_after", "gitignore", "tests", "design", "commit"}

CASES = [("build", step) for step in BUILD_STEPS] + [("put-back", step) for step in PUT_BACK_STEPS]
if os.environ.get("MURN_KILL_TABLE") == "all":
    TABLE = [(plant, phase, step) for phase, step in CASES for plant in PLANTS]
else:
    TABLE = [(PLANTS[i % len(PLANTS)], phase, step) for i, (phase, step) in enumerate(CASES)]

OLD = {"index.html": "<p>old</p>\n", "css/site.css": "p {}\n", "app.js": "let a = 0;\n"}
NEW = (("index.html", "<p>new</p>"), ("css/site.css", "p { color: red }"), ("js/new.js", "go()"))


def plant_lock(site, plant):
    lock = site / ".murn" / "build.lock"
    if plant == "folder":
        lock.mkdir()
    elif plant == "fifo":
        os.mkfifo(lock)
    elif plant == "link":
        lock.symlink_to("/dev/null")


def leftovers(world, site):
    """Whatever a cut-short write, put-back or keeping could leave behind."""
    left = [str(p.relative_to(site)) for p in site.rglob(".*.murn-*") if ".git" not in p.parts]
    kept = site / ".murn" / "not-put-back"
    if kept.is_dir():
        left += [f".murn/not-put-back/{p.name}" for p in kept.iterdir() if p.name.startswith(".partial-")]
    state = state_folder(world)
    if state.is_dir():
        left += [f"state/{p.name}" for p in state.iterdir() if p.name.startswith("restore-point")]
    return left


@pytest.mark.parametrize("plant, phase, step", TABLE, ids=[f"{p}-{ph}-{s}" for p, ph, s in TABLE])
def test_a_kill_anywhere_loses_nothing_and_the_next_build_succeeds(world, plant, phase, step):
    site = fresh(world, dict(OLD), modify=["index.html", "css/site.css", "app.js"], create=["js/new.js"])
    # A first build starts the history and the chain of receipts.
    world["fake"].script([answer(("app.js", "let a = 1;"))])
    code, _, log = run_build(world)
    assert code == 0, log
    plant_lock(site, plant)
    before = snapshot(site)

    build_kill = step if phase == "build" else PUT_BACK_STEPS[step]
    world["fake"].script([answer(*NEW)])
    code, _, log = run_build(world, "--thread-id", "thread-k", kill_at=build_kill)
    assert code == KILLED, log
    if step == "keep_aside":
        # A second name on disk: this file cannot go back, so its earlier bytes are kept aside.
        os.link(site / "index.html", site / "index-again.html")

    told = []
    if phase == "put-back":
        code, out, log = put_back(world, kill_at=step)
        assert code == KILLED, log
    code, out, log = put_back(world)
    assert code == 0, log
    if json.loads(out):
        told.append(json.loads(out))
    code, out, log = put_back(world)
    assert code == 0 and json.loads(out) is None, (out, log)

    committed = build_kill in COMMITTED_AT
    if committed:
        assert told and told[0]["sentence"] == COMMITTED and not told[0]["build_again"], told
    elif build_kill in WRITTEN_AT and step != "keep_aside":
        assert told and told[0]["sentence"] == PUT_BACK and told[0]["thread_id"] == "thread-k", told
    elif step == "keep_aside":
        assert told and ".murn/not-put-back/" in told[0]["sentence"], told
    else:
        assert not told, told

    # The founder's files are as before the killed build, or hold its change with its commit.
    now = snapshot(site)
    if committed:
        assert now["index.html"] == b"<p>new</p>\n" and now["js/new.js"] == b"go()\n", now
    elif step == "keep_aside":
        assert now["index.html"] == b"<p>new</p>\n"
        kept = [p for p in (site / ".murn" / "not-put-back").iterdir()]
        assert len(kept) == 1 and (kept[0] / "index.html").read_bytes() == b"<p>old</p>\n", kept
        assert {k: v for k, v in now.items() if k not in ("index.html", "index-again.html")} == \
            {k: v for k, v in before.items() if k != "index.html"}
        os.unlink(site / "index-again.html")
    else:
        assert now == before
    assert leftovers(world, site) == []

    # The next build runs, whatever the project holds.
    world["fake"].script([answer(("app.js", "let a = 9;"))])
    code, out, log = run_build(world)
    assert code == 0, log
    assert json.loads(out)["files_written"] == ["app.js"]

    fsck = subprocess.run(["git", "-C", str(site), "fsck", "--strict"], capture_output=True, text=True)
    assert fsck.returncode == 0, fsck.stdout + fsck.stderr
    receipts = receipts_in(site)
    builds = git(site, "log", "--format=%s").splitlines()
    # A build killed before it wrote its receipt has none; every other build's is in the history.
    unrecorded = 1 if build_kill == "receipt" else 0
    assert len(receipts) == sum(1 for s in builds if s.startswith("executor: ")) - unrecorded, (receipts.keys(), builds)
    assert git(site, "status", "--porcelain", "--", ".murn/receipts") == ""
    good = [name for name in receipts if verified(world, site, name)]
    assert len(good) == len(receipts)

    if out_file := os.environ.get("MURN_KILL_TABLE_OUT"):
        with open(out_file, "a") as f:
            f.write(json.dumps({"plant": plant, "phase": phase, "step": step, "build_killed_at": build_kill,
                                "told": told[0]["sentence"] if told else None, "founder_files": (
                                    "with its commit" if committed else
                                    "kept aside" if step == "keep_aside" else "as before"),
                                "leftovers": 0, "fsck": "clean", "receipts": f"{len(good)}/{len(receipts)}",
                                "next_build": "written"}) + "\n")
