"""Builds that do not end in a plain save, driven in the real shell with WebKitWebDriver, the real
service and the fake provider, as a founder would: a plan asked for in the conversation, then
"Yes, build". Each build runs the real page check (hidden WebKitGTK views) before and after the
write and the project's own tests through the service.

- a page the build breaks: every touched file is put back byte for byte and nothing is committed;
- a project whose tests fail after the change: the change stays in the files, nothing is committed;
- pages that cannot be checked (one that never finishes opening, more pages than a build opens, no
  page at all): the build is saved, and its commit's trailer and receipt say how far the check got.

Runs inside scripts/headless (display, session bus, throw-away keyring).
"""

import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import Log, driven_window_missing  # noqa: E402
from fake_client import PYTHON, FakeProvider, clear_key, store_key  # noqa: E402
from webdriver_client import KEYS, Driver, Element, WebDriverError  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
SHELL = Path(os.environ.get("MURN_SHELL", BUILD / "murn-shell" / "murn_shell"))
PROBE = BUILD / "tests" / "murn_probe"
DRIVER = Path("/usr/bin/WebKitWebDriver")
SHOTS = Path(os.environ.get("MURN_E2E_SHOTS", BUILD / "e2e-screenshots"))
PROVIDERS = ("openai", "anthropic", "google", "openrouter", "deepseek", "groq")
OPENAI_KEY = "sk-e2e-outcomes-" + "o" * 28
CASES = ("broken", "tests", "hangs", "four-pages", "no-page")


def missing_reason():
    return driven_window_missing(SHELL, ("secret-tool", "git"))


pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")

# The pipeline's own sentences for these ends.
PAGE_UNDONE = ("Your page broke with this change, so I put every file back. Your files are as they were. I added "
               "only one file: a small file of my own that stays in your project for every build. The page stopped "
               "with an error while it was loading.")
TESTS_FAILED = ("Your project's tests failed after this change, so nothing was saved to your project's history. Your "
                "files hold the change. Check them, then ask for the change again if you want it saved.")
ALSO_SETTINGS = "I also added a few lines to a hidden settings file in your project."
PAGE_OPENS = "Your page opens without errors."
COULD_NOT_OPEN = "I couldn't open your page after this change, so I didn't check it."
COULD_NOT_RECORD = {"status": "undetermined", "passed": 0, "failed": 0,
                    "output": "Page check: the page could not be opened after this build, so it was not checked."}
NO_PAGE_LINE = "There's no page in your project for me to open, so I didn't check one after this change."


def git(site, *args):
    return subprocess.run(["git", "-C", str(site), *args], capture_output=True, text=True, timeout=30, check=False)


@pytest.fixture(scope="module")
def world(data_home, tmp_path_factory):
    app_data = Path(data_home) / "com.quorvane.murn"
    app_data.mkdir(parents=True, exist_ok=True, mode=0o700)
    sites = tmp_path_factory.mktemp("sites")
    (app_data / "founder.json").write_text(json.dumps({"name": "Ann Lee", "email": "ann@example.org", "asked": True}))
    (app_data / "projects.json").write_text(json.dumps({"schema_version": 1, "projects": [
        {"id": f"outcome-{case}", "name": case, "path": str(sites / case), "created_at": "2026-01-01T00:00:00Z"}
        for case in CASES]}))
    (app_data / "providers.json").write_text(json.dumps(["openai"]))
    store_key("openai", OPENAI_KEY)
    fake = FakeProvider()
    env = dict(os.environ, XDG_DATA_HOME=str(data_home), NO_AT_BRIDGE="1", GTK_USE_PORTAL="0", GTK_THEME="Adwaita")
    for provider in PROVIDERS:
        env[f"MURN_{provider.upper()}_BASE_URL"] = f"{fake.url}/{provider}"
    try:
        yield {"env": env, "sites": sites, "fake": fake, "data_home": data_home}
    finally:
        fake.stop()
        clear_key("openai")


