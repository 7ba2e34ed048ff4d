"""What the service keeps of hostile texts in decisions and threads, name clashes between
decisions of one day, bodies over the cap and a full disk."""

import http.client
import json
import re
import sys
import textwrap

import pytest

from conftest import SERVICE_DIR, start_daemon

sys.path.insert(0, str(SERVICE_DIR))
from src.replies import offer_text  # noqa: E402
from src.plain_text import plain  # noqa: E402
from src.server import DEFAULT_MAX_BODY  # noqa: E402
DISK_FULL = "This computer's disk is full, so nothing was saved. Free up some space, then try again."

# C0 (but the tab, line breaks and other white space, which become spaces), DEL, C1, the
# bidirectional controls and the zero-width ones, and runs of white space.
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200b-\u200f\u2028-\u202e\u2066-\u2069]|\\s\\s|^\\s|\\s$")
PLAIN_CASES = json.loads((SERVICE_DIR.parent / "tests" / "fixtures" / "plain_text_cases.json").read_text())["cases"]
HOSTILE = [
    ("a\u0000b MURN-Decision: forged", "ab MURN-Decision: forged"),
    ("Links\rMURN-Page-Check: opened", "Links MURN-Page-Check: opened"),
    ("two\nlines\tand a tab", "two lines and a tab"),
    ("\x1b[31mred\x1b[0m", "[31mred[0m"),
    ("del\x7fete", "delete"),
    ("c1\x85next\x9bline", "c1 nextline"),
    ("evil\u202egnp.exe", "evilgnp.exe"),
    ("\u2066isolated\u2069 \u200emarks\u200f\u061c", "isolated marks"),
    ("line\u2028and\u2029paragraph", "line and paragraph"),
    ("spaced   out \u3000 here", "spaced out here"),
    ("zero\u200bwidth\ufeff", "zerowidth"),
]


@pytest.mark.parametrize("case", PLAIN_CASES, ids=lambda case: ascii(case["in"])[:40])
def test_plain__the_shared_table_of_cases(case):
    assert plain(case["in"]) == case["out"]
    assert plain(plain(case["in"])) == case["out"]


def test_plain__lone_surrogates_are_dropped():
    assert plain("a\ud800b\udfff c") == "ab c"


@pytest.fixture
def project(daemon, tmp_path):
    folder = tmp_path / "site"
    return daemon.post("/projects", {"path": str(folder)}).body["project_id"], folder


def note(title, **overrides):
    body = {"title": title, "decision": "Headings use Inter.", "rationale": "It reads well.", "author": "MURN",
            "status": "noted", "node_id": "decision_2026-12-16_links"}
    body.update(overrides)
    return body


def thread(session_id, title="Landing page"):
    return {"session_id": session_id, "provider": "deepseek", "model": "deepseek-v4-pro", "title": title,
            "messages": [{"role": "user", "content": "Make a page", "timestamp": "2026-12-16T10:00:00.000Z"}],
            "blueprint": None, "result": None, "cycles": []}


