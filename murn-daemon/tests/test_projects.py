"""The project registry."""

import json

import pytest


def test_create__makes_the_folder_and_registers_it(daemon, tmp_path):
    folder = tmp_path / "sites" / "My Site"
    answer = daemon.post("/projects", {"path": str(folder)})
    assert answer.status == 200
    created = answer.body
    assert created["status"] == "created"
    assert created["name"] == "My Site"
    assert created["path"] == str(folder)
    assert folder.is_dir()

    listed = daemon.get("/projects").body
    item = next(p for p in listed if p["id"] == created["project_id"])
    assert list(item) == ["id", "name", "path", "created_at"]
    assert item["path"] == str(folder)

    registry = json.loads((daemon.app_data / "projects.json").read_text())
    assert any(p["id"] == created["project_id"] for p in registry["projects"])


def test_open__registers_an_existing_folder_once(daemon, tmp_path):
    folder = tmp_path / "existing"
    folder.mkdir()
    first = daemon.post("/projects/open", {"path": str(folder)}).body
    assert first["status"] == "opened"
    again = daemon.post("/projects/open", {"path": str(folder) + "/"}).body
    assert again["project_id"] == first["project_id"]
    assert again["status"] == "already_registered"
    ids = [p["id"] for p in daemon.get("/projects").body]
    assert ids.count(first["project_id"]) == 1


def test_open__missing_folder_is_404(daemon, tmp_path):
    answer = daemon.post("/projects/open", {"path": str(tmp_path / "missing")})
    assert answer.status == 404
    assert answer.detail == "That folder does not exist"


@pytest.mark.parametrize("body, detail", [
    ({"path": "relative/site"}, "Project path must be absolute"),
    ({"path": "~/site"}, "Project path must be absolute"),
    ({"path": ""}, "Project path must be absolute"),
    ({"path": "/tmp/a/../b"}, "That path cannot be a project folder"),
    ({"path": "/"}, "That path cannot be a project folder"),
    ({"path": 7}, "path must be a text"),
    ([], "The request body must be a JSON object"),
])
def test_create__refuses_bad_paths(daemon, body, detail):
    answer = daemon.post("/projects", body)
    assert answer.status == 400
    assert answer.detail == detail


@pytest.mark.parametrize("raw, detail_start", [
    (b"{", "Invalid JSON body"),
    (b'{"path": "/a", "path": "/b"}', "Invalid JSON body: duplicate key"),
    (b'{"path": NaN}', "Invalid JSON body"),
    (b'{"path": 1e400}', "Invalid JSON body"),
    (b'{"path": "\\ud800"}', "Invalid JSON body"),
    (b"\xff\xfe", "The request body is not UTF-8"),
    (b"", "The request needs a JSON body"),
])
def test_frame__malformed_bodies_get_a_detail(daemon, raw, detail_start):
    answer = daemon.post("/projects", raw=raw)
    assert answer.status == 400
    assert answer.detail.startswith(detail_start)


def test_frame__body_over_the_cap_is_413_unread(daemon):
    import socket
    conn = socket.create_connection(("127.0.0.1", daemon.port))
    head = (f"POST /projects HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\n"
            f"Authorization: Bearer {daemon.token}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {1 << 40}\r\n\r\n")
    conn.sendall(head.encode())
    reply = b""
    while chunk := conn.recv(65536):
        reply += chunk
    conn.close()
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 413 ")
    assert json.loads(body)["detail"].startswith("The request body is larger than")
