"""The AI endpoints of the real service, against the fake provider."""

from __future__ import annotations

import json
import os
import sys
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from conftest import start_daemon  # noqa: E402
from fake_provider import FakeProvider  # noqa: E402

KEY = "sk-test-abcdef0123456789"
PROVIDER_TIMEOUT = 4


@pytest.fixture(scope="module")
def fake():
    with FakeProvider() as running:
        yield running


@pytest.fixture(scope="module")
def service(tmp_path_factory, fake):
    env = {f"MURN_{p.upper()}_BASE_URL": f"{fake.url}/{p}"
           for p in ("openai", "anthropic", "google", "openrouter", "deepseek", "groq")}
    env.update({"MURN_PROVIDER_TIMEOUT_S": str(PROVIDER_TIMEOUT), "MURN_TEST_TIMEOUT_S": "3"})
    log = tmp_path_factory.mktemp("log") / "stderr.txt"
    with open(log, "wb") as stderr:
        running = start_daemon(tmp_path_factory.mktemp("appdata"), env=env, stderr=stderr)
    running.log = log
    yield running
    running.stop()


@pytest.fixture
def script(fake):
    """Start each test with an empty queue; the test pushes its answers."""
    fake.load({})
    return fake


@pytest.fixture
def project(service, tmp_path):
    folder = tmp_path / "site"
    folder.mkdir()
    (folder / "index.html").write_text("<!doctype html><title>Home</title><h1>Hello</h1>\n")
    answer = service.post("/projects/open", {"path": str(folder)})
    assert answer.status == 200, answer
    return answer.body["project_id"], folder


def ledger_lines(service):
    path = service.app_data / "usage-ledger.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def chat_body(project_id=None, **overrides):
    body = {"provider": "openai", "model": "gpt-5.5", "message": "What does my home page say?",
            "api_key": KEY, "stream": False, "history": [], "project_id": project_id, "thread_id": "t-1"}
    body.update(overrides)
    return body


# ---- chat ----------------------------------------------------------------------------------------

def test_chat__answer_with_usage_and_ledger_line(service, script, project):
    project_id, _ = project
    script.push({"text": "Your home page says Hello.", "usage": {"input": 300, "output": 12}})
    before = len(ledger_lines(service))
    answer = service.post("/chat/send", chat_body(project_id, history=[
        {"role": "user", "content": "Hi"}, {"role": "assistant", "content": "Hello!"}]))
    assert answer.status == 200
    body = answer.body
    assert list(body)[:10] == ["content", "model", "provider", "finish_reason", "usage", "error", "proposal",
                               "proposal_rejected", "plan_requested", "read_request"]
    assert body["content"] == "Your home page says Hello."
    assert (body["provider"], body["model"], body["finish_reason"]) == ("openai", "gpt-5.5", "stop")
    assert body["usage"] == {"input_tokens": 300, "output_tokens": 12}
    assert body["error"] is None and body["plan_requested"] is False and body["read_request"] == []
    sent = script.requests[-1]["body"]
    assert [m["role"] for m in sent["messages"]] == ["system", "user", "assistant", "user"]
    line = ledger_lines(service)[before]
    assert (line["kind"], line["provider"], line["project_id"], line["thread_id"]) == \
        ("chat", "openai", project_id, "t-1")
    assert (line["input_tokens"], line["output_tokens"], line["cost_source"]) == (300, 12, "price_table")


def test_chat__read_request_then_answer_with_files(service, script, project):
    project_id, _ = project
    script.push({"text": "Let me look.\n<murn:read>\n- index.html\n`css/site.css`\n</murn:read>"})
    first = service.post("/chat/send", chat_body(project_id, project_files=["index.html", "css/site.css"])).body
    assert first["read_request"] == ["index.html", "css/site.css"]
    assert "system" in json.dumps(script.requests[-1]["body"]["messages"][0])
    assert "css/site.css" in script.requests[-1]["body"]["messages"][0]["content"]

    script.push({"text": "It says Hello."})
    reads = [{"path": "index.html", "content": "<h1>Hello</h1>"}, {"path": ".env", "note": "not opened: secret"},
             {"path": "big.js", "content": "let a;", "note": "file cut at 40 KB"}]
    second = service.post("/chat/send", chat_body(project_id, project_files=["index.html"], project_reads=reads,
                                                  reads_closed=True)).body
    assert second["content"] == "It says Hello." and second["read_request"] == []
    messages = script.requests[-1]["body"]["messages"]
    assert "<h1>Hello</h1>" in messages[-1]["content"] and "not opened: secret" in messages[-1]["content"]
    assert "----- BEGIN FILE big.js (file cut at 40 KB) -----\nlet a;" in messages[-1]["content"]
    assert "No more files can be read" in messages[0]["content"]


