"""Drives the real shell to the Bridge and the decisions panel with WebKitWebDriver, over
fixture data written before launch (several projects with threads and builds, a dozen
decisions in every status, a ledger of a few hundred calls and the reference rates), in the
dark and the light scheme, and keeps screenshots at three sizes, in three currencies and
on both sides of the grid's column steps.

Runs inside scripts/headless, as the interface walkthrough does.
"""

import json
import os
import sys
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from webdriver_client import KEYS, Driver, WebDriverError  # noqa: E402
from test_interface_walkthrough import (  # noqa: E402,F401
    DRIVER, MENU_EVENT, PAGE, SHELL, SHOTS, TEST_KEY, _no_session, data_home, fresh_founder, missing_reason,
    press_on, provider, shell_pids, shell_stays_up, tab_reaches_every_control, wait_for_shell_to_end,
)

pytestmark = pytest.mark.skipif(missing_reason() is not None, reason=missing_reason() or "")

SIZES = [(900, 600), (1200, 800), (1600, 1000)]
NOW = datetime.now(timezone.utc)
PROJECTS = [("bakery-0a1b2c3d", "Bakery"), ("tours-1b2c3d4e", "Walking tours"), ("studio-2c3d4e5f", "Yoga studio")]
MODELS = ["deepseek-v4-pro", "claude-sonnet-4-5", "gpt-5", "gemini-2.5-pro"]
PLAN = "Here's the plan: a menu page with today's bread. View details in the Preview panel →"


def iso(delta_minutes):
    return (NOW - timedelta(minutes=delta_minutes)).isoformat()


def decision(did, title, status, minutes_ago, **over):
    record = {"schema_version": "murn.truth.decision/v1", "id": did, "title": title, "decision": f"{title}.",
              "status": status, "created_at": iso(minutes_ago), "author": "murn" if status == "noted" else "founder",
              "rationale": "", "consequences": [], "tags": [], "design_values": [], "related": [],
              "supersedes": [], "superseded_by": None, "confirmation": None}
    record.update(over)
    return record


DECISIONS = [
    decision("dec-brand-blue", "Use deep blue for every main button", "active", 60 * 30,
             tags=["colour", "buttons"], design_values=[{"kind": "colour", "role": "Main button", "value": "#0b70e5"}],
             rationale="Blue reads as trustworthy and matches the logo on the shop window, the paper bags and the "
                       "loyalty cards, so a customer who walks past the shop and then opens the site sees the same "
                       "colour in both places.",
             consequences=["Red is kept for warnings only.", "The old green buttons go."], supersedes=["dec-green"]),
    decision("dec-serif", "Headings in a serif typeface", "active", 60 * 50,
             design_values=[{"kind": "typeface", "role": "Headings", "value": "Source Serif"}]),
    decision("dec-eur", "Prices shown in euros with VAT included", "active", 60 * 80, tags=["shop"]),
    decision("dec-guest", "Guests can check out without an account", "active", 60 * 200, tags=["checkout"]),
    decision("dec-footer", "Footer links in two columns", "active", 60 * 300, supersedes=["dec-gone"]),
    decision("dec-note-spacing", "Cards use 16 px inner spacing", "noted", 60 * 5,
             design_values=[{"kind": "colour", "role": "Card border", "value": "#e2e2de"}]),
    decision("dec-note-images", "Product photos load as they scroll into view", "noted", 60 * 40),
    decision("dec-note-alt", "Every image gets a short description", "noted", 60 * 120),
    decision("dec-green", "Green main buttons", "superseded", 60 * 24 * 60,
             design_values=[{"kind": "colour", "role": "Main button", "value": "#2a9d57"}]),
    decision("dec-dark", "Dark pages only", "archived", 60 * 24 * 90),
    decision("dec-newsletter", "A newsletter box on every page", "proposed", 60 * 24 * 20),
    decision("dec-logo", "Logo on the left of the header", "archived", 60 * 24 * 400),
]


def thread(tid, title, messages, cycles):
    when = messages[0]["timestamp"] if messages else iso(60)
    return {"id": tid, "created_at": when, "updated_at": when, "provider": "deepseek", "model": "deepseek-v4-pro",
            "title": title, "messages": messages, "blueprint": None, "result": None, "cycles": cycles}


