"""Decisions through murn_probe and the real background service: saving, listing, searching and
withdrawing decisions with their commits in a real git repository, and the design engine's findings.

The service runs from murn-daemon/src in a scratch data folder with one registered project."""

import json
import os
import shutil
import http.server
import subprocess
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
PROBE = BUILD / "tests" / "murn_probe"
DAEMON = ROOT / "murn-daemon"
PYTHON = DAEMON / ".venv" / "bin" / "python3"
TOKEN = "d" * 64
PROJECT_ID = "site-decisions"

pytestmark = pytest.mark.skipif(not PROBE.exists() or not PYTHON.exists(),
                                reason="murn_probe or the service's interpreter is not built")

OFFER_CLOSING = "Reply yes to save this as your decision, exactly as written. Any other reply saves nothing."


class Service:
    def __init__(self, data):
        self.data = data
        env = {"MURN_DAEMON_TOKEN": TOKEN, "MURN_APP_DATA_DIR": str(data), "PATH": "/usr/bin:/bin",
               "HOME": str(data)}
        self.proc = subprocess.Popen([str(PYTHON), "-S", "-m", "src.main"], cwd=DAEMON, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.port = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.port is None:
            try:
                runtime = json.loads((data / "runtime.json").read_text())
                if runtime.get("pid") == self.proc.pid:
                    self.port = runtime["port"]
            except (OSError, ValueError):
                time.sleep(0.05)
        assert self.port, "the service did not come up"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def world(tmp_path):
    data = tmp_path / "app"
    data.mkdir(mode=0o700)
    site = tmp_path / "site"
    site.mkdir()
    (data / "projects.json").write_text(json.dumps({"schema_version": 1, "projects": [
        {"id": PROJECT_ID, "name": "site", "path": str(site), "created_at": "2026-01-01T00:00:00Z"}]}))
    (tmp_path / "home").mkdir()
    world = {"data": data, "site": site, "service": Service(data), "tmp": tmp_path}
    yield world
    # A test may have replaced the service with a fresh one.
    world["service"].stop()


def probe(world, *args, port=None):
    # A home of the test's own: git's identity comes from the founder's name only.
    env = dict(os.environ, MURN_DAEMON_TOKEN=TOKEN,
               MURN_DAEMON_PORT=str(port if port is not None else world["service"].port),
               MURN_APP_DATA_DIR=str(world["data"]), HOME=str(world["tmp"] / "home"),
               XDG_CONFIG_HOME=str(world["tmp"] / "home" / ".config"))
    out = subprocess.run([str(PROBE), *map(str, args)], env=env, capture_output=True, timeout=60)
    return out


def answer(out):
    assert out.returncode == 0, out.stdout.decode() + out.stderr.decode()
    return json.loads(out.stdout)


def write_note(world, note_id, title, status="active", values=()):
    folder = world["site"] / ".murn" / "truth" / "decisions"
    folder.mkdir(parents=True, exist_ok=True)
    record = {"schema_version": "murn.truth.decision/v1", "id": note_id, "title": title, "decision": title,
              "status": status, "created_at": "2026-01-0%dT00:00:00Z" % (len(list(folder.iterdir())) + 1),
              "author": "Ann", "rationale": "why", "consequences": [], "tags": [],
              "design_values": [{"kind": k, "role": r, "value": v} for k, r, v in values],
              "related": [], "supersedes": [], "superseded_by": None, "confirmation": None}
    (folder / f"{note_id}.json").write_text(json.dumps(record))


def test_list_and_search_through_the_service(world):
    write_note(world, "footer", "The footer is dark")
    write_note(world, "brand", "The brand colour is blue", values=[("colour", "brand", "#1a73e8")])
    write_note(world, "old", "Old header", status="archived")

    listed = answer(probe(world, "decisions", PROJECT_ID))
    assert [d["id"] for d in listed["decisions"]] == ["old", "brand", "footer"]
    assert listed["unreadable"] == []
    assert list(listed["decisions"][0]) == ["id", "title", "decision", "status", "created_at", "rationale",
                                            "consequences", "tags", "design_values", "author", "supersedes",
                                            "schema_version", "confirmation"]
    active = answer(probe(world, "decisions", PROJECT_ID, "active"))
    assert sorted(d["id"] for d in active["decisions"]) == ["brand", "footer"]

    found = answer(probe(world, "decision-search", PROJECT_ID, "footer dark"))
    assert [hit["id"] for hit in found["results"]] == ["footer"]
    assert list(found) == ["results", "query", "total_results"]
    assert answer(probe(world, "decision-search", PROJECT_ID, "", "0"))["results"] == []

    refused = probe(world, "decisions", "a/b")
    assert (refused.returncode, refused.stdout.decode()) == (1, "Invalid project_id\n")


def test_listing_fails_plainly_when_the_service_is_gone(world):
    world["service"].stop()
    out = probe(world, "decisions", PROJECT_ID)
    assert out.returncode == 1
    assert out.stdout.decode().startswith("Could not reach the daemon to list decisions: error sending request")
    world["service"] = Service(world["data"])


def test_design_engine_against_the_active_decisions(world):
    write_note(world, "brand", "Brand colour", values=[("colour", "brand", "#1a73e8"), ("typeface", "body", "Inter"),
                                                      ("colour", "text", "rgb(0, 0, 0)")])
    write_note(world, "gone", "Old red", status="archived", values=[("colour", "old", "#ff0000")])
    files = {
        "style.css": "a { color: #1b74e9; } b { color: #1a73e8; } i { color: #fe0000; } u { color: hsl(0,0%,0%) }",
        "index.html": "<p style='color:#1A73E9'>&#1a73e9;</p>",
        "app.js": "el.style.color = 'blue'; other = '#1a73e9';",
    }
    for name, text in files.items():
        (world["tmp"] / name).write_text(text)
    paths = [world["tmp"] / name for name in files]
    found = answer(probe(world, "doln", PROJECT_ID, *paths))
    assert found == [
        {"detail": {"finding": "colour_uncheckable", "value": "rgb(0, 0, 0)", "role": "text"}},
        {"detail": {"finding": "colour_near_miss", "path": str(paths[0]), "found": "#1b74e9", "decided": "#1a73e8",
                    "role": "brand"}},
        {"detail": {"finding": "colour_near_miss", "path": str(paths[1]), "found": "#1A73E9", "decided": "#1a73e8",
                    "role": "brand"}},
        {"detail": {"finding": "colour_near_miss", "path": str(paths[2]), "found": "#1a73e9", "decided": "#1a73e8",
                    "role": "brand"}},
    ]

    (world["site"] / ".murn" / "truth" / "decisions" / "broken.json").write_text("{not json")
    unreadable = answer(probe(world, "doln", PROJECT_ID, *paths))
    assert unreadable == [{"detail": {"finding": "colour_not_checked",
                                      "reason": {"why": "decisions_unreadable", "count": 1}}}]

    world["service"].stop()
    down = probe(world, "doln", PROJECT_ID, *paths)
    assert answer(down) == [{"detail": {"finding": "colour_not_checked", "reason": {"why": "decisions_unreachable"}}}]
    assert b"[MURN DOLN] decisions could not be read; colours not checked: " in down.stderr
    world["service"] = Service(world["data"])


def git(folder, *args):
    out = subprocess.run(["git", "-C", str(folder), "-c", "user.name=Other", "-c", "user.email=o@example.org",
                          *args], capture_output=True, text=True, timeout=30,
                         env=dict(os.environ, HOME=str(folder.parent / "home")))
    return out.stdout


def offer(title, decision, rationale):
    return "\n".join(("Decision to save", title, decision, "Reason: " + rationale, OFFER_CLOSING))


def confirmed_draft(world, title, decision, rationale, thread="thread-1"):
    replied = "2026-03-01T10:00:00Z"
    shown = offer(title, decision, rationale)
    sessions = world["site"] / ".murn" / "sessions"
    sessions.mkdir(parents=True, exist_ok=True)
    (sessions / f"{thread}.json").write_text(json.dumps({
        "id": thread, "created_at": replied, "updated_at": replied, "provider": "openai", "model": "m", "title": "t",
        "messages": [{"role": "assistant", "content": shown, "timestamp": replied},
                     {"role": "user", "content": "yes", "timestamp": replied, "sent_at": replied}]}))
    return {"title": title, "decision": decision, "rationale": rationale, "author": "Ann", "status": "active",
            "design_values": [{"kind": "colour", "role": "brand", "value": "#1a73e8"}],
            "confirmation": {"reply": "yes", "replied_at": replied, "thread_id": thread, "via": "reply",
                             "shown_text": shown}}


def test_create_list_search_and_archive_with_their_commits(world):
    site = world["site"]
    assert probe(world, "founder-set", world["data"], "Ann Founder", "ann@example.org").returncode == 0
    (site / "index.html").write_text("<p>hi</p>")
    git(site, "init", "-q", "-b", "main")
    git(site, "add", "-A")
    git(site, "commit", "-q", "-m", "start")

    draft = confirmed_draft(world, "Brand colour", "The brand colour is #1a73e8", "It matches the logo")
    created = answer(probe(world, "decision-create", PROJECT_ID, json.dumps(draft)))
    assert list(created) == ["id", "path", "indexed", "skipped", "index_error", "history"]
    decision_id = created["id"]
    assert created["path"] == str(site / ".murn" / "truth" / "decisions" / f"{decision_id}.json")
    history = created["history"]
    assert history["saved"] is True and history["code"] is None and history["reason"] is None
    assert git(site, "rev-parse", "HEAD").strip() == history["commit"]
    assert git(site, "log", "-1", "--format=%B") == (
        "Your decision: Brand colour\n\nYou confirmed this decision with your yes at 2026-03-01T10:00:00Z. "
        "MURN saved it here on its own.\n\n"
        f"MURN-Decision: {decision_id}\nMURN-Confirmed-At: 2026-03-01T10:00:00Z\n\n")
    assert git(site, "diff", "--name-only", "HEAD~1", "HEAD").strip() == f".murn/truth/decisions/{decision_id}.json"

    # A note without a build.
    note = {"title": "Links are underlined", "decision": "Links are underlined", "rationale": "r",
            "author": "MURN", "status": "noted"}
    noted = answer(probe(world, "decision-create", PROJECT_ID, json.dumps(note)))
    assert noted["history"]["saved"] is True
    assert git(site, "log", "-1", "--format=%B") == (
        "MURN's note, not your decision: Links are underlined\n\nMURN noted this choice from a build. It is MURN's "
        "note, not your decision, and it is saved here on its own.\n\n"
        f"MURN-Note: {noted['id']}\n\n")

    listed = answer(probe(world, "decisions", PROJECT_ID, "active"))
    assert [d["id"] for d in listed["decisions"]] == [decision_id]
    assert listed["decisions"][0]["confirmation"]["thread_id"] == "thread-1"
    found = answer(probe(world, "decision-search", PROJECT_ID, "brand"))
    assert [hit["id"] for hit in found["results"]] == [decision_id]

    archived = answer(probe(world, "decision-promote", PROJECT_ID, decision_id, "archived"))
    assert list(archived) == ["id", "path", "previous_status", "status", "skipped", "indexed", "index_error",
                              "history"]
    assert (archived["previous_status"], archived["status"]) == ("active", "archived")
    assert archived["history"]["saved"] is True
    assert git(site, "log", "-1", "--format=%B") == (
        "Decision withdrawn: Brand colour\n\nIts status is now archived. MURN saved this change here on its own."
        f"\n\nMURN-Decision-Change: {decision_id}\nMURN-Status: archived\n\n")
    removed = answer(probe(world, "decision-promote", PROJECT_ID, noted["id"], "archived"))
    assert git(site, "log", "-1", "--format=%B").startswith("MURN's note removed: Links are underlined\n")
    assert removed["history"]["saved"] is True
    assert answer(probe(world, "decisions", PROJECT_ID, "active"))["decisions"] == []
    assert git(site, "status", "--porcelain", "--", ".murn/truth") == ""

    # The service's own refusal passes unchanged; nothing more is committed.
    head = git(site, "rev-parse", "HEAD")
    again = probe(world, "decision-promote", PROJECT_ID, decision_id, "active")
    assert (again.returncode, again.stdout.decode()) == (
        1, "This decision is archived, and archived is final. Write a new decision instead.\n")
    assert git(site, "rev-parse", "HEAD") == head


def test_a_busy_history_keeps_the_decision_out_of_git(world):
    site = world["site"]
    assert probe(world, "founder-set", world["data"], "Ann Founder", "ann@example.org").returncode == 0
    git(site, "init", "-q", "-b", "main")
    git(site, "commit", "-q", "--allow-empty", "-m", "start")
    (site / ".git" / "index.lock").write_text("")
    head = git(site, "rev-parse", "HEAD")
    note = {"title": "Quiet", "decision": "d", "rationale": "r", "author": "MURN", "status": "noted"}
    created = answer(probe(world, "decision-create", PROJECT_ID, json.dumps(note)))
    assert created["history"] == {"saved": False, "commit": None, "code": "busy",
                                  "reason": "another program was using your project's history at that moment"}
    assert (site / ".murn" / "truth" / "decisions" / f"{created['id']}.json").is_file()
    assert git(site, "rev-parse", "HEAD") == head


class NamingService:
    """A stand-in for the service that names the given decision file and lists no projects."""

    def __init__(self, named):
        answers = {f"/projects/{PROJECT_ID}/truth/decisions": {"id": "away", "path": str(named), "indexed": 1}}
        self.asked = asked = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                asked.append(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(length)
                body = json.dumps(answers.get(self.path, {"detail": "Not Found"})).encode()
                self.send_response(200 if self.path in answers else 404)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def test_a_decision_is_committed_in_the_folder_its_answered_path_names(world):
    site = world["site"]
    assert probe(world, "founder-set", world["data"], "Ann Founder", "ann@example.org").returncode == 0
    git(site, "init", "-q", "-b", "main")
    git(site, "commit", "-q", "--allow-empty", "-m", "start")
    named = site / ".murn" / "truth" / "decisions" / "away.json"
    named.parent.mkdir(parents=True)
    named.write_text('{"id": "away"}')
    note = {"title": "Away", "decision": "d", "rationale": "r", "author": "MURN", "status": "noted"}
    stand_in = NamingService(named)
    try:
        created = answer(probe(world, "decision-create", PROJECT_ID, json.dumps(note), port=stand_in.port))
    finally:
        stand_in.stop()
    # The project list fails here, and is not asked at all.
    assert stand_in.asked == [f"/projects/{PROJECT_ID}/truth/decisions"]
    assert created["history"]["saved"] is True, created
    assert git(site, "log", "-1", "--format=%s").strip() == "MURN's note, not your decision: Away"

    # A path that is no decision file's path is not committed anywhere.
    outside = world["tmp"] / "outside"
    loose = outside / "away.json"
    outside.mkdir()
    loose.write_text('{"id": "away"}')
    head = git(site, "rev-parse", "HEAD")
    stand_in = NamingService(loose)
    try:
        created = answer(probe(world, "decision-create", PROJECT_ID, json.dumps(note), port=stand_in.port))
    finally:
        stand_in.stop()
    assert created["history"] == {"saved": False, "commit": None, "code": "no_folder",
                                  "reason": "the project folder it belongs to is missing"}
    assert git(site, "rev-parse", "HEAD") == head
    assert not (outside / ".git").exists()


def test_the_service_refuses_to_write_through_a_link(world):
    site = world["site"]
    outside = world["tmp"] / "outside"
    outside.mkdir()
    (site / ".murn").symlink_to(outside, target_is_directory=True)
    note = {"title": "Away", "decision": "d", "rationale": "r", "author": "MURN", "status": "noted"}
    refused = probe(world, "decision-create", PROJECT_ID, json.dumps(note))
    assert refused.returncode == 1
    assert list(outside.iterdir()) == []
    assert not (site / ".git").exists()