def test_chat__last_round_asks_again_instead_of_reading(service, script, project):
    project_id, _ = project
    script.push({"text": "One more.\n<murn:read>\nstyle.css\n</murn:read>", "usage": {"input": 10, "output": 5}},
                {"text": "From index.html: it says Hello. I couldn't check style.css.",
                 "usage": {"input": 20, "output": 9}})
    body = service.post("/chat/send", chat_body(project_id, project_files=["index.html", "style.css"],
                                                project_reads=[{"path": "index.html", "content": "Hello"}],
                                                reads_closed=True)).body
    assert body["read_request"] == [] and body["content"].startswith("From index.html")
    assert body["usage"] == {"input_tokens": 30, "output_tokens": 14}
    assert "cannot read any more files" in script.requests[-1]["body"]["messages"][-1]["content"]


def test_chat__read_tag_without_a_file_list_is_dropped(service, script):
    script.push({"text": "I'd need to see it.\n<murn:read>\nindex.html\n</murn:read>"})
    body = service.post("/chat/send", chat_body()).body
    assert body["read_request"] == [] and body["content"] == "I'd need to see it."


def test_chat__plan_and_decision_tags(service, script, project):
    project_id, _ = project
    script.push({"text": "<murn:plan/>"})
    body = service.post("/chat/send", chat_body(project_id, message="Make the header blue")).body
    assert body["plan_requested"] is True and body["content"] == ""

    decision = {"title": "Use Inter for headings", "decision": "Headings use Inter.", "rationale": "It reads well.",
                "consequences": ["Load the font"], "tags": ["type"],
                "design_values": [{"kind": "typeface", "role": "headings", "value": "Inter"}]}
    script.push({"text": "Inter suits you. I am offering to save this as a decision.\n"
                         f"<murn:decision>\n{json.dumps(decision)}\n</murn:decision>"})
    body = service.post("/chat/send", chat_body(project_id, message="Let's use Inter")).body
    assert body["content"] == "Inter suits you. I am offering to save this as a decision."
    proposal = body["proposal"]
    assert list(proposal) == ["title", "decision", "rationale", "consequences", "tags", "node_id", "design_values"]
    assert proposal["node_id"].startswith("decision_") and proposal["node_id"].endswith("_use-inter-for-headings")
    assert proposal["design_values"] == decision["design_values"]
    assert body["proposal_rejected"] is None


@pytest.mark.parametrize("block", [
    "<murn:decision>\n{\"title\": \"Blue\"}\n</murn:decision>",
    "<murn:decision>\nnot json at all\n</murn:decision>",
    "<murn:decision>\n{\"title\": \"T\", \"decision\": \"D\", \"rationale\": \"R\", "
    "\"design_values\": [{\"kind\": \"size\", \"role\": \"x\", \"value\": \"1\"}]}\n</murn:decision>",
    "<murn:decision>\n{\"title\": \"T\", \"decision\": \"D\"",
])
def test_chat__unreadable_decision_is_rejected_not_offered(service, script, block):
    script.push({"text": "Here it is.\n" + block})
    body = service.post("/chat/send", chat_body()).body
    assert body["proposal"] is None
    assert body["proposal_rejected"] == {"message": "I offered to save a decision, but the offer came out "
                                                    "unreadable, so nothing was saved."}
    assert body["content"] == "Here it is."


@pytest.mark.parametrize("answer, kind, code, message", [
    ({"status": 429, "code": "rate_limit_exceeded"}, "rate_limited", 429,
     "OpenAI is limiting requests from your account right now. Wait a moment, then try again."),
    ({"status": 401, "message": f"Incorrect API key provided: {KEY}"}, "auth", 401,
     "OpenAI didn't accept your key. Check it in Settings → API Keys."),
    ({"status": 503}, "provider_error", 503,
     "OpenAI returned an error, so your message got no answer. Try again in a moment."),
    ({"raw": "<html>502 Bad Gateway</html>"}, "bad_response", None,
     "The AI's answer was unreadable, so your message got no answer. Try again in a moment."),
    ({"text": "too late", "delay": PROVIDER_TIMEOUT + 2}, "timeout", None,
     "The AI took too long to answer, so your message got no reply. Try again in a moment, or pick another model."),
])
def test_chat__provider_failures_become_the_error_object(service, script, answer, kind, code, message):
    script.push(answer)
    before = len(ledger_lines(service))
    response = service.post("/chat/send", chat_body())
    assert response.status == 200
    body = response.body
    assert body["error"] == {"type": kind, "message": message, "provider_code": code}
    assert body["content"] is None and body["usage"] is None and body["provider"] == "openai"
    assert KEY not in response.raw.decode()
    assert len(ledger_lines(service)) == before