def msg(role, content, minutes_ago):
    return {"role": role, "content": content, "timestamp": iso(minutes_ago), "sent_at": iso(minutes_ago)}


BLUEPRINT = {"steps": [{"files_to_create": ["src/menu.html"], "files_to_modify": []}]}


def cycle(minutes_ago=None, built=False, error=None, findings=None, waiting=False):
    """A build record as the conversation keeps it in the saved thread."""
    c = {"blueprint": BLUEPRINT, "timestamp": iso(minutes_ago if minutes_ago is not None else 0)}
    if not waiting:
        c["completed_at"] = iso(minutes_ago)
    if built:
        c["result"] = {"findings": findings or []}
    if error:
        c["error"] = error
    return c


def threads_for(index):
    if index == 0:
        return [
            thread("t-menu", "Menu page", [msg("user", "Make a menu page", 50), msg("assistant", PLAN, 48)],
                   [cycle(48, waiting=True)]),
            thread("t-shop", "Online shop", [msg("user", "Add a shop", 60 * 30), msg("assistant", PLAN, 60 * 30 - 2),
                                              msg("user", "yes", 60 * 29)],
                   [cycle(60 * 5, built=True, findings=[{"finding": "colour_near_miss"}]),
                    cycle(60 * 3, error="I found what looks like a secret key in src/pay.js, so I stopped the build.")]),
        ]
    if index == 1:
        return [thread("t-map", "Route map", [msg("user", "Show the routes on a map", 60 * 20)],
                       [cycle(60 * 2, built=True)]),
                thread("t-book", "", [msg("user", "A booking form for the old town walk on Saturdays", 60 * 26)],
                       [cycle(60 * 26, error="I stopped the build. In src/book.js the AI left out part of the code.")])]
    return [thread("t-times", "Class times", [msg("user", "List the class times", 60 * 24 * 3)],
                   [cycle(60 * 24 * 3, built=True)])]


def write_fixture(data_home, ledger_lines):
    app = data_home / "com.quorvane.murn"
    app.mkdir(mode=0o700, exist_ok=True)
    registry = {"schema_version": 1, "projects": []}
    for i, (pid, name) in enumerate(PROJECTS):
        folder = data_home / "projects" / name
        sessions = folder / ".murn" / "sessions"
        sessions.mkdir(parents=True, exist_ok=True)
        for t in threads_for(i):
            (sessions / f"{t['id']}.json").write_text(json.dumps(t))
        if i == 0:
            decisions = folder / ".murn" / "truth" / "decisions"
            decisions.mkdir(parents=True, exist_ok=True)
            for d in DECISIONS:
                (decisions / f"{d['id']}.json").write_text(json.dumps(d))
        registry["projects"].append({"id": pid, "name": name, "path": str(folder), "created_at": iso(60 * 24 * 30)})
    (app / "projects.json").write_text(json.dumps(registry))
    with open(app / "usage-ledger.jsonl", "w") as out:
        for i in range(ledger_lines):
            line = {"time": iso(i * (60 * 24 * 40) / max(ledger_lines, 1)), "model": MODELS[i % 4],
                    "provider": "deepseek", "kind": "chat", "cost_source": "catalogue",
                    "project_id": [PROJECTS[i % 3][0], None][i % 7 == 0],
                    "input_tokens": 1200, "output_tokens": 400, "cost_usd": None if i % 40 == 0 else 0.004 + (i % 9) * 0.003}
            out.write(json.dumps(line) + "\n")
    rates = {"date": (NOW - timedelta(days=1)).strftime("%Y-%m-%d"), "base": "EUR", "fetched_at": iso(60),
             "rates": {"USD": 1.08, "GBP": 0.85, "JPY": 162.4, "CHF": 0.94, "SEK": 11.2}}
    (app / "rates.json").write_text(json.dumps(rates))


def shoot(session, name, scheme, sizes=SIZES):
    SHOTS.mkdir(parents=True, exist_ok=True)
    for w, h in sizes:
        session.set_window(w, h)
        time.sleep(0.4)
        overflow = session.execute("return document.documentElement.scrollWidth > document.documentElement.clientWidth + 1")
        session.screenshot(str(SHOTS / f"{name}-{scheme}-{w}x{h}.png"))
        assert not overflow, f"{name} at {w}x{h} ({scheme}) scrolls sideways"


