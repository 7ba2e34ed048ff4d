"""Project history through murn_probe, checked with real git as the founder would: git log, git
status and git fsck agree with every commit the probe makes."""

import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
PROBE = BUILD / "tests" / "murn_probe"

pytestmark = pytest.mark.skipif(not PROBE.exists(), reason="murn_probe is not built")


@pytest.fixture
def env(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".gitconfig").write_text("[user]\n\tname = Ada Founder\n\temail = ada@example.org\n")
    return dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                XDG_DATA_HOME=str(tmp_path / "data"))


def probe(env, *args):
    return subprocess.run([str(PROBE), *map(str, args)], env=env, capture_output=True, text=True, timeout=60)


def git(env, project, *args):
    out = subprocess.run(["git", "-C", str(project), *args], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_build_and_one_file_commits_read_back_in_real_git(tmp_path, env):
    project = tmp_path / "site"
    project.mkdir()
    (project / "index.html").write_text("<p>hi</p>\n")
    assert probe(env, "last-opened", project).stdout == "no\n"

    made = probe(env, "commit", project, "executor: first page\n\nMURN-Page-Check: opened\n", "index.html")
    assert made.returncode == 0, made.stdout + made.stderr
    build = made.stdout.strip()
    assert git(env, project, "rev-parse", "HEAD").strip() == build
    assert git(env, project, "log", "--format=%s|%an").splitlines() == [
        "executor: first page|Ada Founder", "chore: initialize project (MURN)|Ada Founder"]
    assert git(env, project, "status", "--porcelain") == ""
    git(env, project, "fsck", "--strict")
    assert probe(env, "last-opened", project).stdout == "yes\n"

    decision = project / ".murn" / "truth" / "decisions" / "blue.json"
    decision.parent.mkdir(parents=True)
    decision.write_text('{"colour": "blue"}\n')
    # The rules file lets git see the decision, so status agrees once it is saved.
    assert "?? .murn/" in git(env, project, "status", "--porcelain")
    one = probe(env, "commit-one", project, ".murn/truth/decisions/blue.json", "decision: keep blue")
    assert one.returncode == 0, one.stdout
    assert git(env, project, "diff", "--name-only", "HEAD~1", "HEAD") == ".murn/truth/decisions/blue.json\n"
    assert git(env, project, "status", "--porcelain") == ""
    git(env, project, "fsck", "--strict")

    again = probe(env, "commit-one", project, ".murn/truth/decisions/blue.json", "decision: keep blue")
    assert again.returncode == 1
    assert again.stdout == "already saved: .murn/truth/decisions/blue.json\n"

    nested = project / "sub"
    nested.mkdir()
    (nested / "a.txt").write_text("a")
    inside = probe(env, "commit-one", nested, "a.txt", "x")
    assert inside.stdout == f"inside another history: {project}\n"
    assert git(env, project, "rev-parse", "HEAD").strip() == one.stdout.strip()


def test_a_held_lock_refuses_the_save(tmp_path, env):
    project = tmp_path / "site"
    project.mkdir()
    (project / "a.txt").write_text("a")
    assert probe(env, "commit", project, "executor: one", "a.txt").returncode == 0
    lock = project / ".git" / "index.lock"
    lock.write_text("")
    old = lock.stat().st_mtime - 25 * 60 - 30
    os.utime(lock, (old, old))
    busy = probe(env, "commit", project, "executor: two", "a.txt")
    assert busy.returncode == 1
    assert busy.stdout.startswith("history busy: .git/index.lock\t15")
    assert git(env, project, "log", "--format=%s") == "executor: one\nchore: initialize project (MURN)\n"
