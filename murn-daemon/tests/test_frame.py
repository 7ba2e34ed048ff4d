"""The process contract and the request frame."""

import hashlib
import json
import os
import selectors
import signal
import socket
import subprocess
import sys
import time
from datetime import datetime
from pathlib import Path

import pytest

from conftest import SERVICE_DIR, SERVICE_FLAG, start_daemon

sys.path.insert(0, str(SERVICE_DIR))
from src.health import daemon_source_hash  # noqa: E402


def test_runtime_file__describes_this_process(daemon):
    runtime = daemon.runtime
    assert list(runtime) == ["schema_version", "port", "pid", "started_at"]
    assert runtime["schema_version"] == 1
    assert runtime["pid"] == daemon.proc.pid
    assert 0 < runtime["port"] < 65536
    started = datetime.fromisoformat(runtime["started_at"])
    assert abs(started.timestamp() - time.time()) < 30
    assert (daemon.app_data / "runtime.json").stat().st_mode & 0o077 == 0
    leftovers = [p.name for p in daemon.app_data.iterdir() if p.name.endswith(".tmp")]
    assert leftovers == []


def test_health__answers_with_the_source_hash(daemon):
    answer = daemon.get("/health")
    assert answer.status == 200
    assert answer.headers["Content-Type"] == "application/json"
    assert answer.body["daemon_source_hash"] == daemon_source_hash(SERVICE_DIR)


@pytest.mark.parametrize("token, host, status", [
    ("0" * 64, None, 401),
    ("", None, 401),
    (None, "127.0.0.1", 403),
    (None, "localhost:{port}", 403),
    (None, "127.0.0.1:1", 403),
    (None, "evil.example:{port}", 403),
])
def test_frame__refuses_wrong_credentials(daemon, token, host, status):
    if host is not None:
        host = host.format(port=daemon.port)
    answer = daemon.get("/health", token=token, host=host)
    assert answer.status == status
    assert isinstance(answer.detail, str)


def test_frame__refuses_missing_authorization(daemon):
    conn = socket.create_connection(("127.0.0.1", daemon.port))
    conn.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\nConnection: close\r\n\r\n".encode())
    reply = b""
    while chunk := conn.recv(65536):
        reply += chunk
    conn.close()
    assert reply.startswith(b"HTTP/1.1 401 ")


def test_frame__token_without_bearer_prefix_is_refused(daemon):
    answer = daemon.get("/health", headers={"Authorization": daemon.token})
    assert answer.status == 401


def test_frame__unknown_route_and_wrong_method(daemon):
    assert daemon.get("/nope").status == 404
    answer = daemon.request("DELETE", "/health")
    assert answer.status == 405
    assert answer.detail == "Method Not Allowed"


def test_frame__unknown_route_with_wrong_token_is_401(daemon):
    assert daemon.get("/nope", token="x").status == 401


def test_frame__malformed_request_line_gets_json(daemon):
    conn = socket.create_connection(("127.0.0.1", daemon.port))
    conn.sendall(b"GET /health HTTP/1.1\r\nX-Long: " + b"a" * 70000 + b"\r\n\r\n")
    reply = b""
    while chunk := conn.recv(65536):
        reply += chunk
    conn.close()
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 431")
    assert "detail" in json.loads(body)


def test_source_hash__matches_the_rule(tmp_path):
    (tmp_path / "src" / "sub").mkdir(parents=True)
    (tmp_path / "src" / "b.py").write_bytes(b"B")
    (tmp_path / "src" / "sub" / "a.py").write_bytes(b"A")
    (tmp_path / "src" / "A.py").write_bytes(b"upper")
    (tmp_path / "src" / "notes.txt").write_bytes(b"ignored")
    (tmp_path / "src" / ".py").write_bytes(b"no extension")
    (tmp_path / "src" / "c.pyc").write_bytes(b"ignored")
    expected = hashlib.sha256(b"src/A.pyupper" + b"src/b.pyB" + b"src/sub/a.pyA").hexdigest()
    assert daemon_source_hash(tmp_path) == expected


def test_source_hash__no_src_folder_hashes_nothing(tmp_path):
    assert daemon_source_hash(tmp_path) == hashlib.sha256(b"").hexdigest()


def test_process__exits_on_sigterm(fresh_daemon):
    fresh_daemon.proc.send_signal(signal.SIGTERM)
    assert fresh_daemon.proc.wait(timeout=5) == 0


def test_process__exits_when_stdin_closes(fresh_daemon):
    fresh_daemon.proc.stdin.close()
    assert fresh_daemon.proc.wait(timeout=5) == 0