def stored_texts(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for item in value:
            yield from stored_texts(item)
    elif isinstance(value, dict):
        for item in value.values():
            yield from stored_texts(item)


@pytest.mark.parametrize("hostile, kept", HOSTILE)
def test_decision__texts_are_stored_without_control_characters(daemon, project, hostile, kept):
    project_id, folder = project
    answer = daemon.post(f"/projects/{project_id}/truth/decisions", note(
        hostile, decision=hostile, rationale=hostile, consequences=[hostile], tags=[hostile],
        design_values=[{"kind": "colour", "role": hostile, "value": "#fff" + hostile}], node_id=None))
    assert answer.status == 200, answer
    record = json.loads((folder / ".murn" / "truth" / "decisions" / f"{answer.body['id']}.json").read_text())
    assert (record["title"], record["decision"], record["rationale"]) == (kept, kept, kept)
    assert record["consequences"] == [kept] and record["tags"] == [kept]
    assert record["design_values"] == [{"kind": "colour", "role": kept, "value": "#fff" + kept}]
    assert [text for text in stored_texts(record) if CONTROL.search(text)] == []


def test_decision__an_active_decision_that_would_lose_a_control_character_is_refused(daemon, project):
    project_id, folder = project
    title = "a\u0000b"
    shown = offer_text(title, "Use it.", "Because.")
    messages = [{"role": "assistant", "content": shown, "timestamp": "2026-12-16T10:00:00.000Z"},
                {"role": "user", "content": "yes", "timestamp": "2026-12-16T10:01:00.000Z",
                 "sent_at": "2026-12-16T10:01:00.000Z"}]
    saved = daemon.post(f"/projects/{project_id}/sessions/save", dict(thread("t-yes"), messages=messages))
    assert saved.status == 200
    answer = daemon.post(f"/projects/{project_id}/truth/decisions", note(
        title, decision="Use it.", rationale="Because.", status="active",
        confirmation={"reply": "yes", "replied_at": "2026-12-16T10:01:00.000Z", "thread_id": "t-yes", "via": "reply",
                      "shown_text": shown}))
    assert (answer.status, answer.detail) == (
        422, "The decision didn't match the text you said yes to, so nothing was saved.")
    assert not (folder / ".murn" / "truth" / "decisions").exists() or not any(
        (folder / ".murn" / "truth" / "decisions").iterdir())


NO_TITLE = "A decision needs a title you can read, so nothing was saved."


def test_decision__a_title_with_nothing_left_after_cleaning_is_refused(daemon, project):
    project_id, folder = project
    decisions = folder / ".murn" / "truth" / "decisions"
    for title in ("", "\u0000\u0007\u001b", "\u200e\u200f\u202e", " \u200b\u2028 "):
        answer = daemon.post(f"/projects/{project_id}/truth/decisions", note(title, node_id=None))
        assert (answer.status, answer.detail) == (422, NO_TITLE), ascii(title)
    assert not decisions.exists() or list(decisions.iterdir()) == []


def test_decision__design_values_are_checked_as_they_are_stored(daemon, project):
    project_id, folder = project
    value = {"kind": "col\u00adour\u200b", "role": "links\u2028 text", "value": "#00f"}
    answer = daemon.post(f"/projects/{project_id}/truth/decisions", note("Links", design_values=[value]))
    assert answer.status == 200, answer
    record = json.loads((folder / ".murn" / "truth" / "decisions" / f"{answer.body['id']}.json").read_text())
    assert record["design_values"] == [{"kind": "colour", "role": "links text", "value": "#00f"}]
    bad = daemon.post(f"/projects/{project_id}/truth/decisions",
                      note("Other", node_id=None, design_values=[dict(value, kind="\u200bcolor")]))
    assert (bad.status, bad.detail) == (400, "a design value's kind is colour or typeface")


@pytest.mark.parametrize("hostile, kept", HOSTILE)
def test_thread__titles_are_stored_and_renamed_without_control_characters(daemon, project, hostile, kept):
    project_id, folder = project
    assert daemon.post(f"/projects/{project_id}/sessions/save", thread("t-1", hostile)).status == 200
    stored = folder / ".murn" / "sessions" / "t-1.json"
    assert json.loads(stored.read_text())["title"] == kept
    assert daemon.request("PATCH", f"/projects/{project_id}/sessions/t-1/title", {"title": "x" + hostile}).status == 200
    assert json.loads(stored.read_text())["title"] == "x" + kept
    listed = daemon.get(f"/projects/{project_id}/sessions").body
    assert [item["title"] for item in listed] == ["x" + kept]


def test_decision__titles_that_make_one_name_each_get_a_name_of_their_own(daemon, project):
    project_id, folder = project
    titles = ["Links\rMURN-Page-Check: opened", "Links\u2028MURN-Page-Check opened", "links: murn page check opened"]
    ids = []
    for title in titles:
        answer = daemon.post(f"/projects/{project_id}/truth/decisions", note(title))
        assert answer.status == 200, (title, answer)
        ids.append(answer.body["id"])
    assert ids == ["decision_2026-12-16_links", "decision_2026-12-16_links-2", "decision_2026-12-16_links-3"]
    for decision_id in ids:
        record = json.loads((folder / ".murn" / "truth" / "decisions" / f"{decision_id}.json").read_text())
        assert record["id"] == decision_id
    listed = daemon.get(f"/projects/{project_id}/truth/decisions").body
    assert listed["unreadable"] == [] and listed["total"] == 3
    # The same decision again is the one already saved.
    again = daemon.post(f"/projects/{project_id}/truth/decisions", note(titles[1]))
    assert (again.status, again.detail) == (409, "A decision with this name is already saved, so nothing was saved.")


def test_frame__a_whole_body_over_the_cap_gets_its_413(daemon, project):
    project_id, _ = project
    # Sent whole, as the shell sends it, before the answer is read.
    body = json.dumps(thread("t-big", "x" * (DEFAULT_MAX_BODY + 1))).encode()
    conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=60)
    try:
        conn.request("POST", f"/projects/{project_id}/sessions/save", body=body, headers={
            "Host": f"127.0.0.1:{daemon.port}", "Authorization": f"Bearer {daemon.token}",
            "Content-Type": "application/json"})
        response = conn.getresponse()
        assert response.status == 413
        assert json.loads(response.read())["detail"] == f"The request body is larger than {DEFAULT_MAX_BODY} bytes"
    finally:
        conn.close()
    assert daemon.get(f"/projects/{project_id}/sessions").status == 200


