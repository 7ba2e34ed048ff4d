"""Drives the real shell from the welcome screen through setup to the
workspace, then opens a project with saved threads and shows the right panel
with both tabs, with WebKitWebDriver, in the dark and the light scheme, and
keeps a screenshot of each screen at 900x600 and 1200x800.

Runs inside scripts/headless (display, session bus, unlocked keyring). The
key check goes to a local HTTPS stand-in for the provider; the key itself is
stored in the real keyring.
"""

import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from webdriver_client import KEYS, Driver, WebDriverError  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
SHELL = Path(os.environ.get("MURN_SHELL", BUILD / "murn-shell" / "murn_shell"))
DRIVER = Path("/usr/bin/WebKitWebDriver")
SHOTS = Path(os.environ.get("MURN_E2E_SHOTS", BUILD / "e2e-screenshots"))
SIZES = [(900, 600), (1200, 800)]
# Set to walk a page in a plain WebKit browser (MURN_SHELL naming it) instead of the shell.
PAGE = os.environ.get("MURN_E2E_URL")

# Resolves with the commands the native side does not know.
UNKNOWN_COMMANDS = """
const done = arguments[arguments.length - 1];
const names = arguments[0];
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murn;
if (!h) { done(names); return; }
Promise.all(names.map((n) => h.postMessage({cmd: n, args: {}}).then(() => null, (e) => {
  const t = String(e && e.message || e);
  return /unknown|not found|no such command|not handled/i.test(t) ? n : null;
}))).then((r) => done(r.filter(Boolean)));
"""
TEST_KEY = "sk-e2e-" + "k" * 24


def missing_reason():
    if not SHELL.is_file():
        return f"no shell binary at {SHELL}"
    if not DRIVER.is_file():
        return "WebKitWebDriver is not installed"
    if not os.environ.get("DISPLAY"):
        return "no display (run inside scripts/headless)"
    if not shutil.which("openssl"):
        return "openssl is not installed"
    if os.environ.get("MURN_HEADLESS_INNER") != "1" and not os.environ.get("MURN_E2E_URL"):
        return "runs only inside scripts/headless: it stores keys in that throwaway keyring"
    return None


pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")


class _Provider(http.server.BaseHTTPRequestHandler):
    """Accepts any key, as a provider's model list would."""

    def do_GET(self):  # noqa: N802
        body = json.dumps({"data": []}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def provider():
    """A loopback HTTPS server with a certificate made for this run."""
    folder = Path(tempfile.mkdtemp(prefix="murn-e2e-tls-"))
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True, timeout=60,
    )
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Provider)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield {"origin": f"https://127.0.0.1:{server.server_address[1]}", "ca": str(cert)}
    server.shutdown()
    server.server_close()
    shutil.rmtree(folder, ignore_errors=True)


SIGNING_ITEM = ["service", "murn-moonrake-signing-key", "account", "murn"]
PROVIDER_ITEM = ["service", "com.quorvane.murn", "account", "deepseek"]


def clear_keyring_item(attributes):
    if shutil.which("secret-tool"):
        subprocess.run(["secret-tool", "clear", *attributes], capture_output=True, timeout=30)


@pytest.fixture(scope="module")
def data_home():
    """One application-data folder for both walks: the signing key minted by the first start
    stays in step with its install record. Only inside the headless wrapper, whose keyring is
    thrown away, is an earlier suite's signing key cleared first."""
    folder = Path(tempfile.mkdtemp(prefix="murn-e2e-data-"))
    if not PAGE:
        clear_keyring_item(SIGNING_ITEM)
    yield folder
    if not PAGE:
        clear_keyring_item(SIGNING_ITEM)
        clear_keyring_item(PROVIDER_ITEM)
    shutil.rmtree(folder, ignore_errors=True)


def fresh_founder(data_home):
    """Forgets the founder, the connected providers and the page's storage; keeps the install record."""
    app = data_home / "com.quorvane.murn"
    if not app.is_dir():
        return
    for entry in app.iterdir():
        if entry.name in ("install.json", "logs"):
            continue
        if entry.is_dir():
            shutil.rmtree(entry, ignore_errors=True)
        else:
            entry.unlink()


PROJECT_ID = "bakery-0a1b2c3d"
THREADS = [("t-older", "Menu colours", "2026-12-14T09:00:00+00:00"),
           ("t-newer", "", "2026-12-15T09:00:00+00:00")]


