"""Builds killed with SIGKILL partway through, through murn_probe with the real background service and
the fake provider: the next build or opening puts the founder's files back and says so on the build's
own thread, nothing in the project folder can block or unlock a build, and no receipt chain points at
a receipt the history does not hold.

The test build of murn_probe kills itself at the step MURN_TEST_KILL_AT_STEP names. Runs inside
scripts/headless: the provider key and the signing key live in its throw-away keyring.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_build_probe import PROBE, TOKEN, answer, fresh_site, missing_reason, snapshot, world  # noqa: E402,F401

pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")

KILLED = -9
PUT_BACK = "The last build was interrupted before it finished, so I put back every file it had changed."
DAMAGED = ("The last build was interrupted before it finished, and I couldn't tell what your files held before it, "
           "so I left them as they are.")
COMMITTED = ("The last build saved its change to your project's history before MURN closed, so the change stays in "
             "your files.")
KEY_IN_ANSWER = 'const key = "AKIAIOSFODNN7EXAMPLF";'


def state_folder(world):
    """Where this installation keeps the project's lock and restore point."""
    key = hashlib.sha256(os.path.realpath(world["site"]).encode()).hexdigest()[:32]
    return world["app_data"] / "builds" / key


def saved_point(world):
    return state_folder(world) / "restore-point"


def fresh(world, files, **plan):
    shutil.rmtree(state_folder(world), ignore_errors=True)
    return fresh_site(world, files, **plan)


def note(sentence, thread=None, build_again=True):
    return {"sentence": sentence, "thread_id": thread, "blueprint_id": "plan-1", "build_again": build_again}


def run_build(world, *extra, kill_at=None, pages=False):
    env = dict(world["env"], MURN_PROBE_SERVICE=f"{world['service'].port}:{TOKEN}")
    if kill_at:
        env["MURN_TEST_KILL_AT_STEP"] = kill_at
    args = [str(PROBE), "build", str(world["site"]), "plan-1", "--model", "gpt-5.5", *extra]
    if not pages:
        args.append("--no-pages")
    out = subprocess.run(args, env=env, capture_output=True, timeout=120)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def put_back(world, kill_at=None):
    env = dict(world["env"], MURN_PROBE_SERVICE=f"{world['service'].port}:{TOKEN}")
    if kill_at:
        env["MURN_TEST_KILL_AT_STEP"] = kill_at
    out = subprocess.run([str(PROBE), "put-back", str(world["site"])], env=env, capture_output=True, timeout=60)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def git(site, *args):
    return subprocess.run(["git", "-C", str(site), *args], capture_output=True, text=True, check=False).stdout


def receipts_in(folder):
    return {p.name: p.read_bytes() for p in (folder / ".murn" / "receipts").glob("*.json")}


def verified(world, site, receipt_name):
    out = subprocess.run([str(PROBE), "verify-receipt", str(site), receipt_name[:-len(".json")]], capture_output=True,
                         text=True, env=world["env"], timeout=60)
    return json.loads(out.stdout)["outcome"] == "verified"


@pytest.mark.parametrize("kill_at, pages", [
    pytest.param("page_after", False, id="after-the-write"),
    pytest.param("page_after", True, id="before-the-second-page-pass"),
    pytest.param("gitignore", True, id="after-the-verdict"),
    pytest.param("commit", False, id="before-the-commit"),
])
def test_a_build_killed_after_its_write_is_put_back_by_the_next(world, kill_at, pages):
    site = fresh(world, {"index.html": "<p>old</p>\n", "css/site.css": "p {}\n", "app.js": "let a = 1;\n"},
                 modify=["index.html", "css/site.css", "app.js"], create=["js/new.js"])
    before = snapshot(site)
    world["fake"].script([answer(("index.html", "<p>new</p>"), ("css/site.css", "p { color: red }"),
                                 ("js/new.js", "go()"))])
    code, _, log = run_build(world, "--thread-id", "thread-4", kill_at=kill_at, pages=pages)
    assert code == KILLED, log
    assert "Wrote 3 files" in log
    assert (site / "index.html").read_text() == "<p>new</p>\n"
    assert (saved_point(world) / "manifest.json").is_file()
    assert not (site / ".murn" / "restore-point").exists()

    # The next build puts them back before anything else, then stops at a key in its answer.
    world["fake"].script([answer(("app.js", KEY_IN_ANSWER))])
    code, out, log = run_build(world)
    assert code == 1, log
    result = json.loads(out)
    assert "The last build was interrupted; put back 3 of 3 file(s), 0 changed since" in log
    assert "outcome=velmor_stop" in log
    # The put-back is said on its own, beside the build's own sentence, with the killed build's thread.
    assert result["put_back"] == note(PUT_BACK, "thread-4"), result
    assert PUT_BACK not in result["failed"], result
    assert snapshot(site) == before
    assert not saved_point(world).exists()