def test_process__refuses_to_start_without_token(tmp_path):
    env = dict(os.environ, MURN_APP_DATA_DIR=str(tmp_path), MURN_DAEMON_TOKEN="")
    proc = subprocess.run([sys.executable, SERVICE_FLAG, "-m", "src.main"], cwd=SERVICE_DIR, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert proc.returncode == 2
    assert not (tmp_path / "runtime.json").exists()


def test_process__never_prints_the_token(tmp_path):
    with open(tmp_path / "stderr.txt", "wb") as err:
        daemon = start_daemon(tmp_path / "appdata", stderr=err)
        try:
            assert daemon.get("/health").status == 200
            assert daemon.get("/health", token="wrong").status == 401
            assert daemon.get("/nope").status == 404
        finally:
            daemon.stop()
    printed = (tmp_path / "stderr.txt").read_text()
    assert "Listening on 127.0.0.1:" in printed
    assert daemon.token not in printed


def test_frame__no_body_is_invited_from_a_stranger(daemon):
    conn = socket.create_connection(("127.0.0.1", daemon.port))
    conn.sendall((f"POST /projects HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\nAuthorization: Bearer nope\r\n"
                  "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n").encode())
    reply = b""
    while chunk := conn.recv(65536):
        reply += chunk
    conn.close()
    assert reply.startswith(b"HTTP/1.1 401 ")
    assert b"100 Continue" not in reply


def test_frame__expect_continue_from_the_shell_gets_its_answer(daemon, tmp_path):
    body = json.dumps({"path": str(tmp_path / "expect")}).encode()
    conn = socket.create_connection(("127.0.0.1", daemon.port))
    conn.sendall((f"POST /projects HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\n"
                  f"Authorization: Bearer {daemon.token}\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(body)}\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n").encode())
    assert conn.recv(65536).startswith(b"HTTP/1.1 100 Continue")
    conn.sendall(body)
    reply = b""
    while chunk := conn.recv(65536):
        reply += chunk
    conn.close()
    assert reply.startswith(b"HTTP/1.1 200 ")
    assert json.loads(reply.partition(b"\r\n\r\n")[2])["status"] == "created"


def _raw_exchange(daemon, data: bytes) -> bytes:
    conn = socket.create_connection(("127.0.0.1", daemon.port), timeout=30)
    try:
        conn.sendall(data)
        reply = b""
        while chunk := conn.recv(65536):
            reply += chunk
        return reply
    finally:
        conn.close()


def test_frame__length_with_a_non_ascii_digit_is_400(daemon):
    head = (f"POST /projects HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\n"
            f"Authorization: Bearer {daemon.token}\r\n").encode()
    for length in (b"\xb2", b"1\xb2", "٣".encode()):
        reply = _raw_exchange(daemon, head + b"Content-Length: " + length + b"\r\n\r\n{}")
        assert reply.startswith(b"HTTP/1.1 400 "), (length, reply[:80])
        assert json.loads(reply.partition(b"\r\n\r\n")[2]) == {"detail": "Bad Content-Length"}


def test_frame__body_of_too_many_values_is_refused_before_parsing(daemon, tmp_path):
    from src.server import MAX_JSON_VALUES
    crowded = daemon.post("/projects", raw=b"[" + b"{}," * MAX_JSON_VALUES + b"{}]")
    assert crowded.status == 413 and "JSON values" in crowded.detail
    # Commas and brackets inside texts are not values.
    texts = json.dumps({"path": str(tmp_path / "many"), "note": "{[,]}" * MAX_JSON_VALUES}).encode()
    assert daemon.post("/projects", raw=texts).status == 200


def test_frame__many_half_sent_requests_leave_health_answering(fresh_daemon):
    import resource
    from src.server import Server
    count = Server.MAX_CONNECTIONS + 900
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 100:
        if hard != resource.RLIM_INFINITY and hard < count + 100:
            pytest.skip("this machine allows too few open files for the test")
        resource.setrlimit(resource.RLIMIT_NOFILE, (count + 100, hard))
    opened = []
    try:
        for _ in range(count):
            conn = socket.create_connection(("127.0.0.1", fresh_daemon.port), timeout=30)
            conn.sendall(b"GET /health HT")
            opened.append(conn)
        for _ in range(3):
            assert fresh_daemon.get("/health", timeout=30).status == 200
        # The oldest half-sent requests were dropped to make room.
        opened[0].settimeout(30)
        assert opened[0].recv(100) == b""
    finally:
        for conn in opened:
            conn.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert fresh_daemon.get("/health").status == 200


def test_frame__a_request_must_arrive_whole_by_its_deadline(tmp_path):
    daemon = start_daemon(tmp_path / "appdata", env={"MURN_REQUEST_DEADLINE_S": "1"})
    try:
        head = (f"POST /projects HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\n"
                f"Authorization: Bearer {daemon.token}\r\nContent-Length: 200\r\n\r\n").encode()
        for first in (b"GET /health HTTP/1.1\r\nX-Slow: ", head):
            conn = socket.create_connection(("127.0.0.1", daemon.port), timeout=30)
            conn.sendall(first)
            # One byte at a time keeps every single read short; the whole request is still late.
            closed = False
            for _ in range(200):
                try:
                    conn.sendall(b"a")
                    conn.settimeout(0.1)
                    if conn.recv(65536) == b"":
                        closed = True
                        break
                except TimeoutError:
                    continue
                except OSError:
                    closed = True
                    break
            conn.close()
            assert closed, first
        assert daemon.get("/health").status == 200
    finally:
        daemon.stop()


def test_frame__slow_bodies_hold_no_handler_and_are_answered_at_their_deadline(tmp_path):
    from src.server import Server
    daemon = start_daemon(tmp_path / "appdata", env={"MURN_REQUEST_DEADLINE_S": "8"})
    slow = []
    try:
        # More callers with the token than there are handler threads, each sending its body slowly.
        for n in range(Server.MAX_HANDLERS + 8):
            conn = socket.create_connection(("127.0.0.1", daemon.port), timeout=30)
            conn.sendall((f"POST /projects HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\n"
                          f"Authorization: Bearer {daemon.token}\r\nContent-Type: application/json\r\n"
                          "Content-Length: 1000\r\n\r\n{\"path\": ").encode())
            slow.append(conn)
        time.sleep(0.5)
        for _ in range(3):
            assert daemon.get("/health", timeout=3).status == 200
        # A whole request still goes through beside them, on a connection that sends it in pieces.
        body = json.dumps({"path": str(tmp_path / "beside")}).encode()
        head = (f"POST /projects HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\nAuthorization: Bearer {daemon.token}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
        whole = socket.create_connection(("127.0.0.1", daemon.port), timeout=10)
        for piece in (head, body[:5], body[5:]):
            whole.sendall(piece)
            time.sleep(0.1)
        reply = b""
        while chunk := whole.recv(65536):
            reply += chunk
        whole.close()
        assert reply.startswith(b"HTTP/1.1 200 "), reply[:80]
        # At the deadline each slow caller is answered, then dropped.
        for conn in slow:
            conn.settimeout(30)
            reply = b""
            while chunk := conn.recv(65536):
                reply += chunk
            assert reply.startswith(b"HTTP/1.1 408 "), reply[:80]
            assert json.loads(reply.partition(b"\r\n\r\n")[2]) == {"detail": "The request was not sent in time"}
    finally:
        for conn in slow:
            conn.close()
        daemon.stop()


def test_frame__an_oversized_body_is_dropped_without_a_handler(tmp_path):
    from src.server import DEFAULT_MAX_BODY, Server
    daemon = start_daemon(tmp_path / "appdata", env={"MURN_REQUEST_DEADLINE_S": "8"})
    refused = []
    try:
        for _ in range(Server.MAX_HANDLERS + 8):
            conn = socket.create_connection(("127.0.0.1", daemon.port), timeout=30)
            conn.sendall((f"POST /projects HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\n"
                          f"Authorization: Bearer {daemon.token}\r\n"
                          f"Content-Length: {DEFAULT_MAX_BODY + 1}\r\n\r\n").encode() + b"x" * 1000)
            refused.append(conn)
        time.sleep(0.5)
        # Their bodies never come, and /health does not wait for them.
        for _ in range(3):
            assert daemon.get("/health", timeout=3).status == 200
        for conn in refused:
            conn.settimeout(30)
            assert conn.recv(65536).startswith(b"HTTP/1.1 413 ")
    finally:
        for conn in refused:
            conn.close()
        daemon.stop()


def test_start__removes_temporaries_left_by_a_crash(tmp_path):
    app_data, project, outside = tmp_path / "appdata", tmp_path / "site", tmp_path / "outside"
    daemon = start_daemon(app_data)
    try:
        project_id = daemon.post("/projects", {"path": str(project)}).body["project_id"]
        assert daemon.post(f"/projects/{project_id}/sessions/save",
                           {"session_id": "t-1", "provider": "p", "model": "m", "title": "", "messages": [],
                            "blueprint": None, "result": None, "cycles": []}).status == 200
    finally:
        daemon.stop()
    outside.mkdir()
    (project / ".murn" / "truth" / "decisions").mkdir(parents=True)
    (project / ".murn" / "elsewhere").symlink_to(outside)
    stale = [app_data / ".projects.json.1a2b3c4d.tmp", project / ".murn" / "sessions" / ".t-1.json.1a2b3c4d.tmp",
             project / ".murn" / "truth" / "decisions" / ".d.json.99.tmp"]
    kept = [project / ".murn" / "sessions" / "t-1.json", project / ".murn" / "sessions" / "notes.tmp",
            outside / ".x.json.1a2b3c4d.tmp"]
    for path in stale + kept[1:]:
        path.write_text("{")
        os.utime(path, (time.time() - 60, time.time() - 60))
    (app_data / "runtime.json").unlink()
    daemon = start_daemon(app_data)
    try:
        deadline = time.monotonic() + 20
        while any(path.exists() for path in stale) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert [path for path in stale if path.exists()] == []
        assert all(path.exists() for path in kept)
        assert daemon.get(f"/projects/{project_id}/sessions").body[0]["id"] == "t-1"
    finally:
        daemon.stop()


def test_frame__at_the_cap_with_every_connection_served_a_new_one_is_refused_at_once(tmp_path):
    import threading
    from src import server as frame

    class Small(frame.Server):
        MAX_CONNECTIONS = 3
        MAX_HANDLERS = 1

    gate = threading.Event()
    frame.route("GET", "/_hold")(lambda request: gate.wait(30) and {"held": True})
    server = Small(frame.App(token="t" * 64, app_data_dir=tmp_path))
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    request = (f"GET /_hold HTTP/1.1\r\nHost: 127.0.0.1:{server.app.port}\r\nAuthorization: Bearer {'t' * 64}\r\n"
               "Connection: close\r\n\r\n").encode()
    held = []
    try:
        for _ in range(3):
            conn = socket.create_connection(("127.0.0.1", server.app.port), timeout=30)
            conn.sendall(request)
            held.append(conn)
        deadline = time.monotonic() + 20
        while (server._waiting or server._open < 3) and time.monotonic() < deadline:
            time.sleep(0.02)  # until all three are handed over
        refused = _raw_exchange(type("D", (), {"port": server.app.port})(), request)
        assert refused.startswith(b"HTTP/1.1 503 ")
        assert json.loads(refused.partition(b"\r\n\r\n")[2]) == {"detail": "Too many connections"}
        gate.set()
        for conn in held:
            reply = b""
            while chunk := conn.recv(65536):
                reply += chunk
            assert reply.startswith(b"HTTP/1.1 200 "), reply[:60]
    finally:
        gate.set()
        for conn in held:
            conn.close()
        server.shutdown()
        server.server_close()
        frame.ROUTES[:] = [r for r in frame.ROUTES if r.pattern != "/_hold"]


def test_frame__out_of_descriptors_it_rests_instead_of_spinning(tmp_path):
    import errno
    import threading
    from src import server as frame

    server = frame.Server(frame.App(token="t" * 64, app_data_dir=tmp_path))

    class Exhausted:
        """The listener while the process has no descriptor left."""

        def __init__(self, real):
            self.real, self.attempts, self.full = real, 0, True

        def fileno(self):
            return self.real.fileno()

        def accept(self):
            self.attempts += 1
            if self.full:
                raise OSError(errno.EMFILE, "Too many open files")
            return self.real.accept()

    listener = server.listener
    server._selector.unregister(listener)
    server.listener = Exhausted(listener)
    server._selector.register(server.listener, selectors.EVENT_READ)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    try:
        conn = socket.create_connection(("127.0.0.1", server.app.port), timeout=30)
        conn.sendall((f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{server.app.port}\r\n"
                      f"Authorization: Bearer {'t' * 64}\r\nConnection: close\r\n\r\n").encode())
        time.sleep(1)
        assert 1 <= server.listener.attempts < 50
        server.listener.full = False
        reply = b""
        while chunk := conn.recv(65536):
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 ")
        conn.close()
    finally:
        server.shutdown()
        server.listener = listener
        server.server_close()


def test_frame__while_routes_load_every_request_waits_and_a_failed_load_is_503(tmp_path):
    import threading
    from src import health, server as frame  # noqa: F401 - health registers /health

    frame.route("GET", "/_late")(lambda request: {"late": True})
    server = frame.Server(frame.App(token="t" * 64, app_data_dir=tmp_path))
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def request(path):
        return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{server.app.port}\r\nAuthorization: Bearer {'t' * 64}\r\n"
                "Connection: close\r\n\r\n").encode()

    def answer(conn):
        conn.settimeout(30)
        reply = b""
        while chunk := conn.recv(65536):
            reply += chunk
        return reply

    try:
        for outcome in ("loaded", "failed"):
            frame.ROUTES_LOADED.start(30)
            waiting = []
            for path in ("/health", "/_late"):
                conn = socket.create_connection(("127.0.0.1", server.app.port), timeout=30)
                conn.sendall(request(path))
                waiting.append(conn)
            for conn in waiting:
                conn.settimeout(0.5)
                with pytest.raises(socket.timeout):
                    conn.recv(65536)
            if outcome == "loaded":
                frame.ROUTES_LOADED.finish()
                replies = [answer(conn) for conn in waiting]
                assert replies[0].startswith(b"HTTP/1.1 200 ") and b"daemon_source_hash" in replies[0]
                assert replies[1].startswith(b"HTTP/1.1 200 ") and replies[1].endswith(b'{"late":true}')
            else:
                frame.ROUTES_LOADED.fail("src.chat did not load (ImportError)")
                for reply in [answer(conn) for conn in waiting]:
                    assert reply.startswith(b"HTTP/1.1 503 "), reply[:60]
                    assert json.loads(reply.partition(b"\r\n\r\n")[2]) == {
                        "detail": "The service could not start: src.chat did not load (ImportError)"}
            for conn in waiting:
                conn.close()
        # A load that never settles leaves no request waiting past its limit.
        frame.ROUTES_LOADED.start(0.2)
        started = time.monotonic()
        reply = _raw_exchange(type("D", (), {"port": server.app.port})(), request("/health"))
        assert reply.startswith(b"HTTP/1.1 503 ") and b"still starting" in reply
        assert time.monotonic() - started < 10
    finally:
        frame.ROUTES_LOADED.finish()
        frame.ROUTES_LOADED.failure = ""
        server.shutdown()
        server.server_close()
        frame.ROUTES[:] = [r for r in frame.ROUTES if r.pattern != "/_late"]


def test_byte_code_compiled_at_run_time_is_owner_only(tmp_path):
    app_data = tmp_path / "appdata"
    old = os.umask(0o022)
    try:
        running = start_daemon(app_data, env={"PYTHONDONTWRITEBYTECODE": ""})
    finally:
        os.umask(old)
    try:
        # A route loads the modules it needs on first use.
        assert running.get("/projects").status == 200
    finally:
        running.stop()
    cache = app_data / "pycache"
    written = [p for p in cache.rglob("*") if p.is_file()]
    assert any(p.name.startswith("sandbox.") for p in written), "the service compiled nothing"
    loose = [f"{p.stat().st_mode & 0o777:o} {p}" for p in [cache, *cache.rglob("*")] if p.stat().st_mode & 0o077]
    assert loose == []


def _broken_service(tmp_path: Path, chat_source: str) -> Path:
    """A copy of the service whose chat module is replaced by `chat_source`."""
    import shutil
    copy = tmp_path / "service"
    shutil.copytree(SERVICE_DIR / "src", copy / "src", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(SERVICE_DIR / "models.toml", copy / "models.toml")
    (copy / "src" / "chat.py").write_text(chat_source)
    return copy


@pytest.mark.parametrize("chat_source, limit, reason", [
    ("import no_such_module_here\n", "20", "src.chat did not load (ModuleNotFoundError)"),
    ("raise RuntimeError('broken')\n", "20", "src.chat did not load (RuntimeError)"),
    ("import time\ntime.sleep(120)\n", "1", "src.chat did not load within 1 s"),
], ids=["missing-import", "raising-module", "hanging-import"])
def test_start__a_route_module_that_does_not_load_is_never_reported_ready(tmp_path, chat_source, limit, reason):
    daemon = start_daemon(tmp_path / "appdata", env={"MURN_ROUTE_LOAD_LIMIT_S": limit},
                          stderr=(tmp_path / "stderr.txt").open("wb"),
                          service_dir=_broken_service(tmp_path, chat_source))
    try:
        for path in ("/health", "/projects"):
            answer = daemon.get(path, timeout=30)
            assert answer.status == 503, (path, answer)
            assert answer.detail == f"The service could not start: {reason}"
        # It keeps answering so until it is stopped; it is not left running on its own.
        assert daemon.proc.poll() is None
    finally:
        status = daemon.stop()
    assert status == 1
    printed = (tmp_path / "stderr.txt").read_text()
    assert f"Could not start: {reason}. Answering 503 until stopped." in printed
    assert "Listening on" not in printed
