"""The HTTP frame every call to the service goes through.

Owns: the loopback listener, the checks every request must pass (its `Host` is
127.0.0.1 with our own port, else 403; it carries our bearer token, else 401;
its body is within the route's cap, else 413), reading JSON bodies, validating
the ids in the path, and turning every outcome into a JSON answer. A refusal is
always {"detail": "<one text>"}.

Routes are registered with the `route` decorator into `ROUTES`; a handler takes
a `Request` and returns a JSON value (answered with 200) or a `Reply`, or raises
`HttpError`. Path patterns name their parameters in braces; a parameter called
project_id, session_id or decision_id is checked against the id rule before the
handler runs.
"""

from __future__ import annotations

import errno
import hmac
import json
import os
import queue
import re
import selectors
import socket
import socketserver
import threading
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from typing import Any, Callable
from urllib.parse import parse_qsl, urlsplit

from . import ids
from .log import log
from .storage import loads_strict

DEFAULT_MAX_BODY = 32 * 1024 * 1024
# Parsed JSON costs far more memory than its text: `[{},{},...]` is a hundred bytes per
# two bytes sent, so the count of values in one body is bounded as well as its size.
MAX_JSON_VALUES = 1_000_000
_JSON_STRING = re.compile(rb'"[^"\\]*(?:\\.[^"\\]*)*"')

# A save that met a full disk: nothing of it was written (every record is written whole or not at all).
DISK_FULL = "This computer's disk is full, so nothing was saved. Free up some space, then try again."
_DISK_FULL_ERRORS = (errno.ENOSPC, errno.EDQUOT)
# A body over its route's cap is still read, and dropped, up to this much, so that the caller
# gets the 413 answer rather than a connection reset in the middle of sending.
MAX_DISCARDED_BODY = 256 * 1024 * 1024
# The body of a request that has no route is read and dropped up to this size before the answer.
SMALL_BODY = 1 << 20

# Texts the shell's own clients use for the same refusals.
ID_PARAMS = {
    "project_id": "Invalid project_id",
    "session_id": "Invalid session_id",
    "decision_id": "Invalid decision id",
}


@dataclass
class App:
    """Settings of one running service, shared read-only by every request."""

    token: str
    app_data_dir: Path
    models_toml: Path | None = None
    source_hash: str = ""
    port: int = 0


class HttpError(Exception):
    """A refusal answered as {"detail": detail} with `status`."""

    def __init__(self, status: int, detail: str):
        super().__init__(detail)
        self.status = int(status)
        self.detail = detail


@dataclass
class Reply:
    """A JSON answer with a status other than 200."""

    status: int
    body: Any


@dataclass
class Route:
    method: str
    pattern: str
    regex: re.Pattern
    handler: Callable[["Request"], Any]
    max_body: int


ROUTES: list[Route] = []


class RouteLoading:
    """Whether the route modules are loaded. While they load every request waits (for at most
    `limit` and a moment more); once their loading failed, or never settles, every request, /health
    included, is answered 503, so the service is never taken for ready."""

    def __init__(self):
        self._settled = threading.Event()
        self._settled.set()
        self.failure = ""
        self.limit = 0.0

    def start(self, limit: float) -> None:
        self.failure = ""
        self.limit = limit
        self._settled.clear()

    def finish(self) -> None:
        self._settled.set()

    def settled(self) -> bool:
        return self._settled.is_set()

    def fail(self, why: str) -> None:
        self.failure = why
        self._settled.set()

    def refusal(self) -> str | None:
        """None once the routes are loaded; else why nothing can be answered."""
        if not self._settled.wait(self.limit + 1.0):
            return "The service is still starting"
        return f"The service could not start: {self.failure}" if self.failure else None


ROUTES_LOADED = RouteLoading()

_PARAM = re.compile(r"\{([a-z_]+)\}")


def _compile(pattern: str) -> re.Pattern:
    parts = []
    last = 0
    for match in _PARAM.finditer(pattern):
        parts.append(re.escape(pattern[last:match.start()]))
        parts.append(f"(?P<{match.group(1)}>[^/]*)")
        last = match.end()
    parts.append(re.escape(pattern[last:]))
    return re.compile("".join(parts))


def route(method: str, pattern: str, *, max_body: int = DEFAULT_MAX_BODY):
    """Register the decorated function for `method` on `pattern`."""

    def register(handler):
        ROUTES.append(Route(method.upper(), pattern, _compile(pattern), handler, max_body))
        return handler

    return register


