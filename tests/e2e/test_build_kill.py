"""Builds killed with SIGKILL partway through, through murn_probe with the real background service and
the fake provider: the next build puts the founder's files back and says so, and no receipt chain
points at a receipt the history does not hold.

The test build of murn_probe kills itself at the step MURN_TEST_KILL_AT_STEP names. Runs inside
scripts/headless: the provider key and the signing key live in its throw-away keyring.
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_build_probe import PROBE, TOKEN, answer, fresh_site, missing_reason, snapshot, world  # noqa: E402,F401

pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")

PUT_BACK = "The last build was interrupted before it finished, so I put back every file it had changed."
DAMAGED = ("The last build was interrupted before it finished, and I couldn't tell what your files held before it, "
           "so I left them as they are.")
KEY_IN_ANSWER = 'const key = "AKIAIOSFODNN7EXAMPLF";'


def run_build(world, *extra, kill_at=None, pages=False):
    env = dict(world["env"], MURN_PROBE_SERVICE=f"{world['service'].port}:{TOKEN}")
    if kill_at:
        env["MURN_TEST_KILL_AT_STEP"] = kill_at
    args = [str(PROBE), "build", str(world["site"]), "plan-1", "--model", "gpt-5.5", *extra]
    if not pages:
        args.append("--no-pages")
    out = subprocess.run(args, env=env, capture_output=True, timeout=120)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def git(site, *args):
    return subprocess.run(["git", "-C", str(site), *args], capture_output=True, text=True, check=False).stdout


@pytest.mark.parametrize("kill_at, pages", [
    pytest.param("page_after", False, id="after-the-write"),
    pytest.param("page_after", True, id="before-the-second-page-pass"),
    pytest.param("gitignore", True, id="after-the-verdict"),
    pytest.param("commit", False, id="before-the-commit"),
])
def test_a_build_killed_after_its_write_is_put_back_by_the_next(world, kill_at, pages):
    site = fresh_site(world, {"index.html": "<p>old</p>\n", "css/site.css": "p {}\n", "app.js": "let a = 1;\n"},
                      modify=["index.html", "css/site.css", "app.js"], create=["js/new.js"])
    before = snapshot(site)
    world["fake"].script([answer(("index.html", "<p>new</p>"), ("css/site.css", "p { color: red }"),
                                 ("js/new.js", "go()"))])
    code, _, log = run_build(world, kill_at=kill_at, pages=pages)
    assert code == -signal.SIGKILL, log
    assert "Wrote 3 files" in log
    assert (site / "index.html").read_text() == "<p>new</p>\n"
    assert (site / ".murn" / "restore-point" / "manifest.json").is_file()

    # The next build puts them back before anything else, then stops at a key in its answer.
    world["fake"].script([answer(("app.js", KEY_IN_ANSWER))])
    code, out, log = run_build(world)
    assert code == 1, log
    result = json.loads(out)
    assert "The last build was interrupted; put back 3 of 3 file(s), 0 changed since" in log
    assert "outcome=velmor_stop" in log
    # The put-back is said on its own, beside the build's own sentence.
    assert result["put_back"] == PUT_BACK, result
    assert PUT_BACK not in result["failed"], result
    assert snapshot(site) == before
    assert not (site / ".murn" / "restore-point").exists()


def test_a_build_killed_after_its_commit_keeps_its_change(world):
    site = fresh_site(world, {"index.html": "<p>old</p>\n", "app.js": "let a = 1;\n"}, modify=["index.html", "app.js"])
    world["fake"].script([answer(("index.html", "<p>new</p>"))])
    code, _, log = run_build(world, kill_at="receipt")
    assert code == -signal.SIGKILL, log
    world["fake"].script([answer(("app.js", KEY_IN_ANSWER))])
    code, out, log = run_build(world)
    assert code == 1 and isinstance(json.loads(out), str) and PUT_BACK not in json.loads(out), log
    assert (site / "index.html").read_text() == "<p>new</p>\n"
    assert git(site, "status", "--porcelain", "--", "index.html") == ""


def receipts_in(folder):
    return {p.name: p.read_bytes() for p in (folder / ".murn" / "receipts").glob("*.json")}


def test_a_receipt_killed_before_its_commit_is_committed_by_the_next_build_and_chained_to(world):
    site = fresh_site(world, {"index.html": "<p>0</p>\n"}, modify=["index.html"])
    for n, kill_at in ((1, None), (2, "receipt_commit"), (3, None)):
        world["fake"].script([answer(("index.html", f"<p>{n}</p>"))])
        code, out, log = run_build(world, kill_at=kill_at)
        if kill_at:
            assert code == -signal.SIGKILL, log
            assert "Signed receipt" in log
        else:
            assert code == 0, log
    assert "Committed the receipt an earlier build left uncommitted" in log
    folder = receipts_in(site)
    assert len(folder) == 3
    assert git(site, "status", "--porcelain", "--", ".murn/receipts") == ""
    with tempfile.TemporaryDirectory(prefix="murn-clone-") as tmp:
        clone = Path(tmp) / "clone"
        subprocess.run(["git", "clone", "-q", str(site), str(clone)], check=True, capture_output=True)
        # The folder and the history hold the same receipts, each chained to the one named before it.
        assert receipts_in(clone) == folder
    names = sorted(folder)
    chained = [json.loads(folder[name])["prev_receipt_hash"] for name in names]
    assert chained == [None] + [hashlib.sha256(folder[name]).hexdigest() for name in names[:-1]]
    assert git(site, "log", "--format=%s", "-1") == f"receipt: .murn/receipts/{names[-1]}\n"
