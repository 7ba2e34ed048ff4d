"""Decision records, their refusals and the founder's yes."""

import json
import sys

import pytest

from conftest import SERVICE_DIR

sys.path.insert(0, str(SERVICE_DIR))
from src.replies import is_plain_yes, is_yes, offer_text  # noqa: E402

REPLIED_AT = "2026-12-15T10:01:00.000Z"
TITLE, DECISION, RATIONALE = "Use Inter for headings", "Headings use Inter.", "It reads well at size."
SUMMARY_KEYS = ["id", "title", "decision", "status", "created_at", "rationale", "consequences", "tags",
                "design_values", "author", "supersedes", "schema_version", "confirmation"]


@pytest.fixture
def project(daemon, tmp_path):
    folder = tmp_path / "site"
    project_id = daemon.post("/projects", {"path": str(folder)}).body["project_id"]
    return project_id, folder


def save_thread(daemon, project_id, thread_id, reply="yes", sent_at=REPLIED_AT, shown=None):
    shown = shown if shown is not None else offer_text(TITLE, DECISION, RATIONALE)
    body = {
        "session_id": thread_id, "provider": "deepseek", "model": "deepseek-v4-pro", "title": "",
        "blueprint": None, "result": None, "cycles": [],
        "messages": [
            {"role": "user", "content": "Which font?", "timestamp": "2026-12-15T10:00:00.000Z"},
            {"role": "assistant", "content": shown, "timestamp": "2026-12-15T10:00:30.000Z"},
            {"role": "user", "content": reply, "timestamp": sent_at, "sent_at": sent_at},
        ],
    }
    assert daemon.post(f"/projects/{project_id}/sessions/save", body).status == 200


def draft(thread_id="thread-1", reply="yes", **overrides):
    body = {
        "title": TITLE, "decision": DECISION, "rationale": RATIONALE, "consequences": [],
        "node_id": "decision_2026-12-15_use-inter-for-headings", "author": "MURN", "status": "active",
        "tags": ["type", "Headings"], "design_values": [{"kind": "typeface", "role": "headings", "value": "Inter"}],
        "confirmation": {"reply": reply, "replied_at": REPLIED_AT, "thread_id": thread_id, "via": "reply",
                         "shown_text": offer_text(TITLE, DECISION, RATIONALE)},
        "ignored_extra": 1,
    }
    body.update(overrides)
    return body


def test_decision__create_list_search_archive(daemon, project):
    project_id, folder = project
    save_thread(daemon, project_id, "thread-1")
    created = daemon.post(f"/projects/{project_id}/truth/decisions", draft())
    assert created.status == 200, created
    answer = created.body
    assert list(answer) == ["id", "path", "indexed", "skipped", "index_error"]
    decision_id = answer["id"]
    assert decision_id == "decision_2026-12-15_use-inter-for-headings"
    path = folder / ".murn" / "truth" / "decisions" / f"{decision_id}.json"
    assert answer["path"] == str(path)
    assert answer["indexed"] == 1 and answer["skipped"] == [] and answer["index_error"] is None
    stored = json.loads(path.read_text("utf-8"))
    assert stored["schema_version"] == "murn.truth.decision/v1"
    assert "ignored_extra" not in stored

    listing = daemon.get(f"/projects/{project_id}/truth/decisions?").body
    assert list(listing) == ["decisions", "total", "unreadable"]
    assert listing["total"] == 1 and listing["unreadable"] == []
    summary = listing["decisions"][0]
    assert list(summary) == SUMMARY_KEYS
    assert summary["confirmation"]["reply"] == "yes"
    assert daemon.get(f"/projects/{project_id}/truth/decisions?status=archived").body["total"] == 0
    assert daemon.get(f"/projects/{project_id}/truth/decisions?status=active").body["total"] == 1

    found = daemon.get(f"/projects/{project_id}/truth/search?q=headings+INTER&limit=5").body
    assert list(found) == ["results", "query", "total_results"]
    assert found["query"] == "headings INTER" and found["total_results"] == 1
    hit = found["results"][0]
    assert list(hit) == ["id", "node_type", "title", "score", "snippet", "status", "superseded_by"]
    assert hit["id"] == decision_id and hit["score"] > 0
    for query, total in [("reads", 1), ("headings", 1), ("nowhere", 0), ("inter+nowhere", 0)]:
        assert daemon.get(f"/projects/{project_id}/truth/search?q={query}").body["total_results"] == total
    assert daemon.get(f"/projects/{project_id}/truth/search?q=inter&limit=0").body["results"] == []
    assert daemon.get(f"/projects/{project_id}/truth/search?q=inter&node_type=file").body["results"] == []

    before = path.read_text("utf-8")
    archived = daemon.post(f"/projects/{project_id}/truth/decisions/{decision_id}/status", {"status": "archived"})
    assert archived.status == 200, archived
    assert list(archived.body) == ["id", "path", "previous_status", "status", "skipped", "indexed", "index_error"]
    assert archived.body["previous_status"] == "active" and archived.body["status"] == "archived"
    after = path.read_text("utf-8")
    changed = [(a, b) for a, b in zip(before.splitlines(), after.splitlines()) if a != b]
    assert changed == [('  "status": "active",', '  "status": "archived",')]
    assert len(before.splitlines()) == len(after.splitlines())