@pytest.mark.parametrize("overrides, kind, message", [
    ({"api_key": ""}, "missing_key", "No API key stored for openai. Add one in Settings → API Keys."),
    ({"model": "gpt-2"}, "unknown_model", "Model 'gpt-2' is not available for OpenAI."),
    ({"provider": "mistral"}, "unknown_provider", "Unknown provider 'mistral'."),
])
def test_chat__calls_that_cannot_be_made(service, script, overrides, kind, message):
    before = len(script.requests)
    body = service.post("/chat/send", chat_body(**overrides)).body
    assert body["error"] == {"type": kind, "message": message, "provider_code": None}
    assert len(script.requests) == before


def test_chat__every_provider_answers(service, script):
    for provider, model in [("anthropic", "claude-sonnet-4-6"), ("google", "gemini-3.1-pro"),
                            ("openrouter", "~z-ai/glm-flash-latest"), ("deepseek", "deepseek-flash")]:
        script.push({"text": f"hello from {provider}"})
        body = service.post("/chat/send", chat_body(provider=provider, model=model)).body
        assert body["content"] == f"hello from {provider}", body
        assert script.requests[-1]["path"].startswith(f"/{provider}/")


# ---- plans ---------------------------------------------------------------------------------------

def plan_answer(**overrides):
    plan = {
        "title": "Blue header",
        "summary": "I'll make the header blue.",
        "done_line": "the header is blue",
        "overview": "Change the header colour in the stylesheet and link it from the page.",
        "steps": [{"order": 1, "title": "Colour the header", "description": "Add a stylesheet.",
                   "files_to_create": ["css/site.css"], "files_to_modify": ["./index.html"],
                   "tests_required": ["Open the page"], "added_by_murn": False, "added_because": "",
                   "needed_for_the_request": True}],
        "edge_case_sweep": [{"state": "dark mode", "scenario": "system dark", "handling": "same blue"}],
        "self_critique": {"weaknesses": [], "missing": [], "assumptions": ["one page"], "improvements": []},
        "risks": ["none"],
        "estimated_complexity": "Low",
        "decision": None,
        "only_what_was_asked": True,
        "founder_deletes": [],
    }
    plan.update(overrides)
    return plan


def plan_body(project_id, **overrides):
    body = {"api_key": KEY, "code_hits": "index.html:\n  L1: <h1>Hello</h1>", "history": [],
            "model": "claude-sonnet-4-6", "project_files": ["index.html"], "project_id": project_id,
            "provider": "anthropic", "request": "Make the header blue", "thread_id": None}
    body.update(overrides)
    return body


def plan_files(folder):
    blueprints = folder / ".murn" / "truth" / "blueprints"
    return sorted(p.name for p in blueprints.iterdir()) if blueprints.exists() else []


def test_plan__kept_in_the_project_and_returned(service, script, project):
    project_id, folder = project
    script.push({"text": "```json\n" + json.dumps(plan_answer()) + "\n```", "usage": {"input": 900, "output": 400}})
    body = service.post("/architect/plan", plan_body(project_id)).body
    assert list(body) == ["blueprint", "error"] and body["error"] is None
    plan = body["blueprint"]
    assert list(plan) == ["schema_version", "id", "title", "created_at", "request", "summary", "done_line",
                          "overview", "truth_context", "steps", "edge_case_sweep", "self_critique", "risks",
                          "estimated_complexity", "decision", "status", "only_what_was_asked", "founder_deletes"]
    assert plan["request"] == "Make the header blue" and plan["estimated_complexity"] == "low"
    assert plan["steps"][0]["files_to_modify"] == ["index.html"]
    assert plan_files(folder) == [f"{plan['id']}.json"]
    stored = json.loads((folder / ".murn/truth/blueprints" / f"{plan['id']}.json").read_text())
    assert stored == plan
    sent = script.requests[-1]["body"]
    assert "Lines of the project's code" in sent["messages"][-1]["content"]
    assert ledger_lines(service)[-1]["kind"] == "plan"


