"""POST /architect/plan: one plan, kept in the project and returned.

Body (keys sorted by the shell): api_key, code_hits, history, model, project_files
(list or null), project_id, provider, request, thread_id (text or null).

Answer (200): {"blueprint": the plan or null, "error": a sentence or null}. The plan
is made from the model's JSON answer, checked against the plan format, written to
`.murn/truth/blueprints/{id}.json` and only then returned. An answer that does not
make a valid plan is asked for once more; when that fails too, the answer is an
error and no plan file is written.
"""

from __future__ import annotations

from pathlib import Path

from . import ai_calls, blueprints, failures, prompts
from .ai_calls import CallRefused
from .clock import now_iso
from .log import log
from .plan_model import PlanFault, PlanTooLarge, from_model, new_plan_id, parse_answer
from .server import HttpError, route

MAX_PLAN_TOKENS = 32000
NO_FOLDER = "I couldn't open this project folder. Check that it still exists, then try again."
NOT_SAVED = "Something went wrong while making the plan, so no plan was made. Ask for the plan again."


def _keep(folder: Path, plan: dict) -> str | None:
    """Write the plan file; the refusal sentence when it cannot be kept."""
    try:
        blueprints.save_plan(folder, plan)
    except HttpError as err:
        log(f"A plan could not be kept (HTTP {err.status}).")
        return NOT_SAVED
    return None


def make_plan(app, body: dict) -> dict:
    provider = ai_calls.text_field(body, "provider")
    model_id = ai_calls.text_field(body, "model")
    request_text = ai_calls.text_field(body, "request")
    project_id = ai_calls.text_field(body, "project_id", required=False)
    thread_id = ai_calls.text_field(body, "thread_id", required=False)
    code_hits = ai_calls.text_field(body, "code_hits", required=False) or ""
    history = ai_calls.history_field(body)
    files = body.get("project_files")
    if files is not None and (not isinstance(files, list) or not all(isinstance(f, str) for f in files)):
        raise HttpError(400, "`project_files` must be a list of texts or null")
    if not request_text.strip():
        raise HttpError(400, "`request` must not be empty")

    try:
        client, model, cat = ai_calls.chat_client(app, provider, model_id)
    except CallRefused as refused:
        return {"blueprint": None, "error": refused.sentence}
    folder = ai_calls.project_dir(app, project_id)
    if folder is None:
        return {"blueprint": None, "error": NO_FOLDER}
    decisions = ai_calls.decisions_for(folder)
    messages = prompts.plan_messages(history=history, request=request_text, project_files=files,
                                     code_hits=code_hits, decisions=decisions)
    truth_context = {"decisions": [{"id": d.get("id"), "title": d.get("title")}
                                   for d in decisions if isinstance(d.get("id"), str)]}
    plan_id = new_plan_id()
    for attempt in (1, 2):
        try:
            result = ai_calls.complete(app, "plan", client, model, cat, api_key=body.get("api_key"),
                                       system=prompts.plan_system(), messages=messages,
                                       max_tokens=MAX_PLAN_TOKENS, want_json=True,
                                       project_id=project_id, thread_id=thread_id)
        except CallRefused as refused:
            return {"blueprint": None, "error": refused.sentence}
        if result.truncated:
            return {"blueprint": None, "error": failures.cut_off("plan")}
        try:
            plan = from_model(parse_answer(result.text), plan_id=plan_id, request=request_text,
                              created_at=now_iso(), truth_context=truth_context)
        except PlanFault as fault:
            # The fault names a key or a kind, never the answer's own text.
            log(f"Plan answer {attempt} was not a plan: {str(fault)[:200]}")
            if isinstance(fault, PlanTooLarge):
                # Sending it back would only cost as much again.
                break
            messages = messages + [{"role": "assistant", "content": result.text},
                                   {"role": "user", "content": prompts.PLAN_RETRY.format(fault=fault)}]
            continue
        refusal = _keep(folder, plan)
        if refusal:
            return {"blueprint": None, "error": refusal}
        return {"blueprint": plan, "error": None}
    return {"blueprint": None, "error": failures.unreadable("plan")}


@route("POST", "/architect/plan")
def architect_plan(request):
    return make_plan(request.app, request.json_object())
