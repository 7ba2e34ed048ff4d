"""Saved chat threads."""

import http.client
import json
import os
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest


@pytest.fixture
def project(daemon, tmp_path):
    folder = tmp_path / "site"
    created = daemon.post("/projects", {"path": str(folder)}).body
    return created["project_id"], folder


def save_body(session_id, **overrides):
    body = {
        "session_id": session_id,
        "provider": "deepseek",
        "model": "deepseek-v4-pro",
        "title": "Landing page",
        "messages": [
            {"role": "user", "content": "Make a landing page", "timestamp": "2026-12-15T10:00:00.000Z",
             "sent_at": "2026-12-15T10:00:00.000Z"},
            {"role": "assistant", "content": "Here is a plan.", "timestamp": "2026-12-15T10:00:05.000Z",
             "looked_at": "index.html"},
        ],
        "blueprint": None,
        "result": None,
        "cycles": [],
    }
    body.update(overrides)
    return body


def test_save__then_load_gives_back_what_was_saved(daemon, project):
    project_id, folder = project
    tricky = "ünïcödé 🚀 \u2028 \"quoted\" \\ back\nslash\ttab"
    body = save_body("t-1", title=tricky, blueprint={"id": "p1", "steps": [{"order": 1, "n": 1.5}]},
                     result={"findings": [1, None, True]}, cycles=[{"timestamp": "x"}],
                     builder_provider="anthropic", builder_model="claude-haiku-4-5")
    body["messages"][0]["content"] = tricky
    answer = daemon.post(f"/projects/{project_id}/sessions/save", body)
    assert answer.status == 200
    assert answer.body == {"session_id": "t-1", "status": "saved"}

    loaded = daemon.get(f"/projects/{project_id}/sessions/t-1").body
    assert list(loaded) == ["id", "created_at", "updated_at", "provider", "model", "messages", "title",
                            "blueprint", "result", "cycles", "builder_provider", "builder_model"]
    for key in ("messages", "blueprint", "result", "cycles", "provider", "model",
                "builder_provider", "builder_model"):
        assert json.dumps(loaded[key]) == json.dumps(body[key])
    # A title is kept on one line with single spaces; the messages keep every character.
    assert loaded["title"] == "ünïcödé 🚀 \"quoted\" \\ back slash tab"

    stored = json.loads((folder / ".murn" / "sessions" / "t-1.json").read_text("utf-8"))
    assert stored["id"] == "t-1"
    assert stored["messages"] == body["messages"]


def test_save__keeps_created_at_and_builder_across_saves(daemon, project):
    project_id, _ = project
    daemon.post(f"/projects/{project_id}/sessions/save",
                save_body("t-2", builder_provider="openai", builder_model="gpt-5.5"))
    first = daemon.get(f"/projects/{project_id}/sessions/t-2").body
    time.sleep(0.01)
    daemon.post(f"/projects/{project_id}/sessions/save", save_body("t-2", title="Renamed by save"))
    second = daemon.get(f"/projects/{project_id}/sessions/t-2").body
    assert second["created_at"] == first["created_at"]
    assert second["updated_at"] >= first["updated_at"]
    assert second["builder_model"] == "gpt-5.5"
    assert second["title"] == "Renamed by save"


def test_save__without_title_keeps_the_name_it_was_given(daemon, project):
    project_id, _ = project
    base = f"/projects/{project_id}/sessions"
    daemon.post(f"{base}/save", save_body("t-5", title=""))
    assert daemon.get(f"{base}/t-5").body["title"] == ""
    daemon.request("PATCH", f"{base}/t-5/title", {"title": "Named in the sidebar"})
    daemon.post(f"{base}/save", save_body("t-5", title=""))
    assert daemon.get(f"{base}/t-5").body["title"] == "Named in the sidebar"
    daemon.post(f"{base}/save", save_body("t-5", title="Named in view"))
    assert daemon.get(f"{base}/t-5").body["title"] == "Named in view"


def test_load__thread_without_builder_has_no_builder_keys(daemon, project):
    project_id, _ = project
    daemon.post(f"/projects/{project_id}/sessions/save", save_body("t-3"))
    loaded = daemon.get(f"/projects/{project_id}/sessions/t-3").body
    assert "builder_provider" not in loaded and "builder_model" not in loaded


def test_list__newest_first_with_counts_and_preview(daemon, project):
    project_id, folder = project
    daemon.post(f"/projects/{project_id}/sessions/save", save_body("older"))
    time.sleep(0.01)
    daemon.post(f"/projects/{project_id}/sessions/save", save_body("newer", title=""))
    (folder / ".murn" / "sessions" / "broken.json").write_text("{not json")
    (folder / ".murn" / "sessions" / "notes.txt").write_text("ignored")
    listed = daemon.get(f"/projects/{project_id}/sessions").body
    assert [item["id"] for item in listed] == ["newer", "older"]
    assert list(listed[0]) == ["id", "created_at", "updated_at", "provider", "model", "message_count",
                               "preview", "title"]
    assert listed[0]["message_count"] == 2
    assert listed[0]["preview"] == "Make a landing page"
    assert listed[0]["title"] == ""