def test_plan__second_answer_used_when_the_first_is_unreadable(service, script, project):
    project_id, folder = project
    script.push({"text": "Here is your plan: it makes things blue."}, {"text": json.dumps(plan_answer())})
    body = service.post("/architect/plan", plan_body(project_id)).body
    assert body["error"] is None and body["blueprint"]["title"] == "Blue header"
    assert "could not be read as the plan" in script.requests[-1]["body"]["messages"][-1]["content"]
    assert len(plan_files(folder)) == 1


@pytest.mark.parametrize("broken", [
    "not json at all",
    json.dumps(plan_answer(steps="one step")),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "order": 2.5}])),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_create": ["../outside.html"]}])),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_modify": ["/etc/passwd"]}])),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_create": [".git/hooks/pre-commit"]}])),
    json.dumps(plan_answer(estimated_complexity="enormous")),
    json.dumps(plan_answer(decision={"title": "T", "decision": "D", "rationale": "R",
                                     "design_values": [{"kind": "size", "role": "r", "value": "v"}]})),
    json.dumps({k: v for k, v in plan_answer().items() if k != "overview"}),
    '{"title": "Twice", "title": "Again"}',
    json.dumps(plan_answer(title="x\ud800y")),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_create": ["a\udc00.html"]}])),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_create": ["a\u0085b\u202e.html"]}])),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_create": ["a\u2066b.html"]}])),
    json.dumps(plan_answer(founder_deletes=["old\u200f.html"])),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_create": ["a\uff0fb.html"]}])),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_modify": ["a\u2024html"]}])),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_create": ["my\u00a0page.html"]}])),
    json.dumps(plan_answer(founder_deletes=["docs/\u0301a.md"])),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_create": ["x" * 251 + ".html"]}])),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_create": ["é" * 126 + ".html"]}])),
    json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_create": ["d/" * 2046 + "a.html"]}])),
], ids=["not-json", "steps-text", "order-fraction", "parent-path", "absolute-path", "git-folder",
        "complexity", "design-kind", "no-overview", "key-twice", "lone-surrogate-title", "lone-surrogate-path",
        "c1-and-bidi-override", "bidi-isolate", "mark-in-deletes", "fullwidth-solidus",
        "one-dot-leader", "no-break-space", "leading-combining-mark", "name-256-bytes", "name-257-bytes-accented",
        "path-4098-bytes"])
def test_plan__broken_document_gives_error_and_no_file(service, script, project, broken):
    project_id, folder = project
    script.push({"text": broken}, {"text": broken})
    answer = service.post("/architect/plan", plan_body(project_id))
    assert answer.status == 200, answer
    assert answer.body == {"blueprint": None,
                           "error": "The AI's answer was unreadable, so no plan was made. Ask for the plan again."}
    assert plan_files(folder) == []


def test_plan__longest_names_a_file_system_takes_are_kept(service, script, project):
    project_id, folder = project
    longest = ["x" * 250 + ".html", "é" * 125 + ".html", "d/" * 2045 + "a.html"]
    assert [len(p.encode()) for p in longest] == [255, 255, 4096]
    plan = saved_plan(service, script, project_id,
                      steps=[{**plan_answer()["steps"][0], "files_to_create": longest}])
    assert plan["steps"][0]["files_to_create"] == longest


def test_plan__larger_than_any_real_plan_is_not_kept_or_asked_again(service, script, project):
    project_id, folder = project
    script.push({"text": json.dumps(plan_answer(title="T" * (2 * 1024 * 1024)))})
    before = len(script.requests)
    answer = service.post("/architect/plan", plan_body(project_id))
    assert answer.status == 200 and answer.body == {
        "blueprint": None, "error": "The AI's answer was unreadable, so no plan was made. Ask for the plan again."}
    assert len(script.requests) == before + 1
    assert plan_files(folder) == []
    # A plan just under the limit is kept whole.
    plan = saved_plan(service, script, project_id, overview="o" * 1_000_000)
    assert len(plan["overview"]) == 1_000_000


@pytest.mark.parametrize("path", [".git/hooks/post-commit", "../../sk-live-in-a-path.html", "a\u202eb.html",
                                  "a\uff0fb.html"])