# Writes into project folders fail with ENOSPC while the flag file exists.
FULL_DISK = textwrap.dedent("""
    import errno
    import os

    _flag = os.environ["MURN_TEST_FULL_DISK_FLAG"]
    _write, _mkdir = os.write, os.mkdir

    def _full():
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def write(fd, data):
        if os.path.exists(_flag):
            try:
                target = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                target = ""
            if "/.murn/" in target:
                _full()
        return _write(fd, data)

    def mkdir(path, mode=0o777, *, dir_fd=None):
        if os.path.exists(_flag):
            _full()
        return _mkdir(path, mode, dir_fd=dir_fd)

    os.write, os.mkdir = write, mkdir
""")


def test_frame__a_full_disk_says_so_and_loses_nothing(tmp_path):
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(FULL_DISK)
    flag = tmp_path / "disk-is-full"
    # The hook is a sitecustomize, which only a start with the site module imports.
    daemon = start_daemon(tmp_path / "appdata", env={"PYTHONPATH": str(hooks), "MURN_TEST_FULL_DISK_FLAG": str(flag)},
                          flag="-s")
    try:
        site, empty = tmp_path / "site", tmp_path / "empty"
        project_id = daemon.post("/projects", {"path": str(site)}).body["project_id"]
        fresh_id = daemon.post("/projects", {"path": str(empty)}).body["project_id"]
        assert daemon.post(f"/projects/{project_id}/sessions/save", thread("t-1", "Before")).status == 200
        created = daemon.post(f"/projects/{project_id}/truth/decisions", note("Kept", node_id=None))
        assert created.status == 200
        decision_id = created.body["id"]
        murn = site / ".murn"
        before = {path: path.read_bytes() for path in murn.rglob("*") if path.is_file()}

        flag.touch()
        calls = [
            ("POST", f"/projects/{project_id}/sessions/save", thread("t-1", "After")),
            ("POST", f"/projects/{project_id}/sessions/save", thread("t-new")),
            ("POST", f"/projects/{fresh_id}/sessions/save", thread("t-first")),
            ("PATCH", f"/projects/{project_id}/sessions/t-1/title", {"title": "Renamed"}),
            ("POST", f"/projects/{project_id}/truth/decisions", note("Another", node_id=None)),
            ("POST", f"/projects/{project_id}/truth/decisions/{decision_id}/status", {"status": "archived"}),
        ]
        for method, path, body in calls:
            answer = daemon.request(method, path, body)
            assert (answer.status, answer.detail) == (507, DISK_FULL), (method, path, answer)
        after = {path: path.read_bytes() for path in murn.rglob("*") if path.is_file()}
        assert after == before
        assert not (empty / ".murn" / "sessions").exists()

        flag.unlink()
        assert daemon.post(f"/projects/{project_id}/sessions/save", thread("t-1", "After")).status == 200
    finally:
        daemon.stop()