def make_site(world, case, files):
    """The project folder with one commit of its files, as a founder's project with a history."""
    site = world["sites"] / case
    site.mkdir()
    for rel, text in files.items():
        (site / rel).parent.mkdir(parents=True, exist_ok=True)
        (site / rel).write_text(text)
    git(site, "init", "-q", "-b", "main")
    git(site, "add", "-A")
    committed = git(site, "-c", "user.name=Ann Lee", "-c", "user.email=ann@example.org", "commit", "-q", "-m", "start")
    assert committed.returncode == 0, committed.stderr
    return site


def files_of(site):
    """Every file outside the histories, with its bytes."""
    out = {}
    for path in sorted(site.rglob("*")):
        rel = path.relative_to(site).as_posix()
        if rel.split("/")[0] in (".git", ".murn") or not path.is_file():
            continue
        out[rel] = path.read_bytes()
    return out


def plan(modify, create=()):
    return {"title": "Page change", "summary": "I'll change your page.", "done_line": "your page has the change",
            "overview": "Change the page as asked.",
            "steps": [{"order": 1, "title": "Change the page", "description": "Edit the files.",
                       "files_to_modify": list(modify), "files_to_create": list(create),
                       "tests_required": ["Open the page"]}],
            "edge_case_sweep": [], "self_critique": {"weaknesses": [], "missing": [], "assumptions": [],
                                                     "improvements": []},
            "risks": [], "estimated_complexity": "low"}


def files_answer(files):
    return {"text": "".join(f'<murn:file path="{p}">\n{c}</murn:file>\n' for p, c in files.items())}


# The element of a selector that is in sight: the shell keeps the projects opened before in other tabs.
def seen(selector):
    return f"[...document.querySelectorAll({json.dumps(selector)})].find((e) => e.getClientRects().length > 0)"


CHAT = seen("[data-chat-column]")


class App:
    """One launch of the shell under WebKitWebDriver, with one project open."""

    def __init__(self, world, project_id):
        self.driver = Driver(str(DRIVER), env=world["env"])
        try:
            self.s = self.driver.session(str(SHELL), ["--automation"], timeout=90)
            self.s.find("[data-rail], [data-first-welcome], [data-set-up]", timeout=60)
            # File > Open Recent is native, out of WebDriver's reach: send the event its item sends.
            self.s.execute("window.__murn.emit('menu://open-recent', arguments[0])", project_id)
            self.s.find("[data-conversation] [data-composer-input]:not([disabled])", timeout=60)
        except BaseException:
            self.close()
            raise

    def close(self):
        if hasattr(self, "s"):
            self.s.close()
        self.driver.stop()

    def element(self, script, timeout=30):
        """The element the script finds, once it finds one."""
        ref = self.until("return " + script, timeout)
        return Element(self.s, next(iter(ref.values())))

    def chat_text(self):
        return self.s.execute(f"const c = {CHAT}; return c ? c.innerText : ''")

    def send(self, text):
        # The shell may hold the project opened last in another tab: type into the composer in sight.
        # Keys typed while the opened project's tab takes over can land in the one going away, so the
        # text is typed again over whatever the composer holds until it holds exactly the text.
        box = seen("[data-composer-input]:not([disabled])")
        for attempt in range(3):
            self.until(f"const b = {box}; if (b) {{ b.focus(); b.select(); }}"
                       " return !!b && document.activeElement === b", 60)
            self.s.keys(text)
            try:
                self.until(f"const b = {box}; return !!b && b.value === {json.dumps(text)}", 5)
                break
            except WebDriverError:
                if attempt == 2:
                    raise
        self.s.keys(KEYS["ENTER"])

    def until(self, script, timeout):
        return self.s.wait_through(script, timeout)

    def plan_and_build(self, fake, the_plan, answer):
        fake.script([{"text": json.dumps(the_plan)}])
        self.send("/plan Change my page")
        self.until(f"const c = {CHAT}; return !!c && c.innerText.includes('Shall I build it?')", 90)
        fake.script([answer])
        self.element(seen('[data-action-button="Yes, build"]')).click()


