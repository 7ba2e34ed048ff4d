"""Builds through murn_probe with the real background service and the fake provider: a one-file
build, the stop button, keys and placeholder notes in the answer, files outside the plan, links
planted while the AI answers, and faults that must leave the founder's files whole.

Runs inside scripts/headless: the provider key and the signing key live in its throw-away keyring.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from fake_client import FakeProvider  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
PROBE = BUILD / "tests" / "murn_probe"
PYTHON = ROOT / "murn-daemon" / ".venv" / "bin" / "python3"
SERVICE_DIR = ROOT / "murn-daemon"
OPENAI_KEY = "sk-e2e-builds-" + "b" * 32
PROJECT_ID = "build-e2e"
TOKEN = "a" * 64
FILE_TAG = "murn:file"


def missing_reason():
    if not PROBE.is_file():
        return f"no murn_probe at {PROBE}"
    if os.environ.get("MURN_HEADLESS_INNER") != "1":
        return "needs the throw-away keyring of scripts/headless"
    if not shutil.which("secret-tool"):
        return "secret-tool is not installed"
    if not PYTHON.is_file():
        return f"no service interpreter at {PYTHON}"
    return None


pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")


class Service:
    """The real background service on its own application-data folder."""

    def __init__(self, app_data, fake_url):
        self.app_data = app_data
        env = {"PATH": "/usr/bin:/bin", "HOME": str(app_data), "MURN_DAEMON_TOKEN": TOKEN,
               "MURN_APP_DATA_DIR": str(app_data), "MURN_OPENAI_BASE_URL": f"{fake_url}/openai"}
        runtime = app_data / "runtime.json"
        runtime.unlink(missing_ok=True)
        self.proc = subprocess.Popen([str(PYTHON), "-S", "-m", "src.main"], cwd=SERVICE_DIR, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        self.port = None
        while time.monotonic() < deadline and self.port is None:
            try:
                info = json.loads(runtime.read_text())
                if info.get("pid") == self.proc.pid:
                    self.port = info["port"]
            except (OSError, ValueError):
                time.sleep(0.05)
        assert self.port, "the service did not come up"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def secret(*args, text=None):
    return subprocess.run(["secret-tool", *args], input=text, text=True, check=False, timeout=30,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def world(data_home):
    data = Path(data_home)
    app_data = data / "com.quorvane.murn"
    app_data.mkdir(parents=True, exist_ok=True, mode=0o700)
    tmp = Path(tempfile.mkdtemp(prefix="murn-build-e2e-"))
    site = tmp / "site"
    site.mkdir()
    (app_data / "projects.json").write_text(json.dumps({"schema_version": 1, "projects": [
        {"id": PROJECT_ID, "name": "site", "path": str(site), "created_at": "2026-01-01T00:00:00Z"}]}))
    secret("store", "--label", "MURN e2e openai", "service", "com.quorvane.murn", "account", "openai", text=OPENAI_KEY)
    env = dict(os.environ, XDG_DATA_HOME=str(data))
    provisioned = subprocess.run([str(PROBE), "provision", str(app_data)], env=env, capture_output=True, timeout=60)
    assert provisioned.returncode == 0, provisioned.stdout + provisioned.stderr
    fake = FakeProvider()
    service = Service(app_data, fake.url)
    try:
        yield {"site": site, "fake": fake, "service": service, "env": env, "tmp": tmp, "app_data": app_data}
    finally:
        service.stop()
        fake.stop()
        secret("clear", "service", "com.quorvane.murn", "account", "openai")
        shutil.rmtree(tmp, ignore_errors=True)


def fresh_site(world, files, plan_id="plan-1", modify=(), create=()):
    site = world["site"]
    for child in site.iterdir():
        if child.is_dir() and not child.is_symlink():
            shutil.rmtree(child)
        else:
            child.unlink()
    for rel, text in files.items():
        (site / rel).parent.mkdir(parents=True, exist_ok=True)
        (site / rel).write_text(text)
    plan = {"title": "Change", "steps": [{"order": 1, "title": "Change it", "description": "Change the page.",
                                          "files_to_modify": list(modify), "files_to_create": list(create)}]}
    plans = site / ".murn" / "truth" / "blueprints"
    plans.mkdir(parents=True, exist_ok=True)
    (plans / f"{plan_id}.json").write_text(json.dumps(plan))
    return site


def answer(*files):
    return {"text": "\n".join(f'<{FILE_TAG} path="{p}">\n{c}\n</{FILE_TAG}>' for p, c in files)}


def snapshot(folder):
    out = {}
    for path in sorted(folder.rglob("*")):
        rel = path.relative_to(folder).as_posix()
        if rel.startswith(".murn/") or rel.startswith(".git/"):
            continue
        out[rel] = path.read_bytes() if path.is_file() and not path.is_symlink() else ("link" if path.is_symlink() else "dir")
    return out


def build(world, plan_id="plan-1", *extra, service=None, pages=False):
    svc = service or world["service"]
    # The page check has its own tests; most builds here are about the files alone.
    extra = extra if pages else (*extra, "--no-pages")
    env = dict(world["env"], MURN_PROBE_SERVICE=f"{svc.port}:{TOKEN}")
    started = time.monotonic()
    out = subprocess.run([str(PROBE), "build", str(world["site"]), plan_id, "--model", "gpt-5.5", *extra],
                         env=env, capture_output=True, timeout=120)
    took = time.monotonic() - started
    stdout = out.stdout.decode()
    assert out.returncode in (0, 1), out.stderr.decode()
    return json.loads(stdout), out.returncode == 0, out.stderr.decode(), took


def test_one_file_build_writes_tests_commits_and_signs(world):
    site = fresh_site(world, {"index.html": "<p>old</p>\n"}, modify=["index.html"])
    world["fake"].script([answer(("index.html", "<p>new</p>"))])
    result, ok, log, _ = build(world, pages=True)
    assert ok, log
    assert (site / "index.html").read_text() == "<p>new</p>\n"
    assert result["files_written"] == ["index.html"]
    # The project has no tests, so the page check's record stands in for them.
    assert result["test_results"] == {"status": "passed", "passed": 1, "failed": 0, "output": (
        "Page check: MURN opened the page after this build and no script error occurred.")} or \
        result["test_results"]["status"] == "not_run", result["test_results"]
    message = subprocess.run(["git", "-C", str(site), "log", "-2", "--format=%B"], capture_output=True, text=True).stdout
    assert message.startswith("receipt: .murn/receipts/" + result["receipt"]["id"] + ".json")
    assert "executor: plan-1\n\nMURN-Page-Check: " in message
    verified = subprocess.run([str(PROBE), "verify-receipt", str(site), result["receipt"]["id"]], capture_output=True,
                              text=True, env=world["env"], timeout=60)
    verdict = json.loads(verified.stdout)
    assert (verdict["outcome"], verdict["plan_in_commit"]) == ("verified", "in_commit"), verified.stdout
    assert log.count("Build finished:") == 1 and "outcome=written files_written=1" in log


def test_stop_during_generation_answers_at_once_and_changes_nothing(world):
    site = fresh_site(world, {"index.html": "<p>old</p>\n"}, modify=["index.html"])
    before = snapshot(site)
    world["fake"].script([dict(answer(("index.html", "<p>late</p>")), delay=6)])
    result, ok, log, took = build(world, "plan-1", "--stop-after", "700")
    assert not ok and result == "Stopped. Nothing was changed."
    assert "Stop pressed while the AI was answering; that answer will be ignored" in log
    assert "outcome=stopped" in log
    # The answer takes six seconds; the build ended long before it.
    print(f"stopped build ended {took:.2f}s after start (stop pressed at 0.7s)")
    assert took < 5
    time.sleep(0.2)
    assert snapshot(site) == before


def test_a_returned_key_stops_the_build_and_leaves_the_files(world):
    site = fresh_site(world, {"app.js": "let a = 1;\n"}, modify=["app.js"])
    before = snapshot(site)
    world["fake"].script([answer(("app.js", 'const key = "AKIAIOSFODNN7EXAMPLF";'))])
    result, ok, log, _ = build(world)
    assert not ok and "outcome=velmor_stop" in log
    assert "AKIAIOSFODNN7EXAMPLF" not in result and "AKIAIOSFODNN7EXAMPLF" not in log
    assert snapshot(site) == before


def test_a_placeholder_note_stops_the_build(world):
    site = fresh_site(world, {"app.js": "function a() {\n  return 1;\n}\nfunction b() {\n  return 2;\n}\n"},
                      modify=["app.js"])
    before = snapshot(site)
    world["fake"].script([answer(("app.js", "function a() {\n  return 3;\n}\n// ... rest of the code unchanged ..."))])
    result, ok, log, _ = build(world)
    assert not ok and "outcome=zub_stop" in log, log
    assert snapshot(site) == before


def test_a_file_outside_the_plan_is_left_out_with_its_sentence(world):
    site = fresh_site(world, {"index.html": "<p>old</p>\n", "extra.js": "old\n"}, modify=["index.html"])
    world["fake"].script([answer(("index.html", "<p>new</p>"), ("extra.js", "changed"))])
    result, ok, log, _ = build(world)
    assert (site / "extra.js").read_text() == "old\n"
    assert (site / "index.html").read_text() == "<p>new</p>\n"
    assert "Left out 1 file(s): not_in_plan=1" in log
    if ok:
        assert result["error"].startswith("I saved the planned change and left out one file the AI also returned. "
                                          "extra.js is not in the plan. If you want that file, ask for it.")


def test_only_files_outside_the_plan_change_nothing(world):
    site = fresh_site(world, {"index.html": "<p>old</p>\n", "extra.js": "old\n"}, modify=["index.html"])
    before = snapshot(site)
    world["fake"].script([answer(("extra.js", "changed"))])
    result, ok, log, _ = build(world)
    assert not ok
    assert result == ("I changed nothing, because I left out the only file the AI returned. extra.js is not in the "
                      "plan. None of your files were changed, and nothing was saved to your project's history. Ask "
                      "for the change again.")
    assert snapshot(site) == before


UNREADABLE_TWICE = ("The AI's reply came back unreadable twice in a row, so nothing was written. Try the build "
                    "again, or ask for a smaller change.")


def block(path, content):
    return f'<{FILE_TAG} path="{path}">\n{content}\n</{FILE_TAG}>\n'


@pytest.mark.parametrize("text, sentence", [
    pytest.param(block("index.html", "<p>one</p>") + block("index.html", "<p>two</p>"), UNREADABLE_TWICE,
                 id="one-path-twice"),
    pytest.param(f'<{FILE_TAG} path="index.html">\n<p>new</p>\n<{FILE_TAG} path="css/site.css">\np {{}}\n'
                 f'</{FILE_TAG}>\n', UNREADABLE_TWICE, id="tag-inside-a-block"),
    pytest.param(block("index.html", "<p>new</p>") + f'<{FILE_TAG} path="css/site.css">\np {{', UNREADABLE_TWICE,
                 id="unclosed-after-closed"),
    pytest.param(block("index.html", "<p>x\ud800</p>"), UNREADABLE_TWICE, id="lone-surrogate"),
    # Cut off in its only block: that file came back incomplete, as a cut-off answer does.
    pytest.param(f'<{FILE_TAG} path="css/site.css">\np {{', (
        "I changed nothing, because I left out the only file the AI returned. css/site.css came back incomplete. "
        "None of your files were changed, and nothing was saved to your project's history. Ask for the change "
        "again."), id="only-block-unclosed"),
])
def test_a_broken_answer_writes_nothing_and_says_so(world, text, sentence):
    site = fresh_site(world, {"index.html": "<p>old</p>\n"}, modify=["index.html"], create=["css/site.css"])
    before = snapshot(site)
    world["fake"].script([{"text": text}, {"text": text}])
    result, ok, log, _ = build(world)
    assert not ok and result == sentence, log
    assert snapshot(site) == before


def test_a_link_planted_while_the_ai_answers_is_never_followed(world):
    site = fresh_site(world, {"web/index.html": "<p>old</p>\n"}, modify=["web/index.html"])
    outside = world["tmp"] / "outside"
    shutil.rmtree(outside, ignore_errors=True)
    outside.mkdir()
    (outside / "index.html").write_text("not yours\n")
    world["fake"].script([dict(answer(("web/index.html", "<p>new</p>")), delay=2)])

    def plant():
        world["fake"].wait_for_request()
        shutil.rmtree(site / "web")
        (site / "web").symlink_to(outside)

    planter = threading.Thread(target=plant)
    planter.start()
    result, ok, log, _ = build(world)
    planter.join()
    assert not ok
    assert (outside / "index.html").read_text() == "not yours\n"
    assert sorted(p.name for p in outside.iterdir()) == ["index.html"]


def test_editing_a_planned_file_while_the_ai_answers_leaves_his_edit(world):
    site = fresh_site(world, {"index.html": "<p>old</p>\n"}, modify=["index.html"])
    world["fake"].script([dict(answer(("index.html", "<p>new</p>")), delay=2)])

    def edit():
        world["fake"].wait_for_request()
        (site / "index.html").write_text("<p>his edit</p>\n")

    editor = threading.Thread(target=edit)
    editor.start()
    result, ok, log, _ = build(world)
    editor.join()
    assert not ok and "outcome=changed_during_build" in log
    assert result.startswith("I stopped before writing anything, because index.html was saved again during the build.")
    assert (site / "index.html").read_text() == "<p>his edit</p>\n"


def test_the_service_killed_mid_answer_changes_nothing(world):
    site = fresh_site(world, {"index.html": "<p>old</p>\n"}, modify=["index.html"])
    before = snapshot(site)
    doomed = Service(world["app_data"], world["fake"].url)
    world["fake"].script([dict(answer(("index.html", "<p>new</p>")), delay=3)])

    def kill():
        world["fake"].wait_for_request()
        doomed.proc.send_signal(signal.SIGKILL)
        doomed.proc.wait()

    killer = threading.Thread(target=kill)
    killer.start()
    try:
        result, ok, log, _ = build(world, service=doomed)
    finally:
        killer.join()
        doomed.stop()
    assert not ok
    assert "None of your files were changed" in result or "nothing happened" in result, result
    assert snapshot(site) == before
    # The module's own service answers runtime.json again for the next test.
    (world["app_data"] / "runtime.json").unlink(missing_ok=True)


def test_ten_builds_leave_no_key_in_the_history(world):
    aws = "AKIAIOSFODNN7EXAMPLF"
    # The project's own test prints its settings, keys and all; its output goes into every receipt.
    site = fresh_site(world, {
        "index.html": "<p>0</p>\n",
        "settings.txt": f"openai={OPENAI_KEY}\naws={aws}\n",
        "test_page.py": "import warnings\n\n\ndef test_the_page_has_a_paragraph():\n"
                        "    warnings.warn('settings: ' + open('settings.txt').read())\n"
                        "    assert '<p>' in open('index.html').read()\n",
    }, modify=["index.html"])
    plan_file = site / ".murn" / "truth" / "blueprints" / "plan-1.json"
    # The founder pasted his provider key and another key into the plan: the build cuts both out.
    plan = json.loads(plan_file.read_text())
    plan["summary"] = f"use {OPENAI_KEY} and {aws}"
    plan_file.write_text(json.dumps(plan))
    for n in range(10):
        world["fake"].script([answer(("index.html", f"<p>{n + 1}</p>"))])
        result, ok, log, _ = build(world)
        assert OPENAI_KEY not in log and aws not in log
        if n == 0:
            assert not ok and "outcome=velmor_stop" in log, log
        else:
            assert ok, log
            assert result["test_results"]["status"] == "passed", result["test_results"]
            assert "settings: openai=" in result["test_results"]["output"], result["test_results"]
            assert result["error"] is None, result["error"]
    history = subprocess.run(["git", "-C", str(site), "log", "-p", "--all"], capture_output=True, text=True).stdout
    # Every build has its own receipt, also builds within one second.
    assert history.count("executor: plan-1") == 9 and history.count("receipt: .murn/receipts/") == 9
    assert history.count("settings: openai=") == 9
    assert OPENAI_KEY not in history and aws not in history
    assert "[REDACTED]" in history


def test_a_password_in_the_plans_words_builds_and_keeps_the_plan_as_it_was(world):
    site = fresh_site(world, {"index.html": "<p>old</p>\n"}, modify=["index.html"])
    plan_file = site / ".murn" / "truth" / "blueprints" / "plan-1.json"
    plan = json.loads(plan_file.read_text())
    for description in ("Make the sign-in form accept the password: demo12345 and show a welcome line.",
                        'Set password = "hunter2hunter2" in the form’s example, then show a welcome line.'):
        plan["steps"][0]["description"] = description
        # The layout the service writes its plans in.
        written = (json.dumps(plan, ensure_ascii=False, indent=2) + "\n").encode()
        plan_file.write_bytes(written)
        world["fake"].script([answer(("index.html", f"<p>{len(description)}</p>"))])
        result, ok, log, _ = build(world)
        assert ok, (result, log)
        assert plan_file.read_bytes() == written
        assert "saved plan" not in log, log


def test_a_held_provider_key_in_a_returned_file_never_reaches_the_folder_the_history_or_a_log(world):
    google = "AIzaSyB-" + "g" * 31
    secret("store", "--label", "MURN e2e google", "service", "com.quorvane.murn", "account", "google", text=google)
    try:
        site = fresh_site(world, {"index.html": "<p>old</p>\n", "config.js": "export const key = '';\n"},
                          modify=["config.js"])
        subprocess.run(["git", "-C", str(site), "init", "-q"], check=True)
        before = snapshot(site)
        world["fake"].script([answer(("config.js", f"export const key = '{google}';"))])
        result, ok, log, _ = build(world)
        assert not ok and "outcome=velmor_stop" in log, log
        assert "Holding 2 stored key(s)" in log
        assert result.startswith("I found what looks like an API key in config.js, so I stopped the build.")
        assert google not in result and google not in log
        assert snapshot(site) == before
        history = subprocess.run(["git", "-C", str(site), "log", "-p", "--all"], capture_output=True, text=True)
        assert google not in history.stdout
        service_log = world["app_data"] / "logs"
        for path in service_log.rglob("*") if service_log.is_dir() else []:
            if path.is_file():
                assert google.encode() not in path.read_bytes(), path
    finally:
        secret("clear", "service", "com.quorvane.murn", "account", "google")


def test_the_fake_provider_leaves_nothing_in_the_temporary_folder():
    pattern = "murn-e2e-fake-*.json"
    before = set(Path(tempfile.gettempdir()).glob(pattern))
    fake = FakeProvider({"answers": [{"text": "hello"}]})
    try:
        assert set(Path(tempfile.gettempdir()).glob(pattern)) == before
    finally:
        fake.stop()


DEEPSEEK_KEY = "e2e-DS-" + "d" * 32


@pytest.mark.parametrize("where", ["step", "title", "file list", "planned name", "escaped"])
def test_a_held_key_anywhere_in_the_plan_never_reaches_the_provider(world, where):
    secret("store", "--label", "MURN e2e deepseek", "service", "com.quorvane.murn", "account", "deepseek",
           text=DEEPSEEK_KEY)
    try:
        site = fresh_site(world, {"index.html": "<p>old</p>\n"}, modify=["index.html"])
        plan_file = site / ".murn" / "truth" / "blueprints" / "plan-1.json"
        plan = json.loads(plan_file.read_text())
        if where == "step":
            plan["steps"][0]["description"] = f"Use the DeepSeek key {DEEPSEEK_KEY} for the demo."
        elif where == "title":
            plan["title"] = f"Demo {DEEPSEEK_KEY}"
        elif where == "file list":
            plan["files"] = ["index.html", DEEPSEEK_KEY]
        elif where == "planned name":
            plan["steps"][0]["files_to_create"] = [f"{DEEPSEEK_KEY}.js"]
        text = json.dumps(plan)
        if where == "escaped":
            text = text.replace('"Change it"', '"Change it with e2e-\\u0044S-' + "d" * 32 + '"')
        plan_file.write_text(text)
        world["fake"].script([answer(("index.html", "<p>new</p>"))])
        result, ok, log, _ = build(world)
        assert not ok and "outcome=velmor_stop" in log, log
        assert result.startswith("I found what looks like an API key in the plan for this build"), result
        asked = world["fake"].requests()
        assert not asked, json.dumps(asked)[:3000]
        assert "d" * 32 not in plan_file.read_text()
        assert DEEPSEEK_KEY not in log and DEEPSEEK_KEY not in result
        assert (site / "index.html").read_text() == "<p>old</p>\n"
    finally:
        secret("clear", "service", "com.quorvane.murn", "account", "deepseek")