MONEY_NOTE = """
const note = document.querySelector('[data-card="money"] .murn-bridge-note');
const r = note.getBoundingClientRect();
return {whole: note.scrollWidth <= note.clientWidth, oneLine: r.height < 2 * parseFloat(getComputedStyle(note).fontSize),
        need: note.scrollWidth, has: note.clientWidth};
"""


# Rows of the Bridge that cut their title or detail while the row has room unused: the widths the
# two texts need against the row's inner width.
ROWS_CUT_WITH_ROOM = """
const need = (el) => { const r = document.createRange(); r.selectNodeContents(el); return r.getBoundingClientRect().width; };
const out = [];
for (const row of document.querySelectorAll('[data-bridge] .murn-bridge-row:not(.murn-bridge-row-two)')) {
  const t = row.querySelector('[data-row-title]'), d = row.querySelector('[data-row-detail]');
  if (!t || !d || d.getClientRects().length === 0) continue;
  const cut = t.scrollWidth > t.clientWidth + 1 || d.scrollWidth > d.clientWidth + 1;
  const used = t.getBoundingClientRect().width + d.getBoundingClientRect().width;
  const room = row.getBoundingClientRect().right - t.getBoundingClientRect().left;
  if (cut && room - used > 24) out.push(t.textContent + ' | ' + d.textContent + ' (' + Math.round(room - used) + ' px unused)');
  else if (cut && need(t) + need(d) + 14 <= room) out.push(t.textContent + ' | ' + d.textContent + ' (both fit)');
}
return out;
"""


def bridge_rows_fit(session, sizes):
    for w, h in sizes:
        session.set_window(w, h)
        time.sleep(0.4)
        cut = session.execute(ROWS_CUT_WITH_ROOM)
        assert cut == [], f"Bridge rows cut with room to spare at {w}x{h}: {cut}"


def money_note_fits(session, sizes):
    """The money card's header note, one line and not cut, at each size."""
    for w, h in sizes:
        session.set_window(w, h)
        session.wait_for("return !!document.querySelector('[data-card=\"money\"] .murn-bridge-note')")
        time.sleep(0.3)
        fit = session.execute(MONEY_NOTE)
        assert fit["whole"] and fit["oneLine"], f"the money note at {w}x{h}: {fit}"


def launch(scheme, provider, data_home):
    env = dict(os.environ)
    env.update({"XDG_DATA_HOME": str(data_home), "GTK_THEME": "Adwaita:dark" if scheme == "dark" else "Adwaita",
                "MURN_TEST_PROVIDER_ORIGIN_DEEPSEEK": provider["origin"], "MURN_TEST_CA_FILE": provider["ca"],
                "NO_AT_BRIDGE": "1", "GTK_USE_PORTAL": "0"})
    if _no_session:
        pytest.skip(_no_session[0])
    if not PAGE and not shell_stays_up(env):
        _no_session.append(f"{SHELL} ends at once; it cannot be driven yet")
        pytest.skip(_no_session[0])
    driver = Driver(str(DRIVER), env=env)
    try:
        session = driver.session(str(SHELL), ["--automation"], timeout=90)
    except (OSError, WebDriverError) as e:
        driver.stop()
        _no_session.append(f"the shell opened no automation session: {e}")
        pytest.skip(_no_session[0])
    return driver, session


def set_up(session):
    """Welcome and setup, as a founder does it, to reach the workspace."""
    session.find("[data-first-welcome]", timeout=60)
    # The welcome hears Enter once its listener is attached, which on a loaded machine can come a
    # moment after it is shown: press again until the setup is there.
    for _ in range(10):
        session.keys(KEYS["ENTER"])
        try:
            session.find("[data-setup-name]", timeout=3)
            break
        except WebDriverError:
            continue
    session.find("[data-setup-name]").send_keys("Ann Lee")
    press_on(session, '[data-add-key="deepseek"]', KEYS["ENTER"])
    session.find("#setup-key")
    session.execute("document.getElementById('setup-key').focus()")
    session.keys(TEST_KEY + KEYS["ENTER"])
    session.find('[data-setup-card="deepseek"][data-connected="yes"]', timeout=40)
    session.chord(KEYS["CONTROL"], KEYS["ENTER"])
    session.find("[data-rail]", timeout=30)
    for pid, _ in PROJECTS:
        session.execute(MENU_EVENT, "menu://open-recent", pid)
        session.wait_for(f"return !!document.querySelector('[data-folder-threads=\"{pid}\"]')", timeout=30)