@pytest.mark.parametrize("case, expected", [
    ("no confirmation", "A decision is yours only when you reply yes to it. Nothing was saved."),
    ("not a yes", "Your reply wasn't a plain yes, so nothing was saved."),
    ("text differs", "The decision didn't match the text you said yes to, so nothing was saved."),
    ("no reply time", "I couldn't tell when you replied, so nothing was saved."),
    ("reply not in thread", "I couldn't find your reply in this conversation, so nothing was saved."),
    ("thread missing", "I couldn't find your reply in this conversation, so nothing was saved."),
    ("reply before offer", "I couldn't find your reply in this conversation, so nothing was saved."),
    ("name taken", "A decision with this name is already saved, so nothing was saved."),
    ("note with yes", "A note from MURN is never saved with your yes."),
])
def test_decision__create_refusals(daemon, project, case, expected):
    project_id, folder = project
    save_thread(daemon, project_id, "thread-1")
    body = draft()
    if case == "no confirmation":
        body["confirmation"] = None
    elif case == "not a yes":
        save_thread(daemon, project_id, "thread-1", reply="no, not yet")
        body = draft(reply="no, not yet")
    elif case == "text differs":
        body["title"] = "Use Inter for all headings"
    elif case == "no reply time":
        body["confirmation"]["replied_at"] = ""
    elif case == "reply not in thread":
        body["confirmation"]["reply"] = "yes please"
    elif case == "thread missing":
        body["confirmation"]["thread_id"] = "no-such-thread"
    elif case == "reply before offer":
        body["confirmation"]["thread_id"] = "thread-2"
        daemon.post(f"/projects/{project_id}/sessions/save", {
            "session_id": "thread-2", "provider": "p", "model": "m", "title": "", "blueprint": None,
            "result": None, "cycles": [],
            "messages": [{"role": "user", "content": "yes", "timestamp": REPLIED_AT, "sent_at": REPLIED_AT},
                         {"role": "assistant", "content": offer_text(TITLE, DECISION, RATIONALE),
                          "timestamp": REPLIED_AT}]})
    elif case == "name taken":
        assert daemon.post(f"/projects/{project_id}/truth/decisions", draft()).status == 200
    elif case == "note with yes":
        body["status"] = "noted"
    answer = daemon.post(f"/projects/{project_id}/truth/decisions", body)
    assert 400 <= answer.status < 500
    assert answer.detail == expected
    files = list((folder / ".murn" / "truth" / "decisions").glob("*.json")) if case != "name taken" else []
    assert files == []


def test_decision__note_needs_no_yes_and_gets_an_id_from_its_title(daemon, project):
    project_id, folder = project
    note = draft(status="noted", confirmation=None, node_id=None, title="Café colours!")
    answer = daemon.post(f"/projects/{project_id}/truth/decisions", note)
    assert answer.status == 200, answer
    assert answer.body["id"].startswith("decision_")
    assert answer.body["id"].endswith("_caf-colours")


def promote(daemon, project_id, decision_id, status):
    return daemon.post(f"/projects/{project_id}/truth/decisions/{decision_id}/status", {"status": status})


def write_record(folder, decision_id, **fields):
    record = {"schema_version": "murn.truth.decision/v1", "id": decision_id, "title": "T", "decision": "D",
              "status": "active", "created_at": "2026-01-01T00:00:00.000Z", "author": "MURN", "rationale": "R",
              "consequences": [], "tags": [], "design_values": [], "related": [], "supersedes": [],
              "superseded_by": None, "confirmation": None}
    record.update(fields)
    target = folder / ".murn" / "truth" / "decisions"
    target.mkdir(parents=True, exist_ok=True)
    (target / f"{decision_id}.json").write_text(json.dumps(record, indent=2))


