"""A locked keyring through murn_probe: the key commands, the start-up signing-key check and the
outgoing-text check ask the Secret Service to unlock (its prompt) and go on when the founder
accepts; they answer the access error when the prompt is dismissed, gets no answer within the
limit, or cannot be shown. Each test runs its own session bus with the fake Secret Service of
fake_secret_service.py, so no real keyring is touched and no prompt needs a person."""

import json
import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
PROBE = BUILD / "tests" / "murn_probe"
FAKE = Path(__file__).with_name("fake_secret_service.py")
SYSTEM_PYTHON = "/usr/bin/python3"


def _has_gi():
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import gi; gi.require_version('Gio', '2.0')"],
                           capture_output=True)
    return probe.returncode == 0


pytestmark = [
    pytest.mark.skipif(not PROBE.exists(), reason="murn_probe is not built"),
    pytest.mark.skipif(shutil.which("dbus-daemon") is None, reason="dbus-daemon is not installed"),
    pytest.mark.skipif(not Path(SYSTEM_PYTHON).exists() or not _has_gi(), reason="python3-gi is not installed"),
]

LOCKED = {"error": "keychain access error: the default keyring is locked"}
PROVIDER_KEYS = "com.quorvane.murn"
HELD_KEY = "sk-fake-held-key-0123456789"


class Keyring:
    """A private session bus with the fake Secret Service on it."""

    def __init__(self, tmp, prompt, locked=True, items=(), limit_ms=1500):
        self.tmp = tmp
        self.log_path = tmp / "service.log"
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus.stdout.readline().strip()
        self.env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.address, "MURN_TEST_KEYRING_UNLOCK_MS": str(limit_ms)}
        args = [SYSTEM_PYTHON, str(FAKE), "--prompt", prompt, "--log", str(self.log_path)]
        if locked:
            args.append("--locked")
        for item in items:
            args += ["--item", item]
        self.service = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE, text=True)
        if self.service.stdout.readline().strip() != "ready":
            self.close()
            raise RuntimeError("the fake Secret Service did not start")

    def probe(self, *args, stdin=None):
        out = subprocess.run([str(PROBE), *map(str, args)], input=stdin, env=self.env, capture_output=True,
                             text=True, timeout=60)
        return out.returncode, json.loads(out.stdout), out.stderr

    def calls(self):
        return self.log_path.read_text().splitlines()

    def close(self):
        for process in (self.service, self.bus):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture
def keyring(tmp_path):
    opened = []

    def start(prompt, **kw):
        opened.append(Keyring(tmp_path, prompt, **kw))
        return opened[-1]

    yield start
    for k in opened:
        k.close()


def provider_item(provider, key):
    return f"service:{PROVIDER_KEYS},account:{provider}={key}"


def registry(app):
    path = app / "providers.json"
    return json.loads(path.read_text()) if path.exists() else None


def asked(calls):
    """The prompts shown, in order (the fake logs "Prompt MODE" for each)."""
    return [c for c in calls if c.startswith("Prompt ")]


# (command, prompt answer, what the command answers, what providers.json holds afterwards)
KEY_COMMANDS = [
    ("check", "accept", {"answer": True}, ["openai"]),
    ("check", "dismiss", LOCKED, ["openai"]),
    ("check", "never", LOCKED, ["openai"]),
    ("check", "fail", LOCKED, ["openai"]),
    ("store", "accept", {"answer": None}, ["google", "openai"]),
    ("store", "dismiss", LOCKED, ["openai"]),
    ("store", "never", LOCKED, ["openai"]),
    ("delete", "accept", {"answer": None}, []),
    ("delete", "dismiss", LOCKED, ["openai"]),
    ("delete", "fail", LOCKED, ["openai"]),
]


@pytest.mark.parametrize("command,prompt,answer,listed", KEY_COMMANDS,
                         ids=[f"{c}-{p}" for c, p, _, _ in KEY_COMMANDS])