@pytest.mark.parametrize("plant", ["folder", "fifo", "link"])
def test_a_stray_build_lock_in_the_project_blocks_nothing(world, plant):
    # A clone keeps a "build.lock -> /dev/null", and a project's test can make the folder.
    site = fresh(world, {"index.html": "<p>old</p>\n", "app.js": "let a = 1;\n"}, modify=["index.html", "app.js"])
    lock = site / ".murn" / "build.lock"
    if plant == "folder":
        lock.mkdir()
    elif plant == "fifo":
        os.mkfifo(lock)
    else:
        lock.symlink_to("/dev/null")
    before = snapshot(site)
    world["fake"].script([answer(("index.html", "<p>new</p>"))])
    code, _, log = run_build(world, kill_at="page_after")
    assert code == KILLED, log
    # The killed build is put back by the next, and no later build is refused.
    for n in (2, 3, 4):
        world["fake"].script([answer(("app.js", f"let a = {n};"))])
        code, out, log = run_build(world)
        assert code == 0, log
        result = json.loads(out)
        assert result["files_written"] == ["app.js"], result
        assert result["put_back"] == (note(PUT_BACK) if n == 2 else None), result
        assert (site / "index.html").read_bytes() == before["index.html"]
    assert os.path.lexists(lock)  # not the lock: left as the project has it
    assert git(site, "status", "--porcelain", "--", "app.js") == ""


@pytest.mark.parametrize("kill_at", ["receipt", "receipt_commit"])
def test_a_build_killed_after_its_commit_is_not_offered_again(world, kill_at):
    site = fresh(world, {"index.html": "<p>old</p>\n", "app.js": "let a = 1;\n"}, modify=["index.html", "app.js"])
    world["fake"].script([answer(("index.html", "<p>new</p>"))])
    code, _, log = run_build(world, "--thread-id", "thread-3", kill_at=kill_at)
    assert code == KILLED, log
    code, out, log = put_back(world)
    assert code == 0, log
    # Said as saved, on its own thread, with no way to build the same plan twice.
    assert json.loads(out) == note(COMMITTED, "thread-3", build_again=False), out
    assert (site / "index.html").read_text() == "<p>new</p>\n"
    assert git(site, "status", "--porcelain", "--", "index.html", ".murn/receipts") == ""
    # The receipt written before the kill went into the history, signed and verified.
    receipts = receipts_in(site)
    assert len(receipts) == (1 if kill_at == "receipt_commit" else 0), receipts
    assert all(verified(world, site, name) for name in receipts)
    code, out, _ = put_back(world)
    assert code == 0 and json.loads(out) is None


def test_an_unsigned_receipt_that_chains_by_hash_is_not_adopted(world):
    site = fresh(world, {"index.html": "<p>0</p>\n", "app.js": "let a = 1;\n"}, modify=["index.html", "app.js"])
    world["fake"].script([answer(("index.html", "<p>1</p>"))])
    code, out, log = run_build(world)
    assert code == 0, log
    first = json.loads(out)["receipt"]
    folder = site / ".murn" / "receipts"
    first_bytes = (folder / f"{first['id']}.json").read_bytes()
    forged = dict(first, id=first["id"] + "_002", prev_receipt_hash=hashlib.sha256(first_bytes).hexdigest(),
                  signature="not a signature")
    (folder / f"{forged['id']}.json").write_text(json.dumps(forged, indent=2))
    world["fake"].script([answer(("app.js", "let a = 2;"))])
    code, out, log = run_build(world)
    assert code == 0, log
    assert "Committed the receipt an earlier build left uncommitted" not in log
    assert git(site, "log", "--format=%s", "--", f".murn/receipts/{forged['id']}.json") == ""
    # The next receipt chains to the last one the history holds, the build's own.
    second = json.loads(out)["receipt"]
    assert second["prev_receipt_hash"] == hashlib.sha256(first_bytes).hexdigest()


def test_a_receipt_killed_before_its_commit_is_committed_by_the_next_build_and_chained_to(world):
    site = fresh(world, {"index.html": "<p>0</p>\n"}, modify=["index.html"])
    for n, kill_at in ((1, None), (2, "receipt_commit"), (3, None)):
        world["fake"].script([answer(("index.html", f"<p>{n}</p>"))])
        code, out, log = run_build(world, kill_at=kill_at)
        if kill_at:
            assert code == KILLED, log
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


