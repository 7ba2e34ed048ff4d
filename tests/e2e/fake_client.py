"""The fake AI provider (murn-daemon/tests/fake_provider.py) run as its own process, the calls the
end-to-end tests make to it, and the provider keys the shell sends it, kept in the throw-away
keyring of scripts/headless."""

import json
import os
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FAKE = ROOT / "murn-daemon" / "tests" / "fake_provider.py"
PYTHON = ROOT / "murn-daemon" / ".venv" / "bin" / "python3"


class FakeProvider:
    """Starts the fake on a free loopback port; stop() ends it."""

    def __init__(self, script=None):
        fd, name = tempfile.mkstemp(prefix="murn-e2e-fake-", suffix=".json")
        path = Path(name)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as handle:
                json.dump(script if script is not None else {"answers": []}, handle)
            self.proc = subprocess.Popen([str(PYTHON), str(FAKE), "--port", "0", "--script", str(path)],
                                         stdout=subprocess.PIPE, text=True)
            # The fake reads its script before it prints its port.
            self.port = int(self.proc.stdout.readline().strip())
        finally:
            path.unlink(missing_ok=True)
        self.url = f"http://127.0.0.1:{self.port}"

    def _post(self, path, body):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            resp.read()

    def script(self, script):
        """Replaces the whole script (a list of answers, or {"answers": [...], ...}) and forgets the
        recorded requests."""
        self._post("/_fake/script", {"answers": script} if isinstance(script, list) else script)

    def requests(self):
        with urllib.request.urlopen(self.url + "/_fake/requests", timeout=10) as resp:
            return json.loads(resp.read())

    def wait_for_request(self, timeout=30):
        """Returns once the provider has been asked, that is while the AI is answering."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.requests():
                return
            time.sleep(0.05)
        raise AssertionError("the provider was never asked")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def store_key(provider, key):
    subprocess.run(["secret-tool", "store", "--label", f"MURN e2e {provider}", "service", "com.quorvane.murn",
                    "account", provider], input=key, text=True, check=True, timeout=30)


def clear_key(provider):
    subprocess.run(["secret-tool", "clear", "service", "com.quorvane.murn", "account", provider],
                   check=False, timeout=30)