def test_plan__log_names_the_fault_not_the_answer(service, script, project, path):
    project_id, _ = project
    broken = json.dumps(plan_answer(steps=[{**plan_answer()["steps"][0], "files_to_create": [path]}]))
    script.push({"text": broken}, {"text": broken})
    start = service.log.stat().st_size
    service.post("/architect/plan", plan_body(project_id))
    logged = service.log.read_bytes()[start:].decode("utf-8", "replace")
    lines = [line for line in logged.splitlines() if "was not a plan" in line]
    assert lines and "steps[0].files_to_create names a path" in lines[-1]
    assert path.split("/")[-1] not in logged and path not in logged


@pytest.mark.parametrize("answer, error", [
    ({"status": 529, "code": "overloaded_error"},
     "Anthropic returned an error, so no plan was made. Try again in a moment."),
    ({"text": json.dumps(plan_answer()), "delay": PROVIDER_TIMEOUT + 2},
     "The AI took too long to make the plan, so no plan was made. Ask for the plan again, or pick another model."),
    ({"text": json.dumps(plan_answer())[:100], "finish": "length"},
     "The AI's answer was cut off before it finished, so I didn't use it. Ask for the plan again."),
])
def test_plan__provider_failures(service, script, project, answer, error):
    project_id, folder = project
    script.push(answer)
    assert service.post("/architect/plan", plan_body(project_id)).body == {"blueprint": None, "error": error}
    assert plan_files(folder) == []


def test_plan__unknown_project_makes_no_call(service, script):
    before = len(script.requests)
    body = service.post("/architect/plan", plan_body("no-such-project")).body
    assert body["blueprint"] is None and "project folder" in body["error"]
    assert len(script.requests) == before


def test_plan__folder_linked_out_of_the_project_is_not_written(service, script, project, tmp_path):
    project_id, folder = project
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (folder / ".murn").symlink_to(outside)
    script.push({"text": json.dumps(plan_answer())})
    body = service.post("/architect/plan", plan_body(project_id)).body
    assert body["blueprint"] is None and body["error"]
    assert list(outside.rglob("*.json")) == []


# ---- generate ------------------------------------------------------------------------------------

def saved_plan(service, script, project_id, **overrides):
    script.push({"text": json.dumps(plan_answer(**overrides))})
    plan = service.post("/architect/plan", plan_body(project_id)).body["blueprint"]
    assert plan, "the plan was not made"
    return plan


def gen_body(project_id, plan_id, **overrides):
    body = {"api_key": KEY, "blueprint_id": plan_id, "current_files": {"index.html": "<h1>Hello</h1>\n"},
            "model": "deepseek-flash", "project_id": project_id, "provider": "deepseek"}
    body.update(overrides)
    return body


def block(path, content):
    return f'<murn:file path="{path}">\n{content}\n</murn:file>\n'


def test_generate__only_planned_files_inside_the_project(service, script, project, tmp_path):
    project_id, folder = project
    outside = tmp_path / "outside"
    outside.mkdir()
    (folder / "link").symlink_to(outside)
    (folder / "out.html").symlink_to(outside / "out.html")
    steps = [{**plan_answer()["steps"][0], "files_to_modify": ["index.html", "about.html", "out.html"],
              "files_to_create": ["css/site.css", "link/escape.css"]}]
    plan = saved_plan(service, script, project_id, steps=steps)
    answer = (block("index.html", '<link rel="stylesheet" href="css/site.css"><h1>Hello</h1>')
              + block("./css/site.css", "```css\nh1 { color: #1F6FEB; }\n```")
              + block("about.html", "<h1>About</h1>")
              + block("../x", "escaped")
              + block("/etc/passwd", "root")
              + block("link/escape.css", "out")
              + block("out.html", "through a link")
              + block("notes.txt", "not planned")
              + block(".git/config", "[core]")
              + block("a\u0085b\u202e.html", "hidden")
              + block("a\uff0fb.html", "looks like a folder")
              + block("x" * 256 + ".html", "long"))
    script.push({"text": answer})
    body = service.post("/executor/generate", gen_body(project_id, plan["id"])).body
    assert list(body) == ["files", "error", "file_errors", "corrections"] and body["error"] is None
    assert body["files"] == [
        {"path": "index.html", "content": '<link rel="stylesheet" href="css/site.css"><h1>Hello</h1>\n',
         "action": "modify"},
        {"path": "css/site.css", "content": "h1 { color: #1F6FEB; }\n", "action": "create"},
        {"path": "about.html", "content": "<h1>About</h1>\n", "action": "create"},
    ]
    assert body["file_errors"] == [
        {"path": "../x", "reason": "Path traversal rejected"},
        {"path": "/etc/passwd", "reason": "Path traversal rejected"},
        {"path": "link/escape.css", "reason": "Path traversal rejected"},
        {"path": "out.html", "reason": "Path traversal rejected"},
        {"path": "notes.txt", "reason": "Path not in blueprint scope"},
        {"path": ".git/config", "reason": "Path is inside a folder a build may not change"},
        {"path": "a\u0085b\u202e.html", "reason": "MURN does not write a file whose name could hide text"},
        {"path": "a\uff0fb.html", "reason": "MURN does not write a file whose name could hide text"},
        {"path": "x" * 256 + ".html", "reason": "Path not in blueprint scope"},
    ]
    assert body["corrections"] == [{"path": "about.html", "reason": "MURN created about.html as a new file: the "
                                    "plan said to change it, but it didn't exist yet."}]
    sent = script.requests[-1]["body"]["messages"]
    assert "<h1>Hello</h1>" in sent[-1]["content"] and "does not exist yet" in sent[-1]["content"]
    assert ledger_lines(service)[-1]["kind"] == "build"
    assert not (folder / "css").exists(), "generate must not write files"
    assert list(outside.iterdir()) == []


