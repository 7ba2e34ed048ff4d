"""The cost ledger, the exchange rates and plan files."""

import json
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, HTTPServer

import pytest

from conftest import SERVICE_DIR, start_daemon

sys.path.insert(0, str(SERVICE_DIR))
from src import blueprints, ledger, rates  # noqa: E402
from src.server import App, HttpError  # noqa: E402

LEDGER_KEYS = ["time", "provider", "model", "kind", "project_id", "thread_id", "input_tokens", "output_tokens",
               "cost_usd", "cost_source", "cache_hit_tokens", "cache_miss_tokens", "thinking_tokens"]

REFERENCE_RATES = b"""<?xml version="1.0" encoding="UTF-8"?>
<gesmes:Envelope xmlns:gesmes="http://www.gesmes.org/xml/2002-08-01"
                 xmlns="http://www.ecb.int/vocabulary/2002-08-01/eurofxref">
  <gesmes:subject>Reference rates</gesmes:subject>
  <Cube><Cube time="2026-12-14">
    <Cube currency="USD" rate="1.0842"/><Cube currency="JPY" rate="162.31"/><Cube currency="GBP" rate="0.8412"/>
  </Cube></Cube>
</gesmes:Envelope>"""


@pytest.fixture
def app(tmp_path):
    return App(token="t", app_data_dir=tmp_path)


def test_ledger__priced_unpriced_and_provider_lines(app):
    ledger.append_usage(app, provider="anthropic", model="claude-haiku-4-5", kind="chat",
                        input_tokens=2_000_000, output_tokens=1_000_000, cache_hit_tokens=1_000_000,
                        project_id="p1", thread_id="t1")
    ledger.append_usage(app, provider="someone", model="new-model", kind="plan", input_tokens=10)
    ledger.append_usage(app, provider="openrouter", model="~z-ai/glm-flash-latest", kind="build",
                        cost_usd=0.0123, thinking_tokens=5)
    lines = [json.loads(line) for line in (app.app_data_dir / "usage-ledger.jsonl").read_text().splitlines()]
    assert [list(line) for line in lines] == [LEDGER_KEYS] * 3
    assert lines[0]["cost_usd"] == pytest.approx(1.0 + 0.1 + 5.0)
    assert lines[0]["cost_source"] == "price_table" and lines[0]["project_id"] == "p1"
    assert lines[1]["cost_usd"] is None and lines[1]["cost_source"] == "unpriced"
    assert lines[1]["output_tokens"] == 0 and lines[1]["project_id"] is None
    assert lines[2]["cost_usd"] == 0.0123 and lines[2]["cost_source"] == "provider"
    assert (app.app_data_dir / "usage-ledger.jsonl").stat().st_mode & 0o077 == 0


@pytest.mark.parametrize("bad", [{"input_tokens": -1}, {"output_tokens": 2.5}, {"cost_usd": float("nan")},
                                 {"cache_hit_tokens": True}])
def test_ledger__refuses_values_the_dashboard_could_not_read(app, bad):
    with pytest.raises(ValueError):
        ledger.append_usage(app, provider="p", model="m", kind="chat", **bad)
    assert not (app.app_data_dir / "usage-ledger.jsonl").exists()


def test_ledger__concurrent_appends_stay_whole_lines(app):
    def append(n):
        ledger.append_usage(app, provider="p", model="m" * (n % 7 + 1), kind="chat", input_tokens=n)

    with ThreadPoolExecutor(max_workers=32) as pool:
        list(pool.map(append, range(400)))
    lines = (app.app_data_dir / "usage-ledger.jsonl").read_text().splitlines()
    assert sorted(json.loads(line)["input_tokens"] for line in lines) == list(range(400))