@dataclass
class Request:
    method: str
    path: str
    params: dict[str, str]
    query: dict[str, str]
    headers: Any
    body: bytes
    app: App
    _parsed: Any = field(default=None, repr=False)

    def json(self) -> Any:
        """The body as strict JSON (no duplicate keys, NaN or Infinity); 400 otherwise."""
        if self._parsed is None:
            if not self.body:
                raise HttpError(400, "The request needs a JSON body")
            if _json_values_at_most(self.body) > MAX_JSON_VALUES:
                raise HttpError(413, f"The request body holds more than {MAX_JSON_VALUES} JSON values")
            try:
                text = self.body.decode("utf-8")
            except UnicodeDecodeError:
                raise HttpError(400, "The request body is not UTF-8") from None
            try:
                value = loads_strict(text)
            except ValueError as err:
                raise HttpError(400, f"Invalid JSON body: {err}") from None
            try:
                encode_json(value)
            except UnicodeEncodeError:
                # A lone surrogate escape parses, but could never be written out again.
                raise HttpError(400, "Invalid JSON body: a text holds an unpaired surrogate") from None
            self._parsed = (value,)
        return self._parsed[0]

    def json_object(self) -> dict:
        value = self.json()
        if not isinstance(value, dict):
            raise HttpError(400, "The request body must be a JSON object")
        return value


def _json_values_at_most(body: bytes) -> int:
    """An upper bound of the values in a JSON text: every value but the first follows a
    comma or opens a container."""
    def structural(text: bytes) -> int:
        return text.count(b",") + text.count(b"[") + text.count(b"{") + 1

    bound = structural(body)
    if bound <= MAX_JSON_VALUES:
        return bound
    # Commas and brackets inside texts are not values.
    return structural(_JSON_STRING.sub(b"0", body))


