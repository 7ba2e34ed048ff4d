"""A small W3C WebDriver client over urllib for driving WebKitWebDriver.

Every request has a timeout; failures raise WebDriverError with the driver's
message.
"""

import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request



def _element_id(ref):
    # The W3C reference key is a fixed odd string; take the one value given.
    return next(iter(ref.values()))


class WebDriverError(RuntimeError):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """Starts WebKitWebDriver on a loopback port; stop() ends it."""

    def __init__(self, driver_binary="/usr/bin/WebKitWebDriver", env=None):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [driver_binary, f"--port={self.port}", "--host=127.0.0.1"],
            env=env if env is not None else os.environ.copy(),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 15
        while True:
            try:
                self.request("GET", "/status", timeout=2)
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.stop()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            try:
                detail = json.loads(e.read()).get("value", {})
            except ValueError:
                detail = {}
            raise WebDriverError(f"{method} {path}: {detail.get('error')}: {detail.get('message')}") from None

    def session(self, binary, args, timeout=60):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        value = self.request("POST", "/session", caps, timeout=timeout)
        return Session(self, value["sessionId"])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


class Session:
    def __init__(self, driver, sid):
        self.driver = driver
        self.sid = sid

    def _call(self, method, path, body=None, timeout=30):
        return self.driver.request(method, f"/session/{self.sid}{path}", body, timeout)

    def navigate(self, url):
        self._call("POST", "/url", {"url": url})

    def url(self):
        return self._call("GET", "/url")

    def set_window(self, width, height):
        self._call("POST", "/window/rect", {"width": width, "height": height})

    def execute(self, script, *args, timeout=30):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout)

    def execute_async(self, script, *args, timeout=30):
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    def find(self, css, timeout=10.0):
        """The first element matching css, waiting up to timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            found = self._call("POST", "/elements", {"using": "css selector", "value": css})
            if found:
                return Element(self, _element_id(found[0]))
            if time.monotonic() > deadline:
                raise WebDriverError(f"no element matches {css}")
            time.sleep(0.1)

    def exists(self, css):
        return bool(self._call("POST", "/elements", {"using": "css selector", "value": css}))

    def wait_for(self, script, timeout=10.0):
        """Waits until the script returns a true value; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script)
            if value:
                return value
            if time.monotonic() > deadline:
                raise WebDriverError(f"timed out waiting for: {script}")
            time.sleep(0.1)

    def wait_through(self, script, timeout=10.0):
        """Waits like wait_for, but waits out errors the driver answers for a moment, as while a build's
        page check opens its own hidden views."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.execute(script)
                if value:
                    return value
            except WebDriverError:
                if time.monotonic() > deadline:
                    raise
            if time.monotonic() > deadline:
                raise WebDriverError(f"timed out waiting for: {script}")
            time.sleep(0.2)

    def active(self):
        return Element(self, _element_id(self._call("GET", "/element/active")))

    def keys(self, text):
        """Types into whatever has focus, through the browser's own key events."""
        self._call("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": _key_actions(text)}]})
        self._call("DELETE", "/actions")

    def chord(self, *keys):
        """Presses keys together (modifiers first), then lets them go."""
        acts = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self._call("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": acts}]})
        self._call("DELETE", "/actions")

    def screenshot(self, path, timeout=30):
        data = self._call("GET", "/screenshot", timeout=timeout)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self._call("DELETE", "", timeout=15)
        except (OSError, WebDriverError):
            pass


class Element:
    def __init__(self, session, eid):
        self.session = session
        self.eid = eid

    def _call(self, method, path, body=None):
        return self.session._call(method, f"/element/{self.eid}{path}", body)

    def click(self):
        self._call("POST", "/click", {})

    def send_keys(self, text):
        self._call("POST", "/value", {"text": text})

    def text(self):
        return self._call("GET", "/text")

    def attribute(self, name):
        return self._call("GET", f"/attribute/{name}")


KEYS = {"ENTER": "\ue007", "TAB": "\ue004", "ESCAPE": "\ue00c", "CONTROL": "\ue009", "SHIFT": "\ue008",
        "DOWN": "\ue015", "UP": "\ue013", "SPACE": " "}


def _key_actions(text):
    acts = []
    for ch in text:
        acts.append({"type": "keyDown", "value": ch})
        acts.append({"type": "keyUp", "value": ch})
    return acts