def test_rename_and_delete(daemon, project):
    project_id, folder = project
    daemon.post(f"/projects/{project_id}/sessions/save", save_body("t-4"))
    renamed = daemon.request("PATCH", f"/projects/{project_id}/sessions/t-4/title", {"title": "New"})
    assert renamed.body == {"session_id": "t-4", "status": "renamed"}
    assert daemon.get(f"/projects/{project_id}/sessions/t-4").body["title"] == "New"
    deleted = daemon.request("DELETE", f"/projects/{project_id}/sessions/t-4")
    assert deleted.body == {"session_id": "t-4", "status": "deleted"}
    assert not (folder / ".murn" / "sessions" / "t-4.json").exists()
    for method, path, body in [("GET", "sessions/t-4", None), ("DELETE", "sessions/t-4", None),
                               ("PATCH", "sessions/t-4/title", {"title": "x"})]:
        assert daemon.request(method, f"/projects/{project_id}/{path}", body).status == 404


@pytest.mark.parametrize("path, detail", [
    ("/projects/a.b/sessions", "Invalid project_id"),
    ("/projects/" + "a" * 129 + "/sessions", "Invalid project_id"),
    ("/projects/a%2Fb/sessions", "Invalid project_id"),
    ("/projects/bad.id/sessions/bad.id", "Invalid project_id"),
    ("/projects/unknown/sessions/with%20space", "Invalid session_id"),
    ("/projects/unknown/sessions/" + "s" * 129, "Invalid session_id"),
])
def test_ids__refused_before_anything_is_read(daemon, path, detail):
    answer = daemon.get(path)
    assert answer.status == 400
    assert answer.detail == detail


def test_ids__unknown_project_is_404(daemon):
    assert daemon.get("/projects/" + "a" * 128 + "/sessions").status == 404


@pytest.mark.parametrize("overrides, detail", [
    ({"session_id": "../x"}, "Invalid session_id"),
    ({"session_id": None}, "Invalid session_id"),
    ({"messages": 42}, "messages must be a list"),
    ({"messages": [{"role": "user", "content": "hi"}]}, "every message needs a text timestamp"),
    ({"messages": [{"role": "user", "content": "hi", "timestamp": "t", "is_error": "true"}]},
     "is_error must be true or false"),
    ({"title": None}, "title must be a text"),
])
def test_save__refuses_what_could_not_be_loaded_again(daemon, project, overrides, detail):
    project_id, folder = project
    body = save_body("t-bad")
    body.update(overrides)
    answer = daemon.post(f"/projects/{project_id}/sessions/save", body)
    assert answer.status == 400
    assert answer.detail == detail
    assert not (folder / ".murn" / "sessions" / "t-bad.json").exists()


def test_concurrency__two_hundred_mixed_requests_all_answered(daemon, project):
    project_id, _ = project

    def one(n):
        kind = n % 3
        if kind == 0:
            answer = daemon.get("/health")
            return answer.status == 200 and "daemon_source_hash" in answer.body
        if kind == 1:
            answer = daemon.get(f"/projects/{project_id}/sessions")
            return answer.status == 200 and isinstance(answer.body, list)
        body = save_body(f"c-{n}", title=f"thread {n}")
        body["messages"][0]["content"] = f"message {n} " + "x" * (n * 50)
        answer = daemon.post(f"/projects/{project_id}/sessions/save", body)
        return answer.status == 200 and answer.body["session_id"] == f"c-{n}"

    with ThreadPoolExecutor(max_workers=200) as pool:
        results = list(pool.map(one, range(200)))
    assert all(results)

    for n in range(2, 200, 3):
        loaded = daemon.get(f"/projects/{project_id}/sessions/c-{n}").body
        assert loaded["title"] == f"thread {n}"
        assert loaded["messages"][0]["content"] == f"message {n} " + "x" * (n * 50)


def test_kill__during_saves_never_leaves_a_half_written_thread(tmp_path):
    from conftest import start_daemon

    daemon = start_daemon(tmp_path / "appdata")
    try:
        project_id = daemon.post("/projects", {"path": str(tmp_path / "site")}).body["project_id"]
        versions = {}
        for n in range(8):
            body = save_body("big", title=f"v{n}")
            body["messages"] = [dict(body["messages"][0], content=f"v{n} " + "y" * 400_000)] * 8
            versions[f"v{n}"] = body["messages"]
        first = save_body("big", title="v0", messages=versions["v0"])
        assert daemon.post(f"/projects/{project_id}/sessions/save", first).status == 200
        stop = threading.Event()
        saved = []

        def writer():
            n = 0
            while not stop.is_set():
                body = save_body("big", title=f"v{n % 8}", messages=versions[f"v{n % 8}"])
                try:
                    if daemon.post(f"/projects/{project_id}/sessions/save", body, timeout=20).status == 200:
                        saved.append(n)
                except (OSError, http.client.HTTPException):
                    return
                n += 1

        threads = [threading.Thread(target=writer) for _ in range(4)]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + 30
        # Let several saves finish, so the kill lands while others are being written.
        while len(saved) < 6 and time.monotonic() < deadline:
            time.sleep(0.01)
        os.kill(daemon.proc.pid, signal.SIGKILL)
        daemon.proc.wait(5)
        stop.set()
        for thread in threads:
            thread.join(10)
    finally:
        daemon.stop()

    path = tmp_path / "site" / ".murn" / "sessions" / "big.json"
    assert path.exists()
    stored = json.loads(path.read_text("utf-8"))
    assert stored["messages"] == versions[stored["title"]]