def encode_json(value: Any) -> bytes:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class _Handler(BaseHTTPRequestHandler):
    """Answers the one request whose head is in `conn`'s buffer."""

    protocol_version = "HTTP/1.1"
    server_version = "MurnDaemon"
    sys_version = ""

    def __init__(self, conn: "_Connection", server: "Server"):
        self.conn = conn
        super().__init__(conn.sock, conn.address, server)

    def setup(self):
        self.connection = self.request
        self.rfile = _Reader(self.conn)
        self.wfile = socketserver._SocketWriter(self.connection)

    def handle(self):
        # One request per hand-over: between requests the connection waits without a thread.
        self.close_connection = True
        self.handle_one_request()

    def finish(self):
        pass

    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    # The standard access log would print paths and queries, which can hold the founder's text.
    def log_message(self, format, *args):
        pass

    def send_error(self, code, message=None, explain=None):
        # Requests refused while parsing (bad request line, oversized headers) get JSON too.
        self.close_connection = True
        try:
            phrase = HTTPStatus(code).phrase
        except ValueError:
            phrase = "Error"
        self._send(code, {"detail": phrase}, {})

    def _dispatch(self) -> None:
        app: App = self.server.app
        try:
            status, body, extra = self._answer(app)
        except _Abort:
            self.close_connection = True
            return
        self.connection.settimeout(self.server.WRITE_TIMEOUT)
        self._send(status, body, extra)
        if self._unread:
            self._discard_rest()

    _unread = 0

    def _discard_rest(self) -> None:
        """Leave the rest of a refused body (up to a bound and the request's deadline) to the
        waiting thread to read and drop, so that closing the connection does not reset it before
        the caller has read the answer, and no handler thread waits on a slow sender."""
        left = min(self._unread, MAX_DISCARDED_BODY)
        taken = min(left, len(self.conn.buffer))
        del self.conn.buffer[:taken]
        left -= taken
        try:
            self.connection.shutdown(socket.SHUT_WR)
        except OSError:
            return
        self.conn.discarding = left

    def handle_expect_100(self):
        if self.conn.continued:
            return True  # the waiting thread invited the body and has it whole
        # Invite the body only from a caller that would be answered at all.
        refusal = self._refuse_caller(self.server.app)
        if refusal is not None:
            self.close_connection = True
            self._send(*refusal)
            return False
        return super().handle_expect_100()

    def _refuse_caller(self, app: App):
        hosts = self.headers.get_all("Host") or []
        if not _host_is_ours(hosts, app):
            return 403, {"detail": "Forbidden"}, {}
        auths = self.headers.get_all("Authorization") or []
        if not _authorization_is_ours(auths, app):
            return 401, {"detail": "Unauthorized"}, {"WWW-Authenticate": "Bearer"}
        return None

    def _answer(self, app: App):
        refusal = self._refuse_caller(app)
        if refusal is not None:
            return refusal

        target = self.path
        if not target.startswith("/"):
            return 400, {"detail": "Bad request target"}, {}
        parts = urlsplit(target)
        path = parts.path
        not_started = ROUTES_LOADED.refusal()
        if not_started is not None:
            self.close_connection = True
            return 503, {"detail": not_started}, {}

        allowed = []
        found = None
        for candidate in ROUTES:
            match = candidate.regex.fullmatch(path)
            if match is None:
                continue
            if candidate.method == self.command:
                found = (candidate, match)
                break
            allowed.append(candidate.method)
        if found is None:
            self._drain_small_body()
            if allowed:
                return 405, {"detail": "Method Not Allowed"}, {"Allow": ", ".join(sorted(set(allowed)))}
            return 404, {"detail": "Not Found"}, {}
        chosen, match = found

        body = self._read_body(chosen.max_body)
        if isinstance(body, tuple):
            return body

        params = match.groupdict()
        for name, value in params.items():
            refusal = ID_PARAMS.get(name)
            if refusal is not None and not ids.is_valid_id(value):
                return 400, {"detail": refusal}, {}

        query: dict[str, str] = {}
        for key, value in parse_qsl(parts.query, keep_blank_values=True):
            query.setdefault(key, value)

        request = Request(self.command, path, params, query, self.headers, body, app)
        try:
            result = chosen.handler(request)
        except HttpError as err:
            return err.status, {"detail": err.detail}, {}
        except OSError as err:
            if err.errno not in _DISK_FULL_ERRORS:
                return self._failed(chosen, err)
            log(f"{self.command} {chosen.pattern} met a full disk")
            return 507, {"detail": DISK_FULL}, {}
        except Exception as err:  # noqa: BLE001 - every failure must still be answered
            return self._failed(chosen, err)
        if isinstance(result, Reply):
            return result.status, result.body, {}
        return 200, result, {}

    def _failed(self, chosen: Route, err: BaseException):
        tb = err.__traceback__
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        where = f"{Path(tb.tb_frame.f_code.co_filename).name}:{tb.tb_lineno}" if tb else "?"
        # The type and place only: an exception's text can quote the request.
        log(f"{self.command} {chosen.pattern} failed with {type(err).__name__} at {where}")
        return 500, {"detail": "Internal error"}, {}

    def _read_body(self, cap: int):
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            return 411, {"detail": "A Content-Length is required"}, {}
        lengths = self.headers.get_all("Content-Length") or []
        if not lengths:
            return b""
        length = _content_length(lengths)
        if length is None:
            self.close_connection = True
            return 400, {"detail": "Bad Content-Length"}, {}
        if length > cap:
            # The connection carries no other request after this one: what is left of the body
            # is dropped once the answer is out (see `_discard_rest`).
            self.close_connection = True
            self._unread = length
            return 413, {"detail": f"The request body is larger than {cap} bytes"}, {}
        data = self.rfile.read(length) if length else b""
        if len(data) != length:
            raise _Abort()
        return data

    def _drain_small_body(self) -> None:
        lengths = self.headers.get_all("Content-Length") or []
        length = _content_length(lengths) if len(lengths) == 1 else None
        if length is not None and length <= SMALL_BODY and not self.headers.get("Transfer-Encoding"):
            self.rfile.read(length)
        elif lengths or self.headers.get("Transfer-Encoding"):
            self.close_connection = True

    def _send(self, status: int, body: Any, extra: dict) -> None:
        try:
            data = encode_json(body)
        except (TypeError, ValueError, UnicodeEncodeError) as err:
            log(f"An answer could not be written as JSON ({type(err).__name__})")
            status, data, extra = 500, encode_json({"detail": "Internal error"}), {}
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for name, value in extra.items():
                self.send_header(name, value)
            if self.close_connection:
                self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
        except OSError:
            self.close_connection = True


_DIGITS = re.compile(r"[0-9]+")


