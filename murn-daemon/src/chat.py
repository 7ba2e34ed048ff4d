"""POST /chat/send: one chat turn with the planning model.

Body: provider, model, message, api_key, stream (ignored), history [{role, content}],
project_id and thread_id (text or null), and optionally project_files (the file list
the shell prepared), project_reads ([{path, content?, note?}], the files read so far
for this question) and reads_closed (true on the last round).

Answer (always 200 once the body is readable): content, model, provider,
finish_reason, usage {input_tokens, output_tokens}, error {type, message,
provider_code}, proposal, proposal_rejected, plan_requested, read_request. A failed
AI call is the `error` object; the model's control tags become read_request,
plan_requested and proposal (or proposal_rejected) and are cut out of `content`.
"""

from __future__ import annotations

import re
from datetime import datetime, timezone
from typing import Any

from . import ai_calls, prompts
from .ai_calls import CallRefused
from .plan_model import PlanFault, parse_answer
from .server import HttpError, route

MAX_REPLY_TOKENS = 8192
U32 = 2 ** 32 - 1
REJECTED = "I offered to save a decision, but the offer came out unreadable, so nothing was saved."

_READ = re.compile(rf"<{prompts.READ_TAG}>(.*?)(?:</{prompts.READ_TAG}>|\Z)", re.S)
_PLAN = re.compile(rf"<{prompts.PLAN_TAG}\s*/?>(?:\s*</{prompts.PLAN_TAG}>)?")
_DECISION = re.compile(rf"<{prompts.DECISION_TAG}>(.*?)(</{prompts.DECISION_TAG}>|\Z)", re.S)
_STRAY = re.compile(r"</?murn:[a-z]+\s*/?>")


def _slug(title: str) -> str:
    slug = re.sub(r"[^a-z0-9_-]", "-", title.lower().strip())
    return re.sub(r"-+", "-", slug).strip("-")[:90]


def node_id(title: str, today: str | None = None) -> str:
    day = today or datetime.now(timezone.utc).date().isoformat()
    return f"decision_{day}_{_slug(title)}"[:128]


def _texts(value: Any) -> list[str] | None:
    if value is None:
        return []
    if isinstance(value, list) and all(isinstance(item, str) for item in value):
        return [item.strip() for item in value if item.strip()]
    return None


def proposal_from(block: str) -> dict | None:
    """The decision the model offered, or None when it cannot be read as one."""
    try:
        value = parse_answer(block)
    except PlanFault:
        return None
    if not isinstance(value, dict):
        return None
    fields = {}
    for key in ("title", "decision", "rationale"):
        text = value.get(key)
        if not isinstance(text, str) or not text.strip():
            return None
        fields[key] = " ".join(text.split())
    consequences, tags = _texts(value.get("consequences")), _texts(value.get("tags"))
    raw_values = value.get("design_values", [])
    if consequences is None or tags is None or not isinstance(raw_values, list):
        return None
    design_values = []
    for item in raw_values:
        if not isinstance(item, dict):
            return None
        kind = "colour" if item.get("kind") == "color" else item.get("kind")
        if kind not in ("colour", "typeface") or not isinstance(item.get("role"), str) \
                or not isinstance(item.get("value"), str):
            return None
        design_values.append({"kind": kind, "role": item["role"], "value": item["value"]})
    return {**fields, "consequences": consequences, "tags": tags,
            "node_id": node_id(fields["title"]), "design_values": design_values}


def read_paths(block: str) -> list[str]:
    paths = []
    for line in block.splitlines():
        path = line.strip().lstrip("-*•").strip().strip("`\"'").strip()
        if path and path not in paths:
            paths.append(path)
    return paths[:prompts.MAX_READS_PER_ANSWER]


def parse_reply(text: str, *, can_read: bool) -> dict:
    """Split a model's chat answer into its text and its control tags."""
    result: dict[str, Any] = {"plan_requested": False, "read_request": [], "proposal": None,
                              "proposal_rejected": None}
    reads = []
    for match in _READ.finditer(text):
        reads += [p for p in read_paths(match.group(1)) if p not in reads]
    text = _READ.sub("", text)
    if can_read:
        result["read_request"] = reads[:prompts.MAX_READS_PER_ANSWER]
    if _PLAN.search(text):
        result["plan_requested"] = True
        text = _PLAN.sub("", text)
    decision = _DECISION.search(text)
    if decision:
        proposal = proposal_from(decision.group(1)) if decision.group(2) else None
        if proposal is None:
            result["proposal_rejected"] = {"message": REJECTED}
        else:
            result["proposal"] = proposal
        text = _DECISION.sub("", text)
    text = _STRAY.sub("", text)
    result["content"] = re.sub(r"\n{3,}", "\n\n", text).strip()
    return result


def _reads(body: dict) -> list[dict]:
    value = body.get("project_reads", [])
    if value is None:
        return []
    if not isinstance(value, list):
        raise HttpError(400, "`project_reads` must be a list")
    out = []
    for item in value:
        if not isinstance(item, dict) or not isinstance(item.get("path"), str):
            raise HttpError(400, "every `project_reads` entry needs a text `path`")
        out.append({key: item.get(key) for key in ("path", "content", "note")})
    return out


def _files(body: dict) -> list[str] | None:
    value = body.get("project_files")
    if value is None:
        return None
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise HttpError(400, "`project_files` must be a list of texts")
    return value


def _answer(provider: str, model: str | None = None) -> dict:
    return {"content": None, "model": model, "provider": provider, "finish_reason": None, "usage": None,
            "error": None, "proposal": None, "proposal_rejected": None, "plan_requested": False,
            "read_request": []}


@route("POST", "/chat/send")
def chat_send(request):
    body = request.json_object()
    provider = ai_calls.text_field(body, "provider")
    model_id = ai_calls.text_field(body, "model")
    message = ai_calls.text_field(body, "message")
    history = ai_calls.history_field(body)
    project_id = ai_calls.text_field(body, "project_id", required=False)
    thread_id = ai_calls.text_field(body, "thread_id", required=False)
    files = _files(body)
    reads = _reads(body)
    reads_closed = body.get("reads_closed") is True
    answer = _answer(provider, model_id)
    spent_in = spent_out = 0
    try:
        client, model, cat = ai_calls.chat_client(request.app, provider, model_id)
        folder = ai_calls.project_dir(request.app, project_id)
        system = prompts.chat_system(project_files=files, reads_closed=reads_closed,
                                     decisions=ai_calls.decisions_for(folder))
        messages = prompts.chat_messages(history=history, message=message, project_reads=reads)
        for attempt in (1, 2):
            result = ai_calls.complete(
                request.app, "chat", client, model, cat, api_key=body.get("api_key"), system=system,
                messages=messages, max_tokens=MAX_REPLY_TOKENS, project_id=project_id, thread_id=thread_id)
            spent_in += result.usage.input
            spent_out += result.usage.output
            reply = parse_reply(result.text, can_read=files is not None)
            if not (reads_closed and reply["read_request"]) or attempt == 2:
                break
            # Reading is over for this question: ask once more for an answer from what was read.
            messages = messages + [{"role": "assistant", "content": result.text},
                                   {"role": "user", "content": prompts.READS_CLOSED_RETRY}]
    except CallRefused as refused:
        answer["error"] = {"type": refused.kind, "message": refused.sentence, "provider_code": refused.status}
        return answer
    answer.update(reply)
    answer["model"] = result.model
    answer["finish_reason"] = result.finish_reason
    answer["usage"] = {"input_tokens": min(spent_in, U32), "output_tokens": min(spent_out, U32)}
    return answer