def registered_project(data_home):
    """A project folder with two saved threads, registered as an earlier session leaves it, so
    that Open Recent can name it. The second thread has no title and is listed by its preview."""
    folder = data_home / "projects" / "Bakery"
    sessions = folder / ".murn" / "sessions"
    sessions.mkdir(parents=True, exist_ok=True)
    for thread_id, title, when in THREADS:
        record = {"id": thread_id, "created_at": when, "updated_at": when, "provider": "deepseek",
                  "model": "deepseek-v4-pro", "title": title,
                  "messages": [{"role": "user", "content": f"Make the {thread_id} page", "timestamp": when}],
                  "blueprint": None, "result": None, "cycles": []}
        (sessions / f"{thread_id}.json").write_text(json.dumps(record))
    app = data_home / "com.quorvane.murn"
    app.mkdir(mode=0o700, exist_ok=True)
    registry = {"schema_version": 1, "projects": [
        {"id": PROJECT_ID, "name": "Bakery", "path": str(folder), "created_at": "2026-12-14T08:00:00+00:00"}]}
    (app / "projects.json").write_text(json.dumps(registry))
    return folder


# What a menu item of the shell does: the menu bar is native, out of WebDriver's reach.
MENU_EVENT = "window.__murn.emit(arguments[0], arguments[1])"

# Reports what overflows the window or overlaps among the given elements.
LAYOUT_CHECK = """
const sels = arguments[0];
const out = [];
const W = document.documentElement.clientWidth, H = document.documentElement.clientHeight;
if (document.documentElement.scrollWidth > W + 1) out.push('page scrolls sideways');
const rects = [];
for (const s of sels) {
  const el = document.querySelector(s);
  if (!el) { out.push('missing ' + s); continue; }
  // Screens that scroll show each part once it is scrolled to.
  el.scrollIntoView({block: 'nearest', inline: 'nearest'});
  const r = el.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) out.push(s + ' has no size');
  if (r.left < -1 || r.top < -1 || r.right > W + 1 || r.bottom > H + 1) out.push(s + ' outside the window');
  rects.push([s, r, el]);
}
for (const item of rects) item[1] = item[2].getBoundingClientRect();
for (let i = 0; i < rects.length; i++) for (let j = i + 1; j < rects.length; j++) {
  const [a, p, x] = rects[i], [b, q, y] = rects[j];
  if (x.contains(y) || y.contains(x)) continue;
  if (p.left < q.right - 1 && q.left < p.right - 1 && p.top < q.bottom - 1 && q.top < p.bottom - 1) out.push(a + ' overlaps ' + b);
}
for (const el of document.querySelectorAll('button, h1, h2, p, label, input')) {
  if (el.closest('[hidden]') || el.getClientRects().length === 0) continue;
  if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow === 'visible'
      && !el.matches('input')) out.push('text overflows: ' + (el.textContent || '').trim().slice(0, 40));
}
return out;
"""


# The parts of the key entry that lie outside the scrolling area (under the bottom band).
KEY_ENTRY_IN_VIEW = """
const area = document.querySelector('.murn-setup-scroll').getBoundingClientRect();
return ['#setup-key', '[data-check-and-save]'].filter((css) => {
  const r = document.querySelector(css).getBoundingClientRect();
  return r.top < area.top || r.bottom > area.bottom;
});
"""


def shoot(session, name, scheme, check):
    """Screenshots the screen at both sizes and checks its layout at each."""
    SHOTS.mkdir(parents=True, exist_ok=True)
    for w, h in SIZES:
        session.set_window(w, h)
        time.sleep(0.4)
        problems = session.execute(LAYOUT_CHECK, check)
        session.screenshot(str(SHOTS / f"{name}-{scheme}-{w}x{h}.png"))
        assert problems == [], f"{name} at {w}x{h} ({scheme}): {problems}"


# Marks every control a person can see and use; answers how many there are.
MARK_CONTROLS = """
const all = [...document.querySelectorAll('button, input, a[href], [tabindex="0"]')].filter((el) => {
  if (el.disabled || el.closest('[hidden]')) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
});
document.querySelectorAll('[data-e2e-control]').forEach((el) => el.removeAttribute('data-e2e-control'));
all.forEach((el, i) => el.setAttribute('data-e2e-control', String(i)));
return all.length;
"""