def _content_length(values: list[str]) -> int | None:
    """The one length all Content-Length headers give, in ASCII digits; None otherwise."""
    if len(set(values)) != 1:
        return None
    text = values[0].strip(" \t")
    return int(text) if _DIGITS.fullmatch(text) else None


class _Abort(Exception):
    """The client went away in the middle of its request."""


def _token_matches(header: str, token: str) -> bool:
    if not header.startswith("Bearer "):
        return False
    return hmac.compare_digest(header[len("Bearer "):].encode("utf-8"), token.encode("utf-8"))


def _host_is_ours(hosts: list[str], app: App) -> bool:
    return hosts == [f"127.0.0.1:{app.port}"]


def _authorization_is_ours(auths: list[str], app: App) -> bool:
    return len(auths) == 1 and _token_matches(auths[0], app.token)


class _Connection:
    """One accepted socket and what has been read from it but not yet used."""

    def __init__(self, sock: socket.socket, address, deadline: float):
        self.sock = sock
        self.address = address
        self.buffer = bytearray()
        self.deadline = deadline
        # Where the request in the buffer ends, once its head is read and its body awaited.
        self.request_end: int | None = None
        # Whether "100 Continue" was already sent for the request in the buffer.
        self.continued = False
        # Bytes of a refused body still to be read and dropped before the connection closes.
        self.discarding = 0

    def head_end(self) -> int:
        """The offset just past the request head in the buffer, or -1 while it is incomplete."""
        ends = [at + len(mark) for mark in (b"\r\n\r\n", b"\n\n") if (at := self.buffer.find(mark)) >= 0]
        return min(ends) if ends else -1

    def head_complete(self) -> bool:
        return self.head_end() >= 0

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


def _head_fields(head: bytes) -> tuple[str, dict[str, list[str]]]:
    """The request line and the header values by lower-case name (only to decide whether to wait
    for a body; the handler reads the head again, strictly)."""
    lines = head.decode("latin-1").split("\n")
    fields: dict[str, list[str]] = {}
    for line in lines[1:]:
        name, colon, value = line.rstrip("\r").partition(":")
        if colon:
            fields.setdefault(name.strip().lower(), []).append(value.strip(" \t"))
    return lines[0].rstrip("\r"), fields


class _Reader:
    """The handler's input: the connection's buffer, refilled until the request's deadline."""

    def __init__(self, conn: _Connection):
        self.conn = conn

    def _fill(self, want: int) -> bool:
        remaining = self.conn.deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("the request was not sent in time")
        self.conn.sock.settimeout(remaining)
        chunk = self.conn.sock.recv(max(65536, min(want, 1 << 20)))
        if not chunk:
            return False
        self.conn.buffer += chunk
        return True

    def _take(self, count: int) -> bytes:
        buffer = self.conn.buffer
        data = bytes(buffer[:count])
        del buffer[:count]
        return data

    def readline(self, limit: int = -1) -> bytes:
        buffer = self.conn.buffer
        while True:
            end = buffer.find(b"\n")
            if end >= 0 and (limit < 0 or end < limit):
                return self._take(end + 1)
            if 0 <= limit <= len(buffer) or not self._fill(65536):
                return self._take(len(buffer) if limit < 0 else min(limit, len(buffer)))

    def read(self, size: int) -> bytes:
        while len(self.conn.buffer) < size and self._fill(size - len(self.conn.buffer)):
            pass
        return self._take(min(size, len(self.conn.buffer)))


def _body_cap(method: str, target: str) -> int:
    """The body cap of the route a request goes to: a small body for no route (what the handler
    reads and drops), the largest cap while the routes are still loading."""
    path = urlsplit(target).path
    if not ROUTES_LOADED.settled():
        return max([DEFAULT_MAX_BODY, *(candidate.max_body for candidate in ROUTES)])
    for candidate in ROUTES:
        if candidate.method == method and candidate.regex.fullmatch(path):
            return candidate.max_body
    return SMALL_BODY


def setting_seconds(name: str, default: float) -> float:
    """A time limit from the environment, which may only lower `default`."""
    try:
        value = float(os.environ.get(name, ""))
    except ValueError:
        return default
    return min(value, default) if value > 0 else default


