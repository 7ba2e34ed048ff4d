"""A small WebDriver client for WebKitWebDriver, enough to drive MURN's own window."""

import json
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """Starts WebKitWebDriver and one session on the given browser binary."""

    def __init__(self, binary, args, env, timeout=30):
        self.port = free_port()
        self.timeout = timeout
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.base = f"http://127.0.0.1:{self.port}"
        self._wait_until_up()
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": str(binary), "args": list(args)},
                }
            }
        }
        value = self._call("POST", "/session", caps)
        self.session = value["sessionId"]

    def _wait_until_up(self):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            try:
                self._call("GET", "/status", timeout=2)
                return
            except (OSError, WebDriverError):
                time.sleep(0.1)
        raise WebDriverError("WebKitWebDriver did not start")

    def _call(self, method, path, body=None, timeout=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=timeout or self.timeout) as resp:
                answer = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            answer = json.loads(e.read() or b"{}")
            raise WebDriverError(answer.get("value", answer)) from None
        return answer.get("value")

    def s(self, method, path, body=None, timeout=None):
        return self._call(method, f"/session/{self.session}{path}", body, timeout)

    def url(self):
        return self.s("GET", "/url")

    def execute(self, script, args=()):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, args=()):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def find_css(self, selector):
        return self.s("POST", "/element", {"using": "css selector", "value": selector})

    def click(self, element):
        eid = next(iter(element.values()))
        return self.s("POST", f"/element/{eid}/click", {})

    def switch_to_frame(self, index):
        return self.s("POST", "/frame", {"id": index})

    def switch_to_parent(self):
        return self.s("POST", "/frame/parent", {})

    def wait_for(self, script, timeout=10):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.execute(script)
            if last:
                return last
            time.sleep(0.1)
        raise WebDriverError(f"timed out waiting for {script!r} (last {last!r})")

    def quit(self):
        try:
            self.s("DELETE", "", timeout=10)
        except (OSError, WebDriverError):
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