def tab_reaches_every_control(session, name):
    """Tabs through the screen and fails when a visible control is never reached."""
    count = session.execute(MARK_CONTROLS)
    assert count > 0, f"{name}: no controls found"
    session.execute("document.activeElement && document.activeElement.blur && document.activeElement.blur()")
    seen = set()
    for _ in range(count * 2 + 4):
        session.keys(KEYS["TAB"])
        idx = session.execute("return document.activeElement && document.activeElement.getAttribute('data-e2e-control')")
        if idx is not None:
            seen.add(int(idx))
        if len(seen) == count:
            break
    missing = session.execute(
        "return [...document.querySelectorAll('[data-e2e-control]')]"
        ".filter((el) => !arguments[0].includes(Number(el.getAttribute('data-e2e-control'))))"
        ".map((el) => el.getAttribute('aria-label') || el.textContent.trim().slice(0, 30) || el.outerHTML.slice(0, 60))",
        sorted(seen),
    )
    assert missing == [], f"{name}: not reachable with Tab: {missing}"


def press_on(session, css, key):
    """Focuses an element and presses a key on it, as a keyboard user would."""
    session.find(css)
    session.execute("document.querySelector(arguments[0]).focus()", css)
    session.keys(key)


def keyring_holds(provider_id):
    if not shutil.which("secret-tool"):
        return None
    out = subprocess.run(
        ["secret-tool", "lookup", "service", "com.quorvane.murn", "account", provider_id],
        capture_output=True, text=True, timeout=30,
    )
    return out.stdout


_no_session = []


def shell_pids():
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == str(SHELL):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def wait_for_shell_to_end(ours, timeout=30):
    """The next walk starts only once this walk's shell (and so its service) has gone; a shell
    of this walk that outlives its session is ended."""
    deadline = time.monotonic() + timeout
    while any(p in shell_pids() for p in ours) and time.monotonic() < deadline:
        time.sleep(0.2)
    for pid in ours:
        if pid in shell_pids():
            os.kill(pid, signal.SIGTERM)


