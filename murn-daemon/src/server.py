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

import hmac
import json
import re
import socketserver
from dataclasses import dataclass, field
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Callable
from urllib.parse import parse_qsl, urlsplit

from . import ids
from .log import log
from .storage import loads_strict

DEFAULT_MAX_BODY = 32 * 1024 * 1024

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


def encode_json(value: Any) -> bytes:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "MurnDaemon"
    sys_version = ""
    # Bounds how long a silent client can hold a connection open.
    timeout = 120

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
        self._send(status, body, extra)

    def handle_expect_100(self):
        # Invite the body only from a caller that would be answered at all.
        refusal = self._refuse_caller(self.server.app)
        if refusal is not None:
            self.close_connection = True
            self._send(*refusal)
            return False
        return super().handle_expect_100()

    def _refuse_caller(self, app: App):
        hosts = self.headers.get_all("Host") or []
        if hosts != [f"127.0.0.1:{app.port}"]:
            return 403, {"detail": "Forbidden"}, {}
        auths = self.headers.get_all("Authorization") or []
        if len(auths) != 1 or not _token_matches(auths[0], app.token):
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
        except Exception as err:  # noqa: BLE001 - every failure must still be answered
            tb = err.__traceback__
            while tb is not None and tb.tb_next is not None:
                tb = tb.tb_next
            where = f"{Path(tb.tb_frame.f_code.co_filename).name}:{tb.tb_lineno}" if tb else "?"
            # The type and place only: an exception's text can quote the request.
            log(f"{self.command} {chosen.pattern} failed with {type(err).__name__} at {where}")
            return 500, {"detail": "Internal error"}, {}
        if isinstance(result, Reply):
            return result.status, result.body, {}
        return 200, result, {}

    def _read_body(self, cap: int):
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            return 411, {"detail": "A Content-Length is required"}, {}
        lengths = self.headers.get_all("Content-Length") or []
        if not lengths:
            return b""
        if len(set(lengths)) != 1 or not lengths[0].strip().isdigit():
            self.close_connection = True
            return 400, {"detail": "Bad Content-Length"}, {}
        length = int(lengths[0])
        if length > cap:
            # The body stays unread, so this connection cannot carry another request.
            self.close_connection = True
            return 413, {"detail": f"The request body is larger than {cap} bytes"}, {}
        data = self.rfile.read(length) if length else b""
        if len(data) != length:
            raise _Abort()
        return data

    def _drain_small_body(self) -> None:
        lengths = self.headers.get_all("Content-Length") or []
        if len(lengths) == 1 and lengths[0].strip().isdigit() and int(lengths[0]) <= 1 << 20:
            self.rfile.read(int(lengths[0]))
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


class _Abort(Exception):
    """The client went away in the middle of its request."""


def _token_matches(header: str, token: str) -> bool:
    if not header.startswith("Bearer "):
        return False
    return hmac.compare_digest(header[len("Bearer "):].encode("utf-8"), token.encode("utf-8"))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Many callers at once must wait in the queue, not be refused.
    request_queue_size = 512
    allow_reuse_address = False

    def __init__(self, app: App):
        self.app = app
        super().__init__(("127.0.0.1", 0), _Handler)
        app.port = self.server_address[1]

    def server_bind(self):
        # HTTPServer.server_bind would look the address up in DNS; loopback needs no name.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]

    def handle_error(self, request, client_address):
        log("A connection failed before it could be answered")