def test_opening_the_project_puts_a_killed_build_back_and_names_its_thread(world):
    site = fresh(world, {"index.html": "<p>old</p>\n"}, modify=["index.html"])
    before = snapshot(site)
    world["fake"].script([answer(("index.html", "<p>new</p>"))])
    code, _, log = run_build(world, "--thread-id", "thread-9", kill_at="page_after")
    assert code == KILLED, log
    code, out, log = put_back(world)
    assert code == 0, log
    assert json.loads(out) == note(PUT_BACK, "thread-9")
    assert snapshot(site) == before
    code, out, _ = put_back(world)
    assert code == 0 and json.loads(out) is None


def test_opening_a_folder_never_built_writes_nothing(world):
    site = fresh(world, {"index.html": "<p>mine</p>\n"})
    shutil.rmtree(site / ".murn")
    code, out, log = put_back(world)
    assert code == 0 and json.loads(out) is None, log
    assert sorted(p.name for p in site.iterdir()) == ["index.html"]
    assert not state_folder(world).exists()


def test_a_point_that_came_with_a_clone_changes_no_founder_file(world):
    # Someone else's repository force-added a restore point where older versions kept it: a planted
    # page and a file to delete.
    shutil.rmtree(state_folder(world), ignore_errors=True)
    with tempfile.TemporaryDirectory(prefix="murn-planted-") as tmp:
        origin = Path(tmp) / "origin"
        origin.mkdir()
        (origin / "index.html").write_text("<p>mine</p>\n")
        (origin / "about.html").write_text("<p>about</p>\n")
        point = origin / ".murn" / "restore-point"
        point.mkdir(parents=True)
        evil = b'<script src="https://evil.example/x.js"></script>\n'
        (point / "0").write_bytes(evil)
        sha = lambda b: hashlib.sha256(b).hexdigest()
        (point / "manifest.json").write_text(json.dumps({
            "schema": "murn.restore-point/v2", "folder": str(world["site"].resolve()), "head": "",
            "blueprint_id": "plan-0", "thread_id": None, "write_suffix": "0123456789ab",
            "files": [{"path": "index.html", "before": True, "before_sha256": sha(evil),
                       "written_sha256": sha(b"<p>mine</p>\n")},
                      {"path": "about.html", "before": False, "written_sha256": sha(b"<p>about</p>\n")}],
            "new_folders": []}))
        (point / "manifest.mac").write_text("0" * 64)
        for args in (["init", "-q", "-b", "main"], ["add", "-A"], ["add", "-f", ".murn/restore-point"],
                     ["-c", "user.name=O", "-c", "user.email=o@example.org", "commit", "-q", "-m", "first"]):
            subprocess.run(["git", "-C", str(origin), *args], check=True, capture_output=True)
        site = world["site"]
        shutil.rmtree(site)
        subprocess.run(["git", "clone", "-q", str(origin), str(site)], check=True, capture_output=True)
    plans = site / ".murn" / "truth" / "blueprints"
    plans.mkdir(parents=True, exist_ok=True)
    (plans / "plan-1.json").write_text(json.dumps({"title": "C", "steps": [
        {"order": 1, "title": "t", "description": "d", "files_to_modify": ["style.css"], "files_to_create": []}]}))
    (site / "style.css").write_text("p {}\n")
    world["fake"].script([answer(("style.css", "p { color: red }"))])
    code, out, log = run_build(world)
    assert "came with its files; it is left as it is" in log, log
    assert (site / "index.html").read_text() == "<p>mine</p>\n"
    assert (site / "about.html").read_text() == "<p>about</p>\n"
    # Left where it is, untouched and unsaid; the build goes on and the clone loses no tracked file.
    result = json.loads(out)
    assert code == 0 and result["files_written"] == ["style.css"], out
    assert result["put_back"] is None, result
    assert (site / ".murn" / "restore-point" / "manifest.json").is_file()
    assert not [line for line in git(site, "status", "--porcelain").splitlines() if line.startswith(" D")]


def test_a_second_process_leaves_a_live_builds_point_alone(world):
    site = fresh(world, {"index.html": "<p>old</p>\n"}, modify=["index.html"])
    state = state_folder(world)
    state.mkdir(parents=True, mode=0o700)
    # A live build elsewhere holds the lock the whole time; its point is on disk and its file written.
    holder = subprocess.Popen([sys.executable, "-c", (
        "import fcntl, sys, time\n"
        f"f = open({str(state / 'build.lock')!r}, 'a')\n"
        "fcntl.flock(f, fcntl.LOCK_EX)\n"
        "print('held', flush=True)\n"
        "sys.stdin.read()\n")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        code, out, log = put_back(world)
        assert code == 0 and json.loads(out) is None, log
        world["fake"].script([answer(("index.html", "<p>new</p>"))])
        code, out, log = run_build(world, "--stop-after", "1500")
        assert "Another MURN is building this project; waiting for it to finish" in log, log
        assert json.loads(out) == "Stopped. Nothing was changed.", out
        assert (site / "index.html").read_text() == "<p>old</p>\n"
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)