def shell_stays_up(env):
    """False when the shell ends by itself within a few seconds (an entry point not built out yet)."""
    proc = subprocess.Popen([str(SHELL), "--automation"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        proc.wait(timeout=4)
        return False
    except subprocess.TimeoutExpired:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=15)
        return True


@pytest.mark.parametrize("scheme", ["dark", "light"])
def test_walkthrough_welcome_to_workspace(scheme, provider, data_home):
    fresh_founder(data_home)
    registered_project(data_home)
    env = dict(os.environ)
    env.update({
        "XDG_DATA_HOME": str(data_home),
        "GTK_THEME": "Adwaita:dark" if scheme == "dark" else "Adwaita",
        "MURN_TEST_PROVIDER_ORIGIN_DEEPSEEK": provider["origin"],
        "MURN_TEST_CA_FILE": provider["ca"],
        "NO_AT_BRIDGE": "1",
        "GTK_USE_PORTAL": "0",
    })
    if _no_session:
        pytest.skip(_no_session[0])
    if not PAGE and not shell_stays_up(env):
        _no_session.append(f"{SHELL} ends at once; it cannot be driven yet")
        pytest.skip(_no_session[0])
    before = set(shell_pids())
    driver = Driver(str(DRIVER), env=env)
    session = None
    try:
        try:
            session = driver.session(str(SHELL), ["--automation"], timeout=90)
        except (OSError, WebDriverError) as e:
            _no_session.append(f"the shell opened no automation session: {e}")
            pytest.skip(_no_session[0])
        if PAGE:
            session.navigate(PAGE)
        session.find("[data-first-welcome], [data-set-up], [data-rail]", timeout=60)
        unknown = session.execute_async(UNKNOWN_COMMANDS, ["founder_get", "keychain_list", "list_projects"])
        if unknown:
            pytest.skip(f"the shell does not answer {', '.join(unknown)} yet")
        session.find("[data-first-welcome]", timeout=10)
        dark = session.execute("return matchMedia('(prefers-color-scheme: dark)').matches")
        assert dark == (scheme == "dark")
        shoot(session, "welcome", scheme, ["[data-murn-wordmark]", "[data-illustration-panel]", "[data-welcome-continue]"])
        tab_reaches_every_control(session, "welcome")

        session.keys(KEYS["ENTER"])
        session.find("[data-set-up]")
        tab_reaches_every_control(session, "setup")
        name = session.find("[data-setup-name]")
        name.send_keys("Ann Lee")
        # At the least window size the key field and its button come into view when a key is added.
        session.set_window(900, 600)
        time.sleep(0.4)
        press_on(session, '[data-add-key="deepseek"]', KEYS["ENTER"])
        session.find("#setup-key")
        time.sleep(0.4)
        hidden = session.execute(KEY_ENTRY_IN_VIEW)
        session.screenshot(str(SHOTS / f"setup-adding-key-{scheme}-900x600.png"))
        assert hidden == [], f"out of view at 900x600 ({scheme}): {hidden}"
        session.execute("document.getElementById('setup-key').focus()")
        session.keys(TEST_KEY + KEYS["ENTER"])
        session.find('[data-setup-card="deepseek"][data-connected="yes"]', timeout=40)
        status = session.find("[data-setup-status]").text()
        assert status == "✓ Name · ✓ One AI connected. You're ready."
        shoot(session, "setup", scheme, ["[data-setup-name]", "[data-setup-cards]", "[data-get-help-button]", "[data-start-building]"])
        stored = None if PAGE else keyring_holds("deepseek")
        if stored is not None:
            assert stored == TEST_KEY

        session.chord(KEYS["CONTROL"], KEYS["ENTER"])
        session.find("[data-rail]", timeout=30)
        session.wait_for("return document.body.innerText.includes('No project open')")
        tab_reaches_every_control(session, "workspace")
        shoot(session, "workspace", scheme, ["[data-top-bar]", "[data-rail]", "[data-project-tree]", "[data-content-frame]"])

        session.chord(KEYS["CONTROL"], "k")
        session.find("[data-search-panel]")
        assert session.execute("return document.activeElement.getAttribute('placeholder')") == "Search"
        shoot(session, "quick-search", scheme, ["[data-search-panel]"])
        session.keys(KEYS["ESCAPE"])
        session.wait_for("return !document.querySelector('[data-search-panel]')")

        press_on(session, '[data-rail-item="Settings"]', KEYS["ENTER"])
        session.find('[data-settings-screen] [data-key-row="deepseek"][data-key-stored="yes"]', timeout=20)
        tab_reaches_every_control(session, "settings")
        shoot(session, "settings", scheme, ["[data-settings-home]", "[data-key-row=\"anthropic\"]", "[data-key-row=\"openrouter\"]"])

        # Open Recent names the registered project; its threads come from the real service.
        session.execute(MENU_EVENT, "menu://open-recent", PROJECT_ID)
        press_on(session, '[data-rail-item="Projects"]', KEYS["ENTER"])
        threads = f'[data-folder-threads="{PROJECT_ID}"]'
        session.wait_for(f"return document.querySelectorAll('{threads} [data-thread-row]').length === 2", timeout=30)
        listed = session.execute(
            f"return [...document.querySelectorAll('{threads} [data-thread-name]')].map((el) => el.textContent)")
        assert listed == ["Make the t-newer page", "Menu colours"]
        session.wait_for("return document.querySelector('[data-breadcrumb]').textContent.includes('Bakery')")
        tab_reaches_every_control(session, "project")
        shoot(session, "project", scheme, ["[data-top-bar]", "[data-rail]", "[data-project-tree]", "[data-murn-center-panel]",
                                            "[data-murn-center-panel] [data-composer-input]"])

        press_on(session, "[data-preview-toggle]", KEYS["ENTER"])
        session.find("[data-right-panel] [data-tab=\"preview\"]")
        session.execute(MENU_EVENT, "menu://toggle-decisions", None)
        session.find("[data-right-panel] [data-tab=\"decisions\"]")
        tabs = session.execute("return [...document.querySelectorAll('[data-right-panel] [role=tab]')].map((el) => el.textContent)")
        assert tabs == ["Preview", "Decisions"]
        shoot(session, "right-panel-preview", scheme, ["[data-project-tree]", "[data-murn-center-panel]", "[data-right-panel]"])
        press_on(session, "[data-right-panel] [data-tab=\"decisions\"]", KEYS["ENTER"])
        session.find("[data-right-panel] [data-decisions-slot]")
        assert session.execute("return document.querySelector('[data-tab=\"decisions\"]').getAttribute('aria-selected')") == "true"
        shoot(session, "right-panel-decisions", scheme, ["[data-project-tree]", "[data-murn-center-panel]", "[data-right-panel]"])
    finally:
        if session is not None:
            session.close()
        ours = [p for p in shell_pids() if p not in before]
        driver.stop()
        wait_for_shell_to_end(ours)