@pytest.mark.parametrize("old, new, expected", [
    ("active", "active", "This decision is already active."),
    ("archived", "active", "This decision is archived, and archived is final. Write a new decision instead."),
    ("archived", "proposed", "This decision is archived, and archived is final. Write a new decision instead."),
    ("active", "proposed", "A decision cannot go back to proposed. Archive it instead."),
    ("superseded", "active", "A replaced decision can't become active again. "
                             "Write a new decision to replace the one that replaced it."),
    ("noted", "active", "My notes can only be removed."),
    ("proposed", "active", "I can't make this your decision yet. A decision is yours only when you reply yes to it."),
    ("proposed", "superseded", "Nothing has superseded this proposal yet."),
    ("active", "noted", "A decision cannot move from active to noted."),
    ("active", "bogus", "A decision cannot move from active to bogus."),
])
def test_status__refused_transitions_leave_the_file_alone(daemon, project, old, new, expected):
    project_id, folder = project
    write_record(folder, "d1", status=old)
    path = folder / ".murn" / "truth" / "decisions" / "d1.json"
    before = path.read_bytes()
    answer = promote(daemon, project_id, "d1", new)
    assert answer.status == 409
    assert answer.detail == expected
    assert path.read_bytes() == before


@pytest.mark.parametrize("old, new", [
    ("active", "archived"), ("noted", "archived"), ("proposed", "archived"), ("superseded", "archived"),
])
def test_status__allowed_transitions(daemon, project, old, new):
    project_id, folder = project
    write_record(folder, "d2", status=old)
    answer = promote(daemon, project_id, "d2", new)
    assert answer.status == 200, answer
    assert answer.body["previous_status"] == old


def test_status__superseded_when_something_replaced_it(daemon, project):
    project_id, folder = project
    write_record(folder, "d3", superseded_by="d4")
    assert promote(daemon, project_id, "d3", "superseded").status == 200


@pytest.mark.parametrize("content, expected", [
    (None, "No decision is saved under that name in this project."),
    ("{broken", "That decision file is not a decision."),
    ('{"id": "d5", "id": "d5"}', "That decision file is not a decision."),
    ("[]", "That decision file is not a decision."),
    ('{"id": "d5", "status": "active"}', "That decision file is not a decision."),
])
def test_status__unknown_or_unreadable_decision(daemon, project, content, expected):
    project_id, folder = project
    target = folder / ".murn" / "truth" / "decisions"
    target.mkdir(parents=True, exist_ok=True)
    if content is not None:
        (target / "d5.json").write_text(content)
    answer = promote(daemon, project_id, "d5", "archived")
    assert 400 <= answer.status < 500
    assert answer.detail == expected


def test_status__invalid_decision_id(daemon, project):
    project_id, _ = project
    answer = daemon.post(f"/projects/{project_id}/truth/decisions/a.b/status", {"status": "archived"})
    assert answer.status == 400
    assert answer.detail == "Invalid decision id"
    answer = daemon.post("/projects/a.b/truth/decisions/a.b/status", {"status": "archived"})
    assert answer.detail == "Invalid project_id"


def test_list__unreadable_records_are_reported_not_fatal(daemon, project):
    project_id, folder = project
    write_record(folder, "good")
    write_record(folder, "extra", design_values=[{"kind": "color", "role": "r", "value": "#fff"}])
    write_record(folder, "mismatch", id="other")
    (folder / ".murn" / "truth" / "decisions" / "junk.json").write_text("nope")
    (folder / ".murn" / "truth" / "decisions" / ".hidden.json.x.tmp").write_text("ignored")
    listing = daemon.get(f"/projects/{project_id}/truth/decisions").body
    assert [d["id"] for d in listing["decisions"]] == ["good"]
    assert sorted(s["source"] for s in listing["unreadable"]) == [
        ".murn/truth/decisions/extra.json", ".murn/truth/decisions/junk.json",
        ".murn/truth/decisions/mismatch.json"]
    assert all(list(s) == ["source", "reason"] for s in listing["unreadable"])


@pytest.mark.parametrize("field, value", [
    ("title", None), ("author", 3), ("tags", "x"), ("design_values", [{"kind": "colour", "role": "r"}]),
])
def test_create__bad_drafts_are_400(daemon, project, field, value):
    project_id, _ = project
    body = draft(status="noted", confirmation=None)
    body[field] = value
    assert daemon.post(f"/projects/{project_id}/truth/decisions", body).status == 400


@pytest.mark.parametrize("reply", ["yes", "Yes please!", "ja bitte", "ok", "yes, save it exactly as written",
                                   "yes 👍🏽", "Yes, thank you", "correct"])
def test_replies__plain_yes(reply):
    assert is_plain_yes(reply) and is_yes(reply)


@pytest.mark.parametrize("reply", ["y", "sure thing", "yes, and make the title shorter", "\"Yes\" — make it bold"])
def test_replies__yes_that_says_more(reply):
    assert is_yes(reply) and not is_plain_yes(reply)


@pytest.mark.parametrize("reply", ["yes?", "yes, but shorter", "no", "not yet", "yesterday", "correct it",
                                   "ok thanks", "ok 👍", "cool", "yes\u200b", "yes ❌", "yes don't", "",
                                   "'yes", "yes2"])
def test_replies__not_a_yes(reply):
    assert not is_yes(reply)
