#!/usr/bin/env python3
"""A loopback stand-in for the AI providers, answering in their own wire formats.

It speaks four dialects, chosen by the request path's ending:
  .../chat/completions      OpenAI Chat Completions (also OpenRouter, DeepSeek)
  .../v1/messages           Anthropic Messages
  ...:generateContent       Google Gemini
  .../audio/transcriptions  Groq speech to text (multipart form)
so one fake can stand behind every MURN_<PROVIDER>_BASE_URL at once. Give each
provider its own path prefix (http://127.0.0.1:PORT/openrouter) to tell them apart
in the recorded requests.

Answers are scripted: a queue consumed in order, each answer optionally limited to
one dialect ("wire") or one path prefix ("prefix"). When nothing in the queue
fits, the script's "default" answer is used, else an HTTP 500 in the dialect's
error format. An answer is an object with any of:
  text      the reply text (the transcript for Groq)
  usage     {"input": n, "output": n, "cache_hit": n, "thinking": n}
  finish    "stop" (the default) or "length" (the answer hit its length limit)
  model     the model named in the answer (default: the one asked for)
  status    an HTTP status: with anything but 2xx the answer is the dialect's error
  code      the provider's error code or type for an error answer
  message   the provider's error message for an error answer
  raw       a body sent exactly as given (status 200 unless "status" says otherwise)
  delay     seconds to wait before answering (for time-outs and concurrency)
  drip      seconds between the body's bytes, sent in ten pieces (a slow answer)
  duration  seconds of audio reported by a transcription (default 1.5)
The script may also set "expect_key": requests carrying another key get a 401.

In-process:
    with FakeProvider({"answers": [{"text": "hi"}]}) as fake:
        os.environ["MURN_OPENAI_BASE_URL"] = fake.url
        ...
        fake.requests   # list of recorded requests

As a process (for other test suites):
    python3 murn-daemon/tests/fake_provider.py --port 0 --script FILE
prints the port it listens on as the first line of standard output and serves
until it is terminated. While it runs:
    GET  /_fake/requests   the recorded requests, oldest first
    POST /_fake/answers    append answers (a list, or {"answers": [...]})
    POST /_fake/script     replace the whole script and forget recorded requests
Recorded requests hold the path, the dialect, the headers (the key header shown
only as its length) with "key" (whether it matched "expect_key", or null), and the
body (JSON, or for a form its fields and the file's name, type and size).
"""

from __future__ import annotations

import argparse
import email.parser
import email.policy
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import unquote, urlsplit

KEY_HEADERS = ("authorization", "x-api-key", "x-goog-api-key")


def _wire_of(path: str) -> str | None:
    if path.endswith("/chat/completions"):
        return "openai"
    if path.endswith("/v1/messages"):
        return "anthropic"
    if path.endswith(":generateContent"):
        return "google"
    if path.endswith("/audio/transcriptions"):
        return "groq"
    return None


def _key_of(headers) -> str | None:
    for name in KEY_HEADERS:
        value = headers.get(name)
        if value is not None:
            return value[len("Bearer "):] if value.startswith("Bearer ") else value
    return None


def _parse_form(content_type: str, body: bytes) -> dict:
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    fields: dict[str, Any] = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        filename = part.get_filename()
        payload = part.get_payload(decode=True) or b""
        if filename is not None:
            fields[name] = {"filename": filename, "content_type": part.get_content_type(),
                            "size": len(payload)}
        else:
            fields[name] = payload.decode("utf-8", "replace")
    return fields


class _State:
    def __init__(self, script: dict | None):
        self.lock = threading.Lock()
        self.requests: list[dict] = []
        self.load(script or {})

    def load(self, script: dict) -> None:
        self.answers: list[dict] = list(script.get("answers", []))
        self.default: dict | None = script.get("default")
        self.expect_key: str | None = script.get("expect_key")
        self.requests = []

    def take(self, wire: str, path: str) -> dict | None:
        with self.lock:
            for index, answer in enumerate(self.answers):
                if answer.get("wire") not in (None, wire):
                    continue
                if not path.startswith(answer.get("prefix", "")):
                    continue
                return self.answers.pop(index)
            return self.default


def _usage(answer: dict) -> dict:
    usage = answer.get("usage") or {}
    return {"input": int(usage.get("input", 11)), "output": int(usage.get("output", 7)),
            "cache_hit": usage.get("cache_hit"), "thinking": usage.get("thinking")}


def _success(wire: str, answer: dict, model: str, serial: int) -> dict:
    text = answer.get("text", "")
    usage = _usage(answer)
    long = answer.get("finish") == "length"
    model = answer.get("model", model)
    if wire == "openai":
        body = {
            "id": f"chatcmpl-fake-{serial}", "object": "chat.completion", "created": int(time.time()),
            "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                         "finish_reason": "length" if long else "stop"}],
            "usage": {"prompt_tokens": usage["input"], "completion_tokens": usage["output"],
                      "total_tokens": usage["input"] + usage["output"]},
        }
        if usage["cache_hit"] is not None:
            body["usage"]["prompt_tokens_details"] = {"cached_tokens": usage["cache_hit"]}
        if usage["thinking"] is not None:
            body["usage"]["completion_tokens_details"] = {"reasoning_tokens": usage["thinking"]}
        return body
    if wire == "anthropic":
        body = {
            "id": f"msg_fake_{serial}", "type": "message", "role": "assistant", "model": model,
            "content": [{"type": "text", "text": text}],
            "stop_reason": "max_tokens" if long else "end_turn", "stop_sequence": None,
            "usage": {"input_tokens": usage["input"], "output_tokens": usage["output"]},
        }
        if usage["cache_hit"] is not None:
            body["usage"]["cache_read_input_tokens"] = usage["cache_hit"]
            body["usage"]["input_tokens"] = max(0, usage["input"] - usage["cache_hit"])
        return body
    if wire == "google":
        meta = {"promptTokenCount": usage["input"], "candidatesTokenCount": usage["output"],
                "totalTokenCount": usage["input"] + usage["output"]}
        if usage["thinking"] is not None:
            meta["thoughtsTokenCount"] = usage["thinking"]
            meta["candidatesTokenCount"] = max(0, usage["output"] - usage["thinking"])
        if usage["cache_hit"] is not None:
            meta["cachedContentTokenCount"] = usage["cache_hit"]
        return {
            "candidates": [{"content": {"role": "model", "parts": [{"text": text}]},
                            "finishReason": "MAX_TOKENS" if long else "STOP", "index": 0}],
            "usageMetadata": meta, "modelVersion": model,
        }
    return {"text": text, "duration": answer.get("duration", 1.5), "x_groq": {"id": f"req_fake_{serial}"}}