@contextlib.contextmanager
def build_in_shell(world, case, the_plan, answer, wait_for):
    """Opens the case's project, asks for the plan and builds it; gives the shell, the chat's text once
    it holds every text of wait_for, and the log of the build."""
    log = Log(world["data_home"])
    app = App(world, f"outcome-{case}")
    try:
        app.plan_and_build(world["fake"], the_plan, answer)
        needles = json.dumps(list(wait_for))
        app.until(f"const c = {CHAT};"
                  f"return !!c && {needles}.every((n) => c.innerText.includes(n))", 150)
        text = log.wait_for(re.compile(r"Build finished: .*outcome=\w+"), timeout=30)
        yield app, app.chat_text(), text
    except BaseException:
        SHOTS.mkdir(parents=True, exist_ok=True)
        try:
            app.s.screenshot(str(SHOTS / f"build-outcome-{case}-failed.png"))
        except (OSError, WebDriverError):
            pass
        raise
    finally:
        app.close()


def outcome_of(log):
    found = re.findall(r"Build finished: total_s=[\d.]+ outcome=(\w+) files_written=(\d+)", log)
    assert len(found) == 1, log
    return found[0][0], int(found[0][1])


def test_a_page_the_build_breaks_is_put_back_byte_for_byte(world):
    site = make_site(world, "broken", {
        "index.html": "<!doctype html>\n<title>Shop</title>\n<h1>Shop</h1>\n<script src=\"app.js\"></script>\n",
        "app.js": "document.querySelector('h1').title = 'ready';\n",
        "style.css": "h1 { color: #345; }\n",
    })
    before, head = files_of(site), git(site, "rev-parse", "HEAD").stdout
    answer = files_answer({
        "index.html": "<!doctype html>\n<title>Shop</title>\n<h1>Shop</h1>\n<p>New</p>\n<script src=\"app.js\"></script>\n",
        "app.js": "document.querySelector('h1').title = 'ready';\nshowBanner();\n",
        "thanks.html": "<!doctype html>\n<p>Thank you</p>\n",
    })
    with build_in_shell(world, "broken", plan(["index.html", "app.js"], ["thanks.html"]), answer,
                        [PAGE_UNDONE]) as (_, chat, log):
        pass
    assert outcome_of(log) == ("page_undone", 0)
    assert re.search(r"\[MURN Page check\] error after the build: .*showBanner.* \(app\.js:2\)", log), log
    # Every written file holds its old bytes again, the new page is gone, and the history has no new commit.
    assert files_of(site) == before
    assert git(site, "rev-parse", "HEAD").stdout == head
    assert git(site, "rev-list", "--count", "HEAD").stdout.strip() == "1"


def test_tests_that_fail_after_the_change_leave_it_in_the_files_and_commit_nothing(world):
    site = make_site(world, "tests", {
        "index.html": "<!doctype html>\n<title>Shop</title>\n<p>hello</p>\n",
        "test_page.py": "def test_the_page_greets():\n    assert 'hello' in open('index.html').read()\n",
        ".gitignore": "__pycache__/\n",
    })
    head = git(site, "rev-parse", "HEAD").stdout
    new_page = "<!doctype html>\n<title>Shop</title>\n<p>welcome</p>\n"
    with build_in_shell(world, "tests", plan(["index.html"]), files_answer({"index.html": new_page}),
                        [TESTS_FAILED, PAGE_OPENS]) as (_, chat, log):
        pass
    assert outcome_of(log) == ("tests_stopped", 0)
    assert "Tests failed after the write (1 failed); nothing committed" in log
    # The sentence, the short notice for the .gitignore block, then the page line after an empty line.
    assert TESTS_FAILED + " " + ALSO_SETTINGS in chat
    assert chat.index(PAGE_OPENS) > chat.index(ALSO_SETTINGS)
    assert (site / "index.html").read_text() == new_page
    assert git(site, "rev-parse", "HEAD").stdout == head
    assert (site / ".gitignore").read_text().startswith("__pycache__/\n\n# \u2500\u2500 Added by MURN ")


