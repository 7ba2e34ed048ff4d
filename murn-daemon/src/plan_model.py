"""A plan document made from a model's answer, and the files a plan names.

`from_model(value, ...)` takes the JSON object a model answered and returns the whole
plan document with every key in its fixed order, or raises `PlanFault` naming the
first fault; the result has also passed `blueprints.blueprint_problem`, the reading
rules the shell applies. `parse_answer(text)` finds that object in a model's text.
`plan_paths(doc)` gives the files a plan names, which is the scope of a build.
"""

from __future__ import annotations

import re
import secrets
from datetime import datetime, timezone
from typing import Any

from . import blueprints, file_names
from .storage import DuplicateKey, dump_json, loads_strict

SCHEMA_VERSION = "1"
COMPLEXITIES = ("low", "medium", "high")
PROTECTED = (".murn", ".git", "node_modules")
INT32 = (-(2 ** 31), 2 ** 31 - 1)

_FENCE = re.compile(r"^```[A-Za-z]*\s*\n(.*?)\n```\s*$", re.S)

EDGE_KEYS = ("state", "scenario", "handling")
CRITIQUE_KEYS = ("weaknesses", "missing", "assumptions", "improvements")
DESIGN_KINDS = ("colour", "typeface")

# What a Linux file system takes: one name part, and a whole path.
MAX_NAME_BYTES = 255
MAX_PATH_BYTES = 4096
# No real plan comes near this: one answer must not be able to fill the disk.
MAX_PLAN_BYTES = 1024 * 1024
HIDING_FAULT = "with a character that could hide text"


class PlanFault(ValueError):
    """The value is not a usable plan; the text names the first fault by its kind and place,
    never with the answer's own text."""


class PlanTooLarge(PlanFault):
    """The plan is larger than any real plan; not worth asking again."""


def new_plan_id(now: datetime | None = None) -> str:
    moment = (now or datetime.now(timezone.utc)).strftime("%Y%m%d-%H%M%S")
    return f"bp-{moment}-{secrets.token_hex(4)}"


def _fold(name: str) -> str:
    return name.lower().rstrip(". ")


def path_fault(path: Any) -> str | None:
    """Why `path` is not a project-relative path in the form plans and builds use, as words
    that fit after "names a path"; None when it is one."""
    if not isinstance(path, str):
        return "that is not a text"
    text = path.strip()
    while text.startswith("./"):
        text = text[2:]
    if not text:
        return "that is empty"
    if not file_names.hidden_text_free(text):
        return HIDING_FAULT
    if text.startswith(("/", "~")) or "\\" in text or re.match(r"^[A-Za-z]:", text):
        return "outside the project's own files"
    parts = text.split("/")
    if any(part in ("", ".", "..") for part in parts):
        return "outside the project's own files"
    if any(_fold(part) in PROTECTED for part in parts):
        return "inside a folder a build may not change"
    if any(len(part.encode("utf-8")) > MAX_NAME_BYTES for part in parts):
        return "with a name longer than a file system allows"
    if len(text.encode("utf-8")) > MAX_PATH_BYTES:
        return "longer than a file system allows"
    return None


def normalise_path(path: Any) -> str | None:
    """A project-relative path in the form plans and builds use, or None when it is not one.

    Refused: empty text, a leading "/" or "~", a drive or backslash form, "..", empty
    parts, characters that can hide or fake text (`file_names.hidden_text_free`),
    anything inside .murn, .git or node_modules, and names or paths longer than a file
    system takes.
    """
    if path_fault(path) is not None:
        return None
    text = path.strip()
    while text.startswith("./"):
        text = text[2:]
    return text


def _text(value: Any, where: str, *, allow_empty: bool = True) -> str:
    if not isinstance(value, str):
        raise PlanFault(f"{where} must be a text")
    if not allow_empty and not value.strip():
        raise PlanFault(f"{where} must not be empty")
    return value


def _texts(value: Any, where: str) -> list[str]:
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise PlanFault(f"{where} must be a list of texts")
    return list(value)


def _flag(value: Any, where: str) -> bool:
    if not isinstance(value, bool):
        raise PlanFault(f"{where} must be true or false")
    return value


