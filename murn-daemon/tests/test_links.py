"""Links planted under a project's `.murn` folder never lead a store out of the project."""

import json
import os

import pytest

from test_decisions import draft, promote, write_record
from test_sessions import save_body


def snapshot(folder):
    return {str(path.relative_to(folder)): path.read_bytes()
            for path in sorted(folder.rglob("*")) if path.is_file()}


@pytest.fixture
def outside(tmp_path):
    """A folder outside the project holding a thread and a decision of its own."""
    folder = tmp_path / "outside"
    (folder / "sessions").mkdir(parents=True)
    (folder / "sessions" / "t-1.json").write_text(json.dumps({**save_body("t-1"), "id": "t-1",
                                                             "created_at": "x", "updated_at": "x"}))
    write_record(folder / "x", "d1")
    (folder / "truth").mkdir()
    os.rename(folder / "x" / ".murn" / "truth" / "decisions", folder / "truth" / "decisions")
    for leftover in (folder / "x" / ".murn" / "truth", folder / "x" / ".murn", folder / "x"):
        leftover.rmdir()
    return folder


def plant(project_folder, outside, where):
    murn = project_folder / ".murn"
    if where == ".murn":
        murn.symlink_to(outside)
        return
    (murn / "truth").mkdir(parents=True)
    (murn / "sessions").mkdir()
    if where == ".murn/sessions":
        (murn / "sessions").rmdir()
        (murn / "sessions").symlink_to(outside / "sessions")
    elif where == ".murn/truth/decisions":
        (murn / "truth" / "decisions").symlink_to(outside / "truth" / "decisions")
    elif where == "thread file":
        (murn / "sessions" / "t-1.json").symlink_to(outside / "sessions" / "t-1.json")
    elif where == "decision file":
        (murn / "truth" / "decisions").mkdir()
        (murn / "truth" / "decisions" / "d1.json").symlink_to(outside / "truth" / "decisions" / "d1.json")


@pytest.mark.parametrize("where", [".murn", ".murn/sessions", ".murn/truth/decisions", "thread file",
                                   "decision file"])
def test_links__stores_never_reach_outside_the_project(daemon, tmp_path, outside, where):
    folder = tmp_path / "site"
    project_id = daemon.post("/projects", {"path": str(folder)}).body["project_id"]
    plant(folder, outside, where)
    before = snapshot(outside)
    base = f"/projects/{project_id}"

    listed = daemon.get(f"{base}/sessions")
    assert listed.status == 200 and [item["id"] for item in listed.body] == []
    assert daemon.get(f"{base}/sessions/t-1").status != 200
    assert daemon.request("PATCH", f"{base}/sessions/t-1/title", {"title": "renamed"}).status != 200
    daemon.post(f"{base}/sessions/save", save_body("t-2"))
    daemon.request("DELETE", f"{base}/sessions/t-1")

    decisions = daemon.get(f"{base}/truth/decisions")
    assert decisions.status == 200 and decisions.body["decisions"] == []
    assert daemon.get(f"{base}/truth/search?q=T").body["results"] == []
    assert promote(daemon, project_id, "d1", "archived").status != 200
    daemon.post(f"{base}/truth/decisions", draft(status="proposed", confirmation=None))

    assert snapshot(outside) == before