def test_ledger__a_full_disk_leaves_no_torn_line(app, monkeypatch):
    import errno
    import os
    path = app.app_data_dir / "usage-ledger.jsonl"
    ledger.append_usage(app, provider="p", model="m", kind="chat", input_tokens=1)
    before = path.read_bytes()
    real_write = os.write

    def short_then_full(fd, data):
        # A disk that fills up mid-line: half the line lands, then the write fails.
        written = real_write(fd, bytes(data[:len(data) // 2]))
        if written:
            return written
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(ledger.os, "write", short_then_full)
    with pytest.raises(OSError):
        ledger.append_usage(app, provider="p", model="m", kind="chat", input_tokens=2)
    monkeypatch.setattr(ledger.os, "write", real_write)
    assert path.read_bytes() == before
    ledger.append_usage(app, provider="p", model="m", kind="chat", input_tokens=3)
    assert [json.loads(line)["input_tokens"] for line in path.read_text().splitlines()] == [1, 3]


def test_ledger__a_torn_tail_from_a_crash_is_taken_out(app):
    path = app.app_data_dir / "usage-ledger.jsonl"
    ledger.append_usage(app, provider="p", model="m", kind="chat", input_tokens=1)
    with open(path, "ab") as handle:
        handle.write(b'{"time":"2026-12-15T10:00:00Z","provi')
    ledger.append_usage(app, provider="p", model="m", kind="chat", input_tokens=2)
    assert [json.loads(line)["input_tokens"] for line in path.read_text().splitlines()] == [1, 2]


def test_ledger__every_catalogue_model_has_a_price():
    for (provider, model), price in ledger.PRICES.items():
        assert price.input > 0 and price.output > 0, (provider, model)
    assert ledger.token_cost("deepseek", "deepseek-flash", 1_000_000, 0) == pytest.approx(0.27)
    assert ledger.audio_cost("groq", "whisper-large-v3-turbo", 3600) == pytest.approx(0.04)


def test_rates__reference_document_is_read():
    parsed = rates.parse_reference_rates(REFERENCE_RATES)
    assert parsed["date"] == "2026-12-14" and parsed["base"] == "EUR"
    assert list(parsed["rates"]) == ["GBP", "JPY", "USD"]
    assert parsed["rates"]["USD"] == 1.0842
    assert list(parsed) == ["date", "base", "rates", "fetched_at"]


@pytest.mark.parametrize("data", [b"not xml", b"<Cube><Cube time='2026-01-01'><Cube currency='GBP' rate='0.8'/></Cube></Cube>",
                                  b"<Cube><Cube time='2026-01-01'><Cube currency='USD' rate='-1'/></Cube></Cube>",
                                  b"<Cube><Cube currency='USD' rate='1.1'/></Cube>"])
def test_rates__unusable_documents_are_refused(data):
    with pytest.raises(ValueError):
        rates.parse_reference_rates(data)


class _Feed(BaseHTTPRequestHandler):
    body = REFERENCE_RATES
    status = 200

    def do_GET(self):
        self.send_response(self.status)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


@pytest.fixture
def feed():
    server = HTTPServer(("127.0.0.1", 0), _Feed)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}/rates.xml"
    server.shutdown()
    server.server_close()


def wait_for(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def test_rates__service_fetches_at_start(tmp_path, feed):
    daemon = start_daemon(tmp_path / "appdata", env={"MURN_RATES_URL": feed})
    try:
        path = daemon.app_data / "rates.json"
        assert wait_for(path.exists)
        stored = json.loads(path.read_text())
        assert stored["base"] == "EUR" and stored["rates"]["USD"] == 1.0842
    finally:
        daemon.stop()


def test_rates__failed_fetch_keeps_the_last_file(app):
    kept = {"date": "2026-01-02", "base": "EUR", "rates": {"USD": 1.1}, "fetched_at": "2026-01-02T16:00:00.000Z"}
    (app.app_data_dir / "rates.json").write_text(json.dumps(kept))
    assert not rates.refresh_rates(app, "http://127.0.0.1:9/unreachable")
    assert json.loads((app.app_data_dir / "rates.json").read_text()) == kept


def test_rates__fresh_file_is_not_fetched_again(app):
    (app.app_data_dir / "rates.json").write_text(json.dumps(
        {"date": "d", "base": "EUR", "rates": {"USD": 1.1}, "fetched_at": rates.now_iso()}))
    assert rates.start_refresh(app) is None


def plan(**overrides):
    document = {
        "schema_version": "murn.blueprint/v1", "id": "plan-1", "title": "Landing page", "created_at": "now",
        "request": "Make a page", "overview": "One page.", "truth_context": None,
        "steps": [{"order": 1, "title": "Page", "description": "Write it", "files_to_create": ["index.html"],
                   "files_to_modify": [], "tests_required": []}],
        "edge_case_sweep": [{"state": "empty", "scenario": "no text", "handling": "placeholder"}],
        "self_critique": {"weaknesses": [], "missing": [], "assumptions": [], "improvements": []},
        "risks": [], "estimated_complexity": "low", "status": "draft",
    }
    document.update(overrides)
    return document


@pytest.mark.parametrize("overrides, problem", [
    ({}, None),
    ({"decision": None}, None),
    ({"decision": {"title": "t", "decision": "d", "rationale": "r", "consequences": [], "tags": [],
                   "design_values": [{"kind": "colour", "role": "accent", "value": "#123456"}]}}, None),
    ({"decision": {"title": "t", "decision": "d", "rationale": "r", "consequences": [], "tags": [],
                   "design_values": [], "extra": 1}}, "unknown field `extra` in plan.decision"),
    ({"decision": {"title": "t", "decision": "d", "rationale": "r", "consequences": [], "tags": []}},
     "missing field `design_values` in plan.decision"),
    ({"status": None}, "plan.status must be a text"),
    ({"summary": None}, "plan.summary must be a text"),
    ({"steps": [{"order": 2.5}]}, "plan.steps[0].order must be a whole number"),
    ({"steps": [{"order": 3_000_000_000}]}, "plan.steps[0].order must be a whole number"),
    ({"id": "../x"}, "plan.id is not a valid id"),
])
def test_blueprints__readable_plans(overrides, problem):
    assert blueprints.blueprint_problem(plan(**overrides)) == problem


def test_blueprints__missing_required_key(tmp_path):
    document = plan()
    del document["status"]
    assert blueprints.blueprint_problem(document) == "missing field `status` in plan"


def test_blueprints__save_is_whole_and_never_reuses_an_id(tmp_path):
    path = blueprints.save_plan(tmp_path, plan())
    assert path == tmp_path / ".murn" / "truth" / "blueprints" / "plan-1.json"
    assert json.loads(path.read_text()) == plan()
    assert blueprints.save_plan(tmp_path, plan()) == path
    with pytest.raises(HttpError) as refused:
        blueprints.save_plan(tmp_path, plan(title="Another"))
    assert refused.value.detail == "A different plan is already saved under this name."
    assert blueprints.load_plan(tmp_path, "plan-1") == plan()