def test_key_commands_ask_to_unlock_and_go_on_only_when_accepted(keyring, tmp_path, command, prompt, answer,
                                                                 listed):
    app = tmp_path / "app"
    app.mkdir()
    (app / "providers.json").write_text('[\n  "openai"\n]')
    k = keyring(prompt, items=[provider_item("openai", "sk-fake-openai")])
    provider = "google" if command == "store" else "openai"
    status, out, _ = k.probe("keychain", command, app, provider, stdin="AIza-fake-google\n")
    assert out == answer
    assert status == (0 if "answer" in out else 1)
    assert registry(app) == listed
    calls = k.calls()
    assert asked(calls) == [f"Prompt {prompt}"], calls
    if prompt == "never":
        # Left up for a late answer: dismissing an unlock prompt aborts gnome-keyring 42.
        assert "Dismiss" not in calls
    if prompt == "accept":
        # The command's own call came after the founder's answer, once.
        after = calls[calls.index("Prompt accept") + 1:]
        want = {"check": "GetSecret locked=False", "store": "CreateItem locked=False",
                "delete": "Item.Delete locked=False"}[command]
        assert after.count(want) == 1, calls


def test_a_prompt_answered_late_serves_the_next_call_without_a_second_prompt(keyring, tmp_path):
    k = keyring("later", items=[provider_item("openai", "sk-fake-openai")], limit_ms=3000)
    probe = subprocess.Popen([str(PROBE), "keychain", "check", tmp_path / "app", "openai", "--repeat", "2"],
                             env=k.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        first = json.loads(probe.stdout.readline())
        # The founder answers the prompt that is still up, after the first call gave up on it.
        k.service.send_signal(signal.SIGUSR1)
        second = json.loads(probe.stdout.readline())
        assert probe.wait(timeout=60) == 0
    finally:
        probe.kill()
    assert (first, second) == (LOCKED, {"answer": True})
    calls = k.calls()
    assert asked(calls) == ["Prompt later"], calls
    assert "Dismiss" not in calls


def test_an_open_keyring_is_never_asked_to_unlock(keyring, tmp_path):
    k = keyring("dismiss", locked=False, items=[provider_item("openai", "sk-fake-openai")])
    assert k.probe("keychain", "check", tmp_path / "app", "openai")[1] == {"answer": True}
    assert not [c for c in k.calls() if c.startswith(("Unlock", "Prompt"))]


def test_the_prompt_is_never_awaited_on_the_main_loop_thread(keyring, tmp_path):
    k = keyring("accept", items=[provider_item("openai", "sk-fake-openai")])
    status, out, err = k.probe("keychain", "check", tmp_path / "app", "openai", "--on-main-loop")
    assert (status, out) == (1, LOCKED)
    assert not [c for c in k.calls() if c.startswith(("Unlock", "Prompt"))]
    assert "never awaited on the window's thread" in err


@pytest.mark.parametrize("prompt,answer", [
    ("accept", {"found": True, "length": len("sk-fake-signing")}),
    ("dismiss", {"error": "keyring read failed: the default keyring is locked"}),
])
def test_a_locked_item_read_alone_is_unlocked_first(keyring, prompt, answer):
    # As the build reads the signing key: no ready() before, the read itself meets the locked item.
    k = keyring(prompt, items=["service:murn-moonrake-signing-key,account:murn=sk-fake-signing"])
    assert k.probe("keyring-read", "murn-moonrake-signing-key", "murn")[1] == answer
    assert asked(k.calls()) == [f"Prompt {prompt}"]


@pytest.mark.parametrize("prompt", ["accept", "dismiss"])
def test_the_start_up_check_of_a_fresh_installation_asks_once(keyring, tmp_path, prompt):
    app = tmp_path / "fresh"
    status, out, _ = keyring(prompt).probe("provision", app)
    if prompt == "accept":
        assert (status, out["outcome"]) == (0, "Minted")
        assert (app / "install.json").exists()
    else:
        assert (status, out["error"]) == (1, "CouldNotCheck")
        assert out["detail"] == "Keychain access error: the default keyring is locked"
        assert not (app / "install.json").exists()


@pytest.mark.parametrize("prompt,verdict", [("accept", "key_found"), ("dismiss", "could_not_check")])
def test_the_outgoing_text_check_asks_once_for_all_held_keys(keyring, tmp_path, prompt, verdict):
    text = tmp_path / "message.txt"
    text.write_text(f"here is my key {HELD_KEY} for you")
    k = keyring(prompt, items=[provider_item("openai", HELD_KEY), provider_item("groq", "gsk-fake-groq-key-99")])
    status, out, _ = k.probe("check-message", text)
    assert out["verdict"] == verdict
    assert asked(k.calls()) == [f"Prompt {prompt}"], "one prompt for the whole check"