def test_generate__unreadable_twice_then_provider_errors(service, script, project):
    project_id, _ = project
    plan = saved_plan(service, script, project_id)
    script.push({"text": "Sure! I changed the header."}, {"text": "Done, it is blue now."})
    body = service.post("/executor/generate", gen_body(project_id, plan["id"])).body
    assert body["files"] == [] and body["error"] == ("The AI's reply came back unreadable twice in a row, so "
                                                     "nothing was written. Try the build again, or ask for a "
                                                     "smaller change.")
    script.push({"status": 402, "code": "insufficient_quota"})
    body = service.post("/executor/generate", gen_body(project_id, plan["id"])).body
    assert body["error"] == ("Your DeepSeek account is out of credits. None of your files were changed, and "
                             "nothing was saved to your project's history. Add credits, then try again.")
    script.push({"text": block("index.html", "<h1>late</h1>"), "delay": PROVIDER_TIMEOUT + 2})
    body = service.post("/executor/generate", gen_body(project_id, plan["id"])).body
    assert body["files"] == [] and body["error"].startswith("The AI took too long to write the change")
    script.push({"text": block("index.html", "<h1>cut"), "finish": "length"})
    body = service.post("/executor/generate", gen_body(project_id, plan["id"])).body
    assert body["files"] == [] and body["error"].startswith("The AI's answer was cut off")


UNUSABLE_BUILD = ("The AI's reply came back unreadable twice in a row, so nothing was written. Try the build "
                  "again, or ask for a smaller change.")


@pytest.mark.parametrize("answer", [
    pytest.param(block("index.html", "<h1>one</h1>") + block("index.html", "<h1>two</h1>"), id="one-path-twice"),
    pytest.param(block("index.html", "<h1>one</h1>") + block("./index.html", "<h1>two</h1>"), id="two-spellings"),
    pytest.param('<murn:file path="index.html">\n<h1>Blue</h1>\n<murn:file path="css/site.css">\nh1 {}\n'
                 '</murn:file>\n', id="tag-inside-a-block"),
    pytest.param(block("index.html", "<h1>Blue</h1>") + '<murn:file path="css/site.css">\nh1 {', id="unclosed-after-closed"),
    pytest.param(block("index.html", "<h1>Blue</h1>") + "h1 {}\n</murn:file>\n", id="closing-tag-outside"),
    pytest.param(block("index.html", "<h1>Blue</h1>") + "<murn:file path='css/site.css'>\nh1 {}\n", id="odd-tag-outside"),
    pytest.param(block("index.html", "x\ud800y"), id="lone-surrogate-in-content"),
    pytest.param(block("a\udc00.html", "x"), id="lone-surrogate-in-path"),
])
def test_generate__ambiguous_answer_is_used_for_nothing(service, script, project, answer):
    project_id, folder = project
    plan = saved_plan(service, script, project_id)
    before = sorted((p.relative_to(folder).as_posix(), p.read_bytes()) for p in folder.rglob("*") if p.is_file())
    script.push({"text": answer}, {"text": answer})
    reply = service.post("/executor/generate", gen_body(project_id, plan["id"]))
    assert reply.status == 200, reply
    assert reply.body == {"files": [], "error": UNUSABLE_BUILD, "file_errors": [], "corrections": []}
    assert "could not be used" in script.requests[-1]["body"]["messages"][-1]["content"]
    after = sorted((p.relative_to(folder).as_posix(), p.read_bytes()) for p in folder.rglob("*") if p.is_file())
    assert after == before


