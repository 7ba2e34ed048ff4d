"""Starts the real service as a subprocess and talks HTTP to it."""

from __future__ import annotations

import http.client
import json
import os
import secrets
import subprocess
import sys
import time
from pathlib import Path

import pytest

SERVICE_DIR = Path(__file__).resolve().parent.parent


class Answer:
    def __init__(self, status: int, headers, raw: bytes):
        self.status = status
        self.headers = headers
        self.raw = raw

    @property
    def body(self):
        return json.loads(self.raw.decode("utf-8"))

    @property
    def detail(self):
        return self.body.get("detail")

    def __repr__(self):
        return f"Answer({self.status}, {self.raw[:200]!r})"


class Daemon:
    """One running service: its process, folders and a small HTTP client."""

    def __init__(self, proc, app_data: Path, token: str, runtime: dict):
        self.proc = proc
        self.app_data = app_data
        self.token = token
        self.runtime = runtime
        self.port = runtime["port"]

    def request(self, method: str, path: str, body=None, *, raw: bytes | None = None,
                token: str | None = None, host: str | None = None, headers: dict | None = None,
                timeout: float = 30) -> Answer:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            sent = {
                "Host": host if host is not None else f"127.0.0.1:{self.port}",
                "Authorization": "Bearer " + (token if token is not None else self.token),
            }
            data = raw
            if body is not None:
                data = json.dumps(body).encode("utf-8")
            if data is not None:
                sent["Content-Type"] = "application/json"
            sent.update(headers or {})
            conn.request(method, path, body=data, headers=sent)
            response = conn.getresponse()
            return Answer(response.status, response.headers, response.read())
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body, **kw)

    def stop(self, timeout: float = 5) -> int:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdin:
            self.proc.stdin.close()
        return self.proc.returncode


# The shell starts the service without the site packages; the tests start it the same way.
SERVICE_FLAG = "-S"


def start_daemon(app_data: Path, *, env: dict | None = None, stderr=None, flag: str = SERVICE_FLAG,
                 service_dir: Path = SERVICE_DIR) -> Daemon:
    token = secrets.token_hex(32)
    app_data.mkdir(parents=True, exist_ok=True)
    full_env = dict(os.environ)
    full_env.update({
        "MURN_DAEMON_TOKEN": token,
        "MURN_PARENT_WATCHDOG": "1",
        "MURN_APP_DATA_DIR": str(app_data),
        "MURN_MODELS_TOML": str(service_dir / "models.toml"),
        "PYTHONPYCACHEPREFIX": str(app_data / "pycache"),
        "MURN_RATES_URL": "",
    })
    full_env.update(env or {})
    proc = subprocess.Popen(
        [sys.executable, flag, "-m", "src.main"],
        cwd=service_dir, env=full_env, stdin=subprocess.PIPE, stderr=stderr,
    )
    runtime_path = app_data / "runtime.json"
    deadline = time.monotonic() + 10
    while True:
        if runtime_path.exists():
            try:
                runtime = json.loads(runtime_path.read_text())
                break
            except ValueError:
                pass
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("the service did not write runtime.json")
        time.sleep(0.02)
    return Daemon(proc, app_data, token, runtime)


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    """One service per test module; tests keep to their own projects and threads."""
    running = start_daemon(tmp_path_factory.mktemp("appdata"))
    yield running
    running.stop()


@pytest.fixture
def fresh_daemon(tmp_path):
    """A service of this test alone, for tests that stop or kill it."""
    running = start_daemon(tmp_path / "appdata")
    yield running
    running.stop()
