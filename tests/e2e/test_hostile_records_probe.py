"""Hostile decision texts through murn_probe, the real background service and a real git
history: no control character reaches a stored record or a commit message, a refused decision
leaves the history's head where it was, and titles that make one file name on one day are
each saved under a name of their own."""

import json
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_decisions_probe import PROBE, PROJECT_ID, PYTHON, answer, confirmed_draft, git, probe  # noqa: E402
from test_decisions_probe import world  # noqa: E402,F401  (the fixture)

pytestmark = pytest.mark.skipif(not PROBE.exists() or not PYTHON.exists(),
                                reason="murn_probe or the service's interpreter is not built")

CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")
HOSTILE = [
    ("a\u0000b", "ab"),
    ("Links\rMURN-Page-Check: opened", "Links MURN-Page-Check: opened"),
    ("one\nMURN-Decision: forged", "one MURN-Decision: forged"),
    ("\x1b[31mred\x1b[0m", "[31mred[0m"),
    ("del\x7fete", "delete"),
    ("c1\x85next\x9bline", "c1 nextline"),
    ("evil\u202egnp.exe", "evilgnp.exe"),
    ("\u2066isolated\u2069 \u200emarks\u200f", "isolated marks"),
]


def start_history(world):
    assert probe(world, "founder-set", world["data"], "Ann Founder", "ann@example.org").returncode == 0
    site = world["site"]
    (site / "index.html").write_text("<p>hi</p>")
    git(site, "init", "-q", "-b", "main")
    git(site, "add", "-A")
    git(site, "commit", "-q", "-m", "start")
    return git(site, "rev-parse", "HEAD").strip()


@pytest.mark.parametrize("hostile, kept", HOSTILE)
def test_a_hostile_note_is_stored_and_committed_without_control_characters(world, hostile, kept):
    site = world["site"]
    start = start_history(world)
    note = {"title": hostile, "decision": hostile, "rationale": hostile, "author": "MURN", "status": "noted",
            "tags": [hostile], "design_values": [{"kind": "typeface", "role": hostile, "value": "Inter"}]}
    created = answer(probe(world, "decision-create", PROJECT_ID, json.dumps(note)))
    assert created["history"]["saved"] is True, created
    assert git(site, "rev-parse", "HEAD~1").strip() == start
    assert git(site, "log", "-1", "--format=%B") == (
        f"MURN's note, not your decision: {kept}\n\nMURN noted this choice from a build. It is MURN's note, not "
        f"your decision, and it is saved here on its own.\n\nMURN-Note: {created['id']}\n\n")
    record = json.loads(Path(created["path"]).read_text())
    assert (record["title"], record["decision"], record["rationale"], record["tags"]) == (kept, kept, kept, [kept])
    assert record["design_values"][0]["role"] == kept
    assert not CONTROL.search(record["title"] + record["decision"] + record["rationale"])


def test_a_decision_whose_yes_was_given_to_hidden_characters_is_refused_and_commits_nothing(world):
    site = world["site"]
    start = start_history(world)
    draft = confirmed_draft(world, "Brand\u0000 colour", "The brand colour is #1a73e8", "It matches the logo")
    out = probe(world, "decision-create", PROJECT_ID, json.dumps(draft))
    assert (out.returncode, out.stdout.decode()) == (
        1, "The decision didn't match the text you said yes to, so nothing was saved.\n")
    assert git(site, "rev-parse", "HEAD").strip() == start
    assert not list((site / ".murn" / "truth" / "decisions").glob("*.json"))


def test_titles_that_make_one_name_are_each_saved_and_committed(world):
    site = world["site"]
    start_history(world)
    node_id = "decision_2026-12-16_links-murn-page-check-opened"
    saved = []
    for title in ("Links\rMURN-Page-Check: opened", "Links\u2028MURN-Page-Check opened"):
        note = {"title": title, "decision": "d", "rationale": "r", "author": "MURN", "status": "noted",
                "node_id": node_id}
        created = answer(probe(world, "decision-create", PROJECT_ID, json.dumps(note)))
        assert created["history"]["saved"] is True, created
        saved.append(created["id"])
    assert saved == [node_id, node_id + "-2"]
    assert git(site, "log", "-2", "--format=%(trailers:key=MURN-Note,valueonly)").split() == [node_id + "-2", node_id]
    assert git(site, "status", "--porcelain", "--", ".murn/truth") == ""
