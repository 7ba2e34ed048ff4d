"""The real window driven through WebKitWebDriver: the command bridge, its refusals and outside links."""

import time

import pytest

from conftest import driven_shell

REFUSAL = "This command is only answered for MURN's own page."

CALL = """
var done = arguments[arguments.length - 1];
var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murn;
if (!h) { done(['unavailable', null]); return; }
h.postMessage({cmd: arguments[0], args: arguments[1]}).then(
  function (v) { done(['ok', v]); },
  function (e) { done(['err', e && e.message !== undefined ? e.message : String(e)]); });
"""

RAW_CALL = """
var done = arguments[arguments.length - 1];
var h = window.webkit.messageHandlers.murn;
Object.getPrototypeOf(h).postMessage.call(h, {cmd: 'ui_note', args: {message: arguments[0]}}).then(
  function (v) { done(['ok', v]); },
  function (e) { done(['err', e && e.message !== undefined ? e.message : String(e)]); });
"""


@pytest.fixture
def window(data_home, browser_record, needs_service):
    script, record = browser_record
    with driven_shell(data_home, {"BROWSER": str(script)}) as driver:
        driver.record = record
        yield driver


def call(driver, cmd, args=None):
    return driver.execute_async(CALL, [cmd, args or {}])


def test_bridge_answers_commands_and_their_failures(window):
    assert window.url() == "murn://app/index.html"
    assert call(window, "ui_note", {"message": "hello from the e2e test"}) == ["ok", None]
    window.log.wait_for("[MURN UI] hello from the e2e test")
    assert call(window, "no_such_command") == ["err", "command no_such_command not found"]
    assert call(window, "UI_NOTE", {"message": "x"}) == ["err", "command UI_NOTE not found"]
    status, text = call(window, "ui_note", {})
    assert status == "err" and "missing required key message" in text


def test_calls_not_from_the_main_frame_are_refused_and_logged(window):
    # A call that bypasses the main frame's wrapper carries no frame tag.
    assert window.execute_async(RAW_CALL, ["untagged"]) == ["err", REFUSAL]
    window.log.wait_for("Refused a command call that did not come from the main frame of MURN's page")
    assert "[MURN UI] untagged" not in window.log.text()

    # A frame of any other document, here an opaque-origin sandboxed frame.
    window.execute("""
      var f = document.createElement('iframe');
      f.setAttribute('sandbox', 'allow-scripts');
      document.body.appendChild(f);
      return true;""")
    window.switch_to_frame(0)
    try:
        status, text = call(window, "ui_note", {"message": "from a frame"})
    finally:
        window.switch_to_parent()
    assert status in ("err", "unavailable")
    if status == "err":
        assert text == REFUSAL
    assert "[MURN UI] from a frame" not in window.log.text()
    assert window.url() == "murn://app/index.html"


def test_outside_link_opens_in_the_browser_and_the_window_stays(window):
    window.execute("""
      var a = document.createElement('a');
      a.id = 'outside';
      a.href = 'https://example.com/private/path?secret=42';
      a.textContent = 'outside';
      a.style.cssText = 'position:fixed;top:10px;left:10px;font-size:40px;z-index:9';
      document.body.appendChild(a);
      return true;""")
    window.click(window.find_css("#outside"))
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and not (window.record.exists() and window.record.read_text().strip()):
        time.sleep(0.1)
    assert window.record.read_text().split() == ["https://example.com/private/path?secret=42"]
    assert window.url() == "murn://app/index.html"
    text = window.log.wait_for("Opened an outside link in the browser (example.com)")
    assert "secret=42" not in text and "/private/path" not in text


def test_other_addresses_are_refused_in_the_window(window):
    window.execute("location.href = 'mailto:someone@example.com?subject=private'; return true;")
    text = window.log.wait_for("Refused to open a mailto: address in MURN's window")
    assert "someone@example.com" not in text
    assert window.url() == "murn://app/index.html"
    assert not (window.record.exists() and window.record.read_text().strip())


def test_page_asks_for_no_dialogs(window):
    # Script dialogs are answered without showing anything; confirm() then reads as "no".
    assert window.execute("alert('x'); return confirm('y');") is False


def test_help_mail_opens_through_the_default_handler(window):
    assert call(window, "open_help_email") == ["ok", None]
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and not (window.record.exists() and window.record.read_text().strip()):
        time.sleep(0.1)
    opened = window.record.read_text().split()
    assert len(opened) == 1
    assert opened[0].startswith("mailto:")
    assert opened[0].endswith("?subject=MURN%20help&body=%0A%0A%0AMURN%20version%200.1.0")


KEYS_CALL = """
var done = arguments[arguments.length - 1];
window.webkit.messageHandlers.murn.postMessage({cmd: arguments[0], args: arguments[1]}).then(
  function (v) { done(['ok', Object.keys(v)]); },
  function (e) { done(['err', e && e.message !== undefined ? e.message : String(e)]); });
"""

SURROGATE_CALL = """
var done = arguments[arguments.length - 1];
window.webkit.messageHandlers.murn.postMessage({cmd: 'ui_note', args: {message: 'a\\ud800'}}).then(
  function (v) { done(['ok', v]); },
  function (e) { done(['err', e && e.message !== undefined ? e.message : String(e)]); });
"""


def test_answers_reach_the_page_in_the_shells_key_order(window):
    status, keys = window.execute_async(KEYS_CALL, ["bridge_read", {"projects": []}])
    assert status == "ok", keys
    assert keys == ["founder_name", "projects", "ledger", "ledger_unreadable", "rates"]
    status, keys = window.execute_async(KEYS_CALL, ["founder_get", {}])
    assert (status, keys) == ("ok", ["name", "email", "asked"])


def test_malformed_argument_from_the_page_is_a_bad_argument(window):
    status, text = window.execute_async(SURROGATE_CALL)
    assert status == "err"
    assert text.startswith("invalid args `message` for command `ui_note`: "), text
    assert call(window, "ui_note", {"message": "after the bad one"}) == ["ok", None]
    log = window.log.wait_for("[MURN UI] after the bad one")
    assert "Refused a command call" not in log