def _failure(wire: str, status: int, answer: dict) -> dict:
    message = answer.get("message", "scripted failure")
    code = answer.get("code")
    if wire == "anthropic":
        return {"type": "error", "error": {"type": code or "api_error", "message": message}}
    if wire == "google":
        error = {"code": status, "message": message, "status": code or "INTERNAL"}
        if code == "API_KEY_INVALID":
            error["status"] = "INVALID_ARGUMENT"
            error["details"] = [{"@type": "type.googleapis.com/google.rpc.ErrorInfo", "reason": code}]
        return {"error": error}
    return {"error": {"message": message, "type": code or "server_error", "code": code}}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeProvider"

    def log_message(self, format, *args):
        pass

    def _send(self, status: int, body: Any, raw: bytes | None = None, drip: float = 0) -> None:
        data = raw if raw is not None else json.dumps(body).encode("utf-8")
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if not drip:
                self.wfile.write(data)
                return
            step = max(1, len(data) // 10)
            for start in range(0, len(data), step):
                self.wfile.write(data[start:start + step])
                self.wfile.flush()
                time.sleep(drip)
        except OSError:
            pass

    def _body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        state: _State = self.server.state
        if urlsplit(self.path).path == "/_fake/requests":
            with state.lock:
                self._send(200, list(state.requests))
            return
        self._send(404, {"error": {"message": "not found"}})

    def do_POST(self):
        state: _State = self.server.state
        path = urlsplit(self.path).path
        body = self._body()
        if path == "/_fake/answers":
            added = json.loads(body or b"[]")
            added = added.get("answers", []) if isinstance(added, dict) else added
            with state.lock:
                state.answers.extend(added)
            self._send(200, {"queued": len(state.answers)})
            return
        if path == "/_fake/script":
            with state.lock:
                state.load(json.loads(body or b"{}"))
            self._send(200, {"queued": len(state.answers)})
            return

        wire = _wire_of(path)
        if wire is None:
            self._send(404, {"error": {"message": f"the fake does not serve {path}"}})
            return
        key = _key_of(self.headers)
        headers = {}
        for name, value in self.headers.items():
            headers[name.lower()] = f"<{len(value)} characters>" if name.lower() in KEY_HEADERS else value
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("multipart/form-data"):
            parsed: Any = _parse_form(content_type, body)
            model = parsed.get("model", "") if isinstance(parsed.get("model"), str) else ""
        else:
            try:
                parsed = json.loads(body.decode("utf-8"))
            except ValueError:
                parsed = None
            model = parsed.get("model", "") if isinstance(parsed, dict) else ""
            if wire == "google":
                model = unquote(path.rsplit("/models/", 1)[-1].rsplit(":", 1)[0])
        with state.lock:
            serial = len(state.requests) + 1
            state.requests.append({
                "path": path, "wire": wire, "headers": headers, "body": parsed,
                "key": None if state.expect_key is None else key == state.expect_key,
            })
            expect = state.expect_key

        if expect is not None and key != expect:
            self._send(401, _failure(wire, 401, {"code": "invalid_api_key", "message": "Invalid key"}))
            return
        answer = state.take(wire, path)
        if answer is None:
            self._send(500, _failure(wire, 500, {"message": "fake provider: no scripted answer left"}))
            return
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        status = int(answer.get("status", 200))
        if "raw" in answer:
            self._send(status, None, raw=str(answer["raw"]).encode("utf-8"))
        elif 200 <= status < 300:
            self._send(status, _success(wire, answer, model, serial), drip=float(answer.get("drip", 0)))
        else:
            self._send(status, _failure(wire, status, answer))


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


class FakeProvider:
    """The fake in a thread of this process; `url` is its base address."""

    def __init__(self, script: dict | None = None, port: int = 0):
        self._server = _Server(("127.0.0.1", port), _Handler)
        self._server.state = _State(script)
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread: threading.Thread | None = None

    @property
    def requests(self) -> list[dict]:
        with self._server.state.lock:
            return list(self._server.state.requests)

    def push(self, *answers: dict) -> None:
        with self._server.state.lock:
            self._server.state.answers.extend(answers)

    def load(self, script: dict) -> None:
        with self._server.state.lock:
            self._server.state.load(script)

    def start(self) -> "FakeProvider":
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="fake-provider", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> "FakeProvider":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free port)")
    parser.add_argument("--script", help="JSON file with the scripted answers")
    args = parser.parse_args(argv)
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as handle:
            script = json.load(handle)
    fake = FakeProvider(script, args.port)
    print(fake.port, flush=True)
    try:
        fake._server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    import signal

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sys.exit(main())