UNCHECKABLE = {
    # The page keeps its web process busy after it loaded, so it never reports within the opening's time.
    "hangs": ({"index.html": "<!doctype html>\n<title>Shop</title>\n<p>Shop</p>\n"},
              ["index.html"],
              {"index.html": "<!doctype html>\n<title>Shop</title>\n<p>Shop</p>\n<script>\n"
                             "addEventListener('load', () => setTimeout(() => { for (;;) {} }, 0));\n</script>\n"},
              "could-not-open", r"verdict over 1 page\(s\) in \d+ ms: could not check"),
    # A shared style sheet makes four pages qualify: more than one build opens.
    "four-pages": ({**{f"{name}.html": f"<!doctype html>\n<link rel=stylesheet href=style.css>\n<p>{name}</p>\n"
                       for name in ("index", "about", "contact", "shop")},
                    "style.css": "p { color: #345; }\n"},
                   ["style.css"],
                   {"style.css": "p { color: #543; }\n"},
                   "could-not-open", r"4 pages qualify, more than 3; not checked"),
    # Nothing a browser opens: the check does not run, and says why.
    "no-page": ({"app.js": "console.log('hi');\n", "notes.md": "# Notes\n"},
                ["app.js"],
                {"app.js": "console.log('hello');\n"},
                "not-checked", None),
}


@pytest.mark.parametrize("case", sorted(UNCHECKABLE))
def test_a_page_that_cannot_be_checked_is_saved_with_what_the_check_found(world, case):
    files, modify, written, trailer, log_line = UNCHECKABLE[case]
    site = make_site(world, case, files)
    head = git(site, "rev-parse", "HEAD").stdout.strip()
    waits = ["Done, your page has the change."] + ([COULD_NOT_OPEN] if trailer == "could-not-open" else [])
    with build_in_shell(world, case, plan(modify), files_answer(written), waits) as (app, chat, log):
        if trailer == "not-checked":
            # Why the check did not run is on the build's card in the Preview.
            toggle = app.element(seen("[data-preview-toggle]"))
            if toggle.attribute("data-panel-open") != "true":
                toggle.click()
            app.until(f"const p = {seen('[data-build-card=result]')};"
                      f"return !!p && p.innerText.includes({json.dumps(NO_PAGE_LINE)})", 30)
    assert outcome_of(log) == ("written", 1)
    if log_line:
        assert re.search(log_line, log), log
    for rel, text in written.items():
        assert (site / rel).read_text() == text
    # Two commits on the founder's own: the build with its trailer, then its receipt.
    bodies = git(site, "log", "--format=%B%x00", f"{head}..HEAD").stdout.split("\x00")
    messages = [m.strip() for m in bodies if m.strip()]
    assert len(messages) == 2, messages
    assert messages[0].startswith("receipt: .murn/receipts/receipt_")
    assert messages[1].startswith("executor: ") and messages[1].endswith(f"\n\nMURN-Page-Check: {trailer}"), messages[1]
    receipt = json.loads((site / messages[0][len("receipt: "):]).read_text())
    if trailer == "could-not-open":
        # No tests of its own: the page check's record stands in for them.
        assert receipt["test_results"] == COULD_NOT_RECORD
    else:
        assert receipt["test_results"]["status"] == "not_run"
    verified = subprocess.run([str(PROBE), "verify-receipt", str(site), receipt["id"]], capture_output=True, text=True,
                              env=world["env"], timeout=60)
    assert json.loads(verified.stdout)["outcome"] == "verified", verified.stdout + verified.stderr