def _refusal_bytes(status: int, detail: str) -> bytes:
    body = encode_json({"detail": detail})
    head = (f"HTTP/1.1 {status} {HTTPStatus(status).phrase}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
    return head.encode("ascii") + body


class Server:
    """The loopback listener.

    One thread waits on every connection until its request head has arrived, so a
    slow or silent client costs a buffer, not a thread. Whole heads go to a fixed
    pool of handler threads, which read the body and answer. Every request must
    arrive whole (head and body) by one deadline; connections are capped, and at
    the cap the oldest connection still sending its head is dropped for the new
    one, or the new one is refused at once when every connection is being served.
    """

    MAX_CONNECTIONS = 256
    MAX_HANDLERS = 32
    MAX_HEAD = 64 * 1024
    REQUEST_DEADLINE = 60.0
    # Writing an answer to a reader that stopped reading gives up after this long.
    WRITE_TIMEOUT = 120.0

    def __init__(self, app: App):
        self.app = app
        self.deadline = setting_seconds("MURN_REQUEST_DEADLINE_S", self.REQUEST_DEADLINE)
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.listener.setblocking(False)
        self.server_address = self.listener.getsockname()
        app.port = self.server_address[1]
        self._selector = selectors.DefaultSelector()
        self._selector.register(self.listener, selectors.EVENT_READ)
        self._wake_read, self._wake_write = socket.socketpair()
        self._wake_read.setblocking(False)
        self._selector.register(self._wake_read, selectors.EVENT_READ)
        self._lock = threading.Lock()
        self._returned: list[_Connection] = []
        self._waiting: dict[socket.socket, _Connection] = {}
        self._open = 0
        self._jobs: queue.SimpleQueue = queue.SimpleQueue()
        self._stop = threading.Event()
        self._stopped = threading.Event()
        self._accept_resumes = 0.0
        self._workers = [threading.Thread(target=self._work, name=f"handler-{n}", daemon=True)
                         for n in range(self.MAX_HANDLERS)]
        for worker in self._workers:
            worker.start()

    # ---- the waiting thread ----------------------------------------------------------------

    def serve_forever(self, poll_interval: float = 0.5) -> None:
        try:
            while not self._stop.is_set():
                for key, _ in self._selector.select(poll_interval):
                    if key.fileobj is self.listener:
                        self._accept()
                    elif key.fileobj is self._wake_read:
                        self._take_back()
                    else:
                        self._receive(self._waiting[key.fileobj])
                self._expire()
                if self._accept_resumes and time.monotonic() >= self._accept_resumes:
                    self._accept_resumes = 0.0
                    self._selector.register(self.listener, selectors.EVENT_READ)
        finally:
            self._stopped.set()

    def _accept(self) -> None:
        for _ in range(64):
            try:
                sock, address = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                # Out of descriptors: what is already open still gets served, and accepting
                # rests a moment instead of waking this thread over and over.
                log("A connection could not be accepted; accepting again shortly")
                self._selector.unregister(self.listener)
                self._accept_resumes = time.monotonic() + 0.5
                return
            with self._lock:
                full = self._open >= self.MAX_CONNECTIONS
                if not full:
                    self._open += 1
            if full and self._waiting:
                oldest = min(self._waiting.values(), key=lambda conn: conn.deadline)
                self._drop(oldest)
                with self._lock:
                    self._open += 1
                full = False
            if full:
                self._refuse(sock, 503, "Too many connections")
                continue
            sock.setblocking(False)
            self._watch(_Connection(sock, address, time.monotonic() + self.deadline))

    def _watch(self, conn: _Connection) -> None:
        conn.sock.setblocking(False)
        self._waiting[conn.sock] = conn
        self._selector.register(conn.sock, selectors.EVENT_READ)
        if not conn.discarding:
            self._advance(conn)

    def _receive(self, conn: _Connection) -> None:
        try:
            chunk = conn.sock.recv(65536 if not conn.discarding else min(conn.discarding, 1 << 20))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        if not chunk:
            self._drop(conn)
            return
        if conn.discarding:
            conn.discarding -= len(chunk)
            if conn.discarding <= 0:
                self._drop(conn)
            return
        conn.buffer += chunk
        self._advance(conn)

    def _advance(self, conn: _Connection) -> None:
        """Hand the connection over once its request is whole: the head, and the body of a caller
        of ours, so that a slow body holds a buffer here and never a handler thread."""
        if conn.request_end is None:
            end = conn.head_end()
            if end < 0:
                if len(conn.buffer) > self.MAX_HEAD:
                    self._unwatch(conn)
                    self._refuse(conn.sock, 431, "Request Header Fields Too Large")
                    self._closed()
                return
            conn.request_end = end + self._body_to_wait_for(conn, end)
        if len(conn.buffer) >= conn.request_end:
            conn.request_end = None
            self._hand_over(conn)

    def _body_to_wait_for(self, conn: _Connection, head_end: int) -> int:
        """How many body bytes to collect before the handler runs. Only a caller with our host and
        token is waited for, with one plain length within the largest route cap; everything else
        goes to the handler at once, which refuses it or reads what it needs."""
        conn.continued = False
        request_line, fields = _head_fields(bytes(conn.buffer[:head_end]))
        if not _host_is_ours(fields.get("host", []), self.app) or \
                not _authorization_is_ours(fields.get("authorization", []), self.app):
            return 0
        lengths = fields.get("content-length", [])
        length = _content_length(lengths) if lengths else None
        method, _, rest = request_line.partition(" ")
        if length is None or length == 0 or "transfer-encoding" in fields or \
                length > _body_cap(method, rest.partition(" ")[0]):
            return 0
        if [value.lower() for value in fields.get("expect", [])] == ["100-continue"] and \
                request_line.endswith("HTTP/1.1") and len(conn.buffer) < head_end + length:
            try:
                conn.sock.send(b"HTTP/1.1 100 Continue\r\n\r\n")
                conn.continued = True
            except OSError:
                return 0
        return length

    def _hand_over(self, conn: _Connection) -> None:
        self._unwatch(conn)
        self._jobs.put(conn)

    def _unwatch(self, conn: _Connection) -> None:
        del self._waiting[conn.sock]
        self._selector.unregister(conn.sock)

    def _drop(self, conn: _Connection) -> None:
        self._unwatch(conn)
        conn.close()
        self._closed()

    def _closed(self) -> None:
        with self._lock:
            self._open -= 1

    def _refuse(self, sock: socket.socket, status: int, detail: str) -> None:
        try:
            sock.setblocking(False)
            sock.send(_refusal_bytes(status, detail))
            sock.shutdown(socket.SHUT_WR)
            # Closing with the request unread would reset the connection before the answer is read.
            while sock.recv(65536):
                pass
        except OSError:
            pass
        try:
            sock.close()
        except OSError:
            pass

    def _expire(self) -> None:
        now = time.monotonic()
        for conn in [conn for conn in self._waiting.values() if conn.deadline <= now]:
            if conn.request_end is not None:
                # A body that did not arrive in time is answered before it is dropped.
                self._unwatch(conn)
                self._refuse(conn.sock, 408, "The request was not sent in time")
                self._closed()
            else:
                self._drop(conn)

    def _take_back(self) -> None:
        try:
            while self._wake_read.recv(4096):
                pass
        except (BlockingIOError, InterruptedError):
            pass
        with self._lock:
            returned, self._returned = self._returned, []
        for conn in returned:
            self._watch(conn)

    # ---- the handlers ------------------------------------------------------------------------

    def _work(self) -> None:
        while True:
            conn = self._jobs.get()
            if conn is None:
                return
            keep = False
            try:
                conn.sock.setblocking(True)
                handler = _Handler(conn, self)
                keep = not handler.close_connection or conn.discarding > 0
            except Exception:  # noqa: BLE001 - one connection's failure never ends a handler thread
                self.handle_error(conn.sock, conn.address)
            if keep and not self._stop.is_set():
                if not conn.discarding:
                    conn.deadline = time.monotonic() + self.deadline
                with self._lock:
                    self._returned.append(conn)
                try:
                    self._wake_write.send(b"x")
                except OSError:
                    pass
            else:
                conn.close()
                self._closed()

    def handle_error(self, request, client_address):
        log("A connection failed before it could be answered")

    # ---- stopping ----------------------------------------------------------------------------

    def shutdown(self) -> None:
        self._stop.set()
        self._stopped.wait()

    def server_close(self) -> None:
        self._stop.set()
        for _ in self._workers:
            self._jobs.put(None)
        for conn in list(self._waiting.values()):
            conn.close()
        self._waiting.clear()
        for sock in (self.listener, self._wake_read, self._wake_write):
            sock.close()
        self._selector.close()