def _whole(value: Any, where: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not INT32[0] <= value <= INT32[1]:
        raise PlanFault(f"{where} must be a whole number")
    return value


def _object(value: Any, where: str) -> dict:
    if not isinstance(value, dict):
        raise PlanFault(f"{where} must be an object")
    return value


def _need(obj: dict, key: str, where: str) -> Any:
    if key not in obj:
        raise PlanFault(f"missing field `{key}` in {where}")
    return obj[key]


def _paths(value: Any, where: str) -> list[str]:
    out = []
    for item in _texts(value, where):
        if not item.strip():
            continue
        fault = path_fault(item)
        if fault is not None:
            raise PlanFault(f"{where} names a path {fault}")
        path = normalise_path(item)
        if path not in out:
            out.append(path)
    return out


def _design_values(value: Any, where: str) -> list[dict]:
    if not isinstance(value, list):
        raise PlanFault(f"{where} must be a list")
    out = []
    for index, item in enumerate(value):
        here = f"{where}[{index}]"
        item = _object(item, here)
        kind = _text(_need(item, "kind", here), f"{here}.kind")
        if kind == "color":
            kind = "colour"
        if kind not in DESIGN_KINDS:
            raise PlanFault(f"{here}.kind must be \"colour\" or \"typeface\"")
        out.append({"kind": kind, "role": _text(_need(item, "role", here), f"{here}.role"),
                    "value": _text(_need(item, "value", here), f"{here}.value")})
    return out


def _decision(value: Any) -> dict | None:
    if value is None:
        return None
    obj = _object(value, "decision")
    return {
        "title": _text(_need(obj, "title", "decision"), "decision.title", allow_empty=False),
        "decision": _text(_need(obj, "decision", "decision"), "decision.decision", allow_empty=False),
        "rationale": _text(_need(obj, "rationale", "decision"), "decision.rationale"),
        "consequences": _texts(obj.get("consequences", []), "decision.consequences"),
        "tags": _texts(obj.get("tags", []), "decision.tags"),
        "design_values": _design_values(obj.get("design_values", []), "decision.design_values"),
    }


def _step(value: Any, index: int) -> dict:
    where = f"steps[{index}]"
    obj = _object(value, where)
    return {
        "order": _whole(_need(obj, "order", where), f"{where}.order"),
        "title": _text(_need(obj, "title", where), f"{where}.title", allow_empty=False),
        "description": _text(_need(obj, "description", where), f"{where}.description"),
        "files_to_create": _paths(_need(obj, "files_to_create", where), f"{where}.files_to_create"),
        "files_to_modify": _paths(_need(obj, "files_to_modify", where), f"{where}.files_to_modify"),
        "tests_required": _texts(obj.get("tests_required", []), f"{where}.tests_required"),
        "added_by_murn": _flag(obj.get("added_by_murn", False), f"{where}.added_by_murn"),
        "added_because": _text(obj.get("added_because", ""), f"{where}.added_because"),
        "needed_for_the_request": _flag(obj.get("needed_for_the_request", False),
                                        f"{where}.needed_for_the_request"),
    }


def from_model(value: Any, *, plan_id: str, request: str, created_at: str, truth_context: Any) -> dict:
    """The whole plan document made from a model's answer object. Raises PlanFault."""
    obj = _object(value, "the plan")
    steps = _need(obj, "steps", "the plan")
    if not isinstance(steps, list):
        raise PlanFault("steps must be a list")
    edges = _need(obj, "edge_case_sweep", "the plan")
    if not isinstance(edges, list):
        raise PlanFault("edge_case_sweep must be a list")
    critique = _object(_need(obj, "self_critique", "the plan"), "self_critique")
    complexity = _text(_need(obj, "estimated_complexity", "the plan"), "estimated_complexity").strip().lower()
    if complexity not in COMPLEXITIES:
        raise PlanFault("estimated_complexity must be \"low\", \"medium\" or \"high\"")
    doc = {
        "schema_version": SCHEMA_VERSION,
        "id": plan_id,
        "title": _text(_need(obj, "title", "the plan"), "title", allow_empty=False).strip(),
        "created_at": created_at,
        "request": request,
        "summary": _text(obj.get("summary", ""), "summary"),
        "done_line": _text(obj.get("done_line", ""), "done_line"),
        "overview": _text(_need(obj, "overview", "the plan"), "overview"),
        "truth_context": truth_context,
        "steps": [_step(step, i) for i, step in enumerate(steps)],
        "edge_case_sweep": [
            {key: _text(_need(_object(item, f"edge_case_sweep[{i}]"), key, f"edge_case_sweep[{i}]"),
                        f"edge_case_sweep[{i}].{key}") for key in EDGE_KEYS}
            for i, item in enumerate(edges)
        ],
        "self_critique": {key: _texts(critique.get(key, []), f"self_critique.{key}") for key in CRITIQUE_KEYS},
        "risks": _texts(_need(obj, "risks", "the plan"), "risks"),
        "estimated_complexity": complexity,
        "decision": _decision(obj.get("decision")),
        "status": "proposed",
        "only_what_was_asked": _flag(obj.get("only_what_was_asked", False), "only_what_was_asked"),
        "founder_deletes": _paths(obj.get("founder_deletes", []), "founder_deletes"),
    }
    problem = blueprints.blueprint_problem(doc)
    if problem:
        raise PlanFault(problem)
    try:
        # The founder's request is his own; everything else came from the model.
        size = len(dump_json({**doc, "request": ""}))
    except UnicodeEncodeError:
        raise PlanFault("a text holds an unpaired surrogate") from None
    if size > MAX_PLAN_BYTES:
        raise PlanTooLarge(f"the plan is larger than {MAX_PLAN_BYTES} bytes")
    return doc


def plan_paths(doc: Any) -> list[str]:
    """Every file the plan's steps name, normalised, in plan order without repeats.

    Entries that are not project-relative paths are left out: they can never be written.
    """
    out: list[str] = []
    steps = doc.get("steps") if isinstance(doc, dict) else None
    for step in steps if isinstance(steps, list) else []:
        if not isinstance(step, dict):
            continue
        for key in ("files_to_modify", "files_to_create"):
            entries = step.get(key)
            for entry in entries if isinstance(entries, list) else []:
                path = normalise_path(entry)
                if path is not None and path not in out:
                    out.append(path)
    return out


def parse_answer(text: str) -> Any:
    """The one JSON value a model answered, allowing a code fence or prose around one object.

    Raises PlanFault when no strict JSON object can be found (duplicate keys count as broken).
    """
    stripped = text.strip()
    fenced = _FENCE.match(stripped)
    candidates = [fenced.group(1)] if fenced else [stripped]
    start, end = stripped.find("{"), stripped.rfind("}")
    if start != -1 and end > start:
        candidates.append(stripped[start:end + 1])
    fault = "the answer holds no JSON object"
    for candidate in candidates:
        try:
            return loads_strict(candidate)
        except DuplicateKey:
            # Its message quotes the key, which is the answer's own text.
            fault = "the answer is not valid JSON (a key is given twice)"
        except ValueError as err:
            fault = f"the answer is not valid JSON ({err})"
    raise PlanFault(fault)