def test_generate__cut_off_block_retry_and_model_error(service, script, project):
    project_id, _ = project
    plan = saved_plan(service, script, project_id)
    # The only block cut off: a note for that file, which the build words as incomplete.
    script.push({"text": '<murn:file path="css/site.css">\nh1 {'})
    body = service.post("/executor/generate", gen_body(project_id, plan["id"])).body
    assert body["files"] == [] and body["error"] is None
    assert body["file_errors"] == [{"path": "css/site.css",
                                    "reason": "The AI's answer for this file was cut off before it finished"}]
    # An unusable first answer is asked for again; a good second one is used whole.
    script.push({"text": block("index.html", "<h1>one</h1>") + block("index.html", "<h1>two</h1>")},
                {"text": block("index.html", "<h1>Blue</h1>")})
    body = service.post("/executor/generate", gen_body(project_id, plan["id"])).body
    assert [(f["path"], f["content"]) for f in body["files"]] == [("index.html", "<h1>Blue</h1>\n")]
    assert body["error"] is None and body["file_errors"] == []
    script.push({"text": "<murn:error>The plan asks for a page that this site cannot have.</murn:error>"})
    body = service.post("/executor/generate", gen_body(project_id, plan["id"])).body
    assert body["error"] == "The plan asks for a page that this site cannot have." and body["files"] == []


def test_generate__unknown_plan(service, script, project):
    project_id, _ = project
    body = service.post("/executor/generate", gen_body(project_id, "bp-none")).body
    assert body["error"].startswith("I couldn't read the plan for this build")


# ---- tests of the project ------------------------------------------------------------------------

def test_project_tests__none_pass_fail_and_time_limit(service, project):
    project_id, folder = project
    assert service.post("/executor/test", {"project_id": project_id, "test_command": ""}).body["status"] == "not_run"

    tests = folder / "tests"
    tests.mkdir()
    (tests / "test_site.py").write_text(
        "def test_one():\n    assert 1\n\ndef test_two():\n    assert 2\n\ndef test_bad():\n    assert 0\n")
    body = service.post("/executor/test", {"project_id": project_id, "test_command": ""}).body
    assert (body["status"], body["passed"], body["failed"]) == ("failed", 2, 1)
    assert not list(folder.rglob("__pycache__")) and not (folder / ".pytest_cache").exists()

    (tests / "test_site.py").write_text("def test_one():\n    assert 1\n")
    body = service.post("/executor/test", {"project_id": project_id, "test_command": ""}).body
    assert (body["status"], body["passed"], body["failed"]) == ("passed", 1, 0)

    (tests / "test_site.py").write_text("import time\n\ndef test_slow():\n    time.sleep(30)\n")
    body = service.post("/executor/test", {"project_id": project_id, "test_command": ""}).body
    assert body["status"] == "timeout" and "did not finish" in body["output"]

    body = service.post("/executor/test", {"project_id": project_id, "test_command": "python3 -c 'unclosed"}).body
    assert body["status"] == "error"
    body = service.post("/executor/test", {"project_id": "no-such-project", "test_command": ""}).body
    assert body["status"] == "error"


def test_project_tests__cannot_see_the_service_token(service, project):
    project_id, folder = project
    (folder / "test_env.py").write_text(
        "import os\n\n"
        "def test_env():\n"
        "    for key, value in sorted(os.environ.items()):\n"
        "        print(f'{key}={value}')\n"
        "    assert 'MURN_DAEMON_TOKEN' not in os.environ\n"
        "    assert not [k for k in os.environ if k.startswith('MURN_')]\n")
    command = f"{sys.executable} -m pytest -s -q -p no:cacheprovider test_env.py"
    body = service.post("/executor/test", {"project_id": project_id, "test_command": command}).body
    assert body["status"] == "passed", body["output"]
    assert "PATH=" in body["output"]
    assert service.token not in body["output"] and "MURN_" not in body["output"]


# ---- transcription -------------------------------------------------------------------------------

def form(parts):
    boundary = "testboundary1234"
    out = b""
    for name, value in parts:
        if isinstance(value, tuple):
            filename, media, data = value
            out += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                    f"Content-Type: {media}\r\n\r\n").encode() + data + b"\r\n"
        else:
            out += f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
    out += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", out


def transcribe(service, parts):
    content_type, body = form(parts)
    return service.request("POST", "/transcribe", raw=body, headers={"Content-Type": content_type})