def choose_currency(session, code):
    press_on(session, "[data-currency-button]", KEYS["ENTER"])
    session.find("[data-currency-list]")
    session.execute(f"document.querySelector('[data-currency=\"{code}\"]').click()")
    session.wait_for(f"return document.querySelector('[data-currency-button]').textContent === '{code}'")


@pytest.mark.parametrize("scheme", ["dark", "light"])
def test_bridge_and_decisions_panel(scheme, provider, data_home):
    fresh_founder(data_home)
    write_fixture(data_home, 300)
    before = set(shell_pids())
    driver, session = launch(scheme, provider, data_home)
    try:
        set_up(session)
        press_on(session, '[data-rail-item="Bridge"]', KEYS["ENTER"])
        session.find('[data-card="money"] [data-money-counting]', timeout=30)
        cards = session.execute("return [...document.querySelectorAll('[data-card]')].map((el) => el.getAttribute('data-card'))")
        assert cards == ["needs-you", "since-yesterday", "money", "choices", "work", "waiting-on-you", "projects", "checks", "caught"]
        shoot(session, "bridge", scheme)
        money_note_fits(session, [(1200, 800), (1600, 1000)])
        bridge_rows_fit(session, [(900, 600), (1200, 800)])
        tab_reaches_every_control(session, "bridge")

        # The currency list closes on Escape and gives the focus back to its button.
        press_on(session, "[data-currency-button]", KEYS["ENTER"])
        session.find("[data-currency-list]")
        session.keys(KEYS["ESCAPE"])
        session.wait_for("return !document.querySelector('[data-currency-list]')")
        assert session.execute("return document.activeElement.hasAttribute('data-currency-button')")
        for code in ("EUR", "GBP"):
            choose_currency(session, code)
            shoot(session, f"bridge-{code.lower()}", scheme, [(1200, 800)])
        assert session.execute("return localStorage.getItem('murn.currency')") == "GBP"
        choose_currency(session, "USD")

        # The grid's own width sets its columns.
        session.set_window(1600, 1000)
        for width, columns in ((979, 2), (980, 3), (619, 1), (620, 2)):
            session.execute(f"document.querySelector('[data-bridge-grid]').style.width = '{width}px'")
            session.wait_for(f"return document.querySelector('[data-bridge-grid]').getAttribute('data-columns') === '{columns}'")
            time.sleep(0.2)
            session.screenshot(str(SHOTS / f"bridge-grid-{width}-{scheme}.png"))
        session.execute("document.querySelector('[data-bridge-grid]').style.width = ''")

        # A note opens in the decisions panel of its project.
        session.execute("document.querySelector('[data-bridge-note=\"dec-note-spacing\"]').click()")
        session.find('[data-decision-detail="dec-note-spacing"]', timeout=30)
        press_on(session, "[data-decisions-back]", KEYS["ENTER"])
        session.find('[data-decision="dec-brand-blue"]')
        shoot(session, "decisions-list", scheme)
        tab_reaches_every_control(session, "decisions-list")

        press_on(session, '[data-decision="dec-brand-blue"]', KEYS["ENTER"])
        session.find('[data-decision-detail="dec-brand-blue"]')
        shoot(session, "decisions-detail", scheme)
        tab_reaches_every_control(session, "decisions-detail")
        press_on(session, "[data-withdraw]", KEYS["ENTER"])
        session.find("[data-withdraw-dialog]")
        assert session.execute("return document.activeElement.hasAttribute('data-cancel')")
        shoot(session, "decisions-withdraw", scheme, [(1200, 800)])
        session.keys(KEYS["ESCAPE"])
        session.wait_for("return !document.querySelector('[data-withdraw-dialog]')")
        assert session.execute("return document.activeElement.hasAttribute('data-withdraw')")
    finally:
        session.close()
        ours = [p for p in shell_pids() if p not in before]
        driver.stop()
        wait_for_shell_to_end(ours)