def test_transcribe__text_and_ledger(service, script):
    script.push({"text": "Make the header blue.", "duration": 3.0})
    answer = transcribe(service, [("file", ("recording.webm", "audio/webm", b"\x1aE\xdf\xa3audio")),
                                  ("api_key", KEY)])
    assert answer.status == 200 and answer.body == {"text": "Make the header blue."}
    sent = script.requests[-1]
    assert sent["path"] == "/groq/audio/transcriptions"
    assert sent["body"]["file"] == {"filename": "recording.webm", "content_type": "audio/webm", "size": 9}
    line = ledger_lines(service)[-1]
    assert (line["kind"], line["provider"], line["model"], line["cost_source"]) == \
        ("transcription", "groq", "whisper-large-v3-turbo", "price_table")


@pytest.mark.parametrize("answer, status, detail", [
    ({"status": 401}, 502, "Groq didn't accept your key. Check it in Settings → API Keys."),
    ({"status": 500}, 502, "Groq returned an error, so there's no text from your recording. Try recording again."),
    ({"text": "late", "delay": PROVIDER_TIMEOUT + 2}, 504,
     "Turning your recording into text took too long, so I stopped waiting. Try recording again."),
    ({"raw": "nope"}, 502, "I couldn't turn your recording into text. Try recording again."),
])
def test_transcribe__failures_are_detail_sentences(service, script, answer, status, detail):
    script.push(answer)
    response = transcribe(service, [("file", ("recording.ogg", "audio/ogg", b"OggS")), ("api_key", KEY)])
    assert (response.status, response.detail) == (status, detail)


def test_transcribe__unusable_forms(service, script):
    assert transcribe(service, [("api_key", KEY)]).status == 400
    missing = transcribe(service, [("file", ("recording.webm", "audio/webm", b"x")), ("api_key", "")])
    assert (missing.status, missing.detail) == (400, "No API key stored for groq. Add one in Settings → API Keys.")
    not_form = service.post("/transcribe", {"file": "x"})
    assert not_form.status == 400


# ---- several at once -----------------------------------------------------------------------------

def test_service__slow_ai_calls_do_not_block_health(service, script, project):
    project_id, _ = project
    script.push({"text": "slow chat", "delay": 3, "wire": "openai"},
                {"text": json.dumps(plan_answer()), "delay": 3, "wire": "anthropic"},
                {"text": "slow words", "delay": 3, "wire": "groq"})
    results = {}

    def run(name, call):
        results[name] = call()

    calls = {
        "chat": lambda: service.post("/chat/send", chat_body()),
        "plan": lambda: service.post("/architect/plan", plan_body(project_id)),
        "transcribe": lambda: transcribe(service, [("file", ("r.webm", "audio/webm", b"x")), ("api_key", KEY)]),
    }
    threads = [threading.Thread(target=run, args=item) for item in calls.items()]
    for thread in threads:
        thread.start()
    for _ in range(400):
        if len(script.requests) >= 3:
            break
        threading.Event().wait(0.05)
    assert len(script.requests) >= 3, "the three calls did not all reach the provider"
    health = service.get("/health")
    still_waiting = [t.is_alive() for t in threads]
    for thread in threads:
        thread.join(30)
    assert health.status == 200
    assert all(still_waiting), "a slow call finished before /health answered"
    assert results["chat"].body["content"] == "slow chat"
    assert results["plan"].body["error"] is None
    assert results["transcribe"].body == {"text": "slow words"}


def test_fake_provider__runs_as_a_process(tmp_path):
    import subprocess
    import urllib.request

    script_file = tmp_path / "script.json"
    script_file.write_text(json.dumps({"answers": [{"text": "from a process"}]}))
    proc = subprocess.Popen([sys.executable, str(Path(__file__).with_name("fake_provider.py")), "--port", "0",
                             "--script", str(script_file)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        request = urllib.request.Request(f"http://127.0.0.1:{port}/v1/chat/completions", method="POST",
                                         data=b'{"model": "m", "messages": []}',
                                         headers={"Authorization": "Bearer k", "Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        answer = json.loads(opener.open(request, timeout=10).read())
        assert answer["choices"][0]["message"]["content"] == "from a process"
        recorded = json.loads(opener.open(f"http://127.0.0.1:{port}/_fake/requests", timeout=10).read())
        assert recorded[0]["headers"]["authorization"] == "<8 characters>"
    finally:
        proc.terminate()
        proc.wait(10)
