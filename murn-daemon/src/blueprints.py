"""Plan files: `<project>/.murn/truth/blueprints/{id}.json`.

`blueprint_problem` checks a plan against the record the shell reads (it
refuses the whole answer on the first fault), so a plan is checked before it is
stored or answered. `save_plan` stores it whole; a plan id is never reused for
a different plan.
"""

from pathlib import Path

from . import ids
from .server import HttpError
from .storage import dump_json, open_folder

RELATIVE_FOLDER = Path(".murn") / "truth" / "blueprints"
PLAN_EXISTS = "A different plan is already saved under this name."

_TEXT, _TEXTS, _FLAG, _ANY = "text", "list of texts", "flag", "any"
_INT32 = (-(2 ** 31), 2 ** 31 - 1)

# (key, kind, required); kinds name the record types below.
DOCUMENT = (
    ("schema_version", _TEXT, True), ("id", _TEXT, True), ("title", _TEXT, True),
    ("created_at", _TEXT, True), ("request", _TEXT, True), ("summary", _TEXT, False),
    ("done_line", _TEXT, False), ("overview", _TEXT, True), ("truth_context", _ANY, True),
    ("steps", "steps", True), ("edge_case_sweep", "edge cases", True),
    ("self_critique", "self critique", True), ("risks", _TEXTS, True),
    ("estimated_complexity", _TEXT, True), ("decision", "decision", False),
    ("status", _TEXT, True), ("only_what_was_asked", _FLAG, False), ("founder_deletes", _TEXTS, False),
)
STEP = (
    ("order", "int32", True), ("title", _TEXT, True), ("description", _TEXT, True),
    ("files_to_create", _TEXTS, True), ("files_to_modify", _TEXTS, True),
    ("tests_required", _TEXTS, True), ("added_by_murn", _FLAG, False), ("added_because", _TEXT, False),
    ("needed_for_the_request", _FLAG, False),
)
EDGE_CASE = (("state", _TEXT, True), ("scenario", _TEXT, True), ("handling", _TEXT, True))
SELF_CRITIQUE = tuple((key, _TEXTS, True) for key in ("weaknesses", "missing", "assumptions", "improvements"))
DECISION = (
    ("title", _TEXT, True), ("decision", _TEXT, True), ("rationale", _TEXT, True),
    ("consequences", _TEXTS, True), ("tags", _TEXTS, True), ("design_values", "design values", True),
)


def _kind_problem(value, kind: str, where: str) -> str | None:
    if kind == _ANY:
        return None
    if kind == _TEXT:
        return None if isinstance(value, str) else f"{where} must be a text"
    if kind == _FLAG:
        return None if isinstance(value, bool) else f"{where} must be true or false"
    if kind == _TEXTS:
        ok = isinstance(value, list) and all(isinstance(item, str) for item in value)
        return None if ok else f"{where} must be a list of texts"
    if kind == "int32":
        ok = isinstance(value, int) and not isinstance(value, bool) and _INT32[0] <= value <= _INT32[1]
        return None if ok else f"{where} must be a whole number"
    if kind in ("steps", "edge cases"):
        if not isinstance(value, list):
            return f"{where} must be a list"
        fields = STEP if kind == "steps" else EDGE_CASE
        for n, item in enumerate(value):
            problem = _record_problem(item, fields, f"{where}[{n}]")
            if problem:
                return problem
        return None
    if kind == "self critique":
        return _record_problem(value, SELF_CRITIQUE, where)
    if kind == "decision":
        if value is None:
            return None
        problem = _record_problem(value, DECISION, where)
        if problem is None:
            extra = sorted(set(value) - {key for key, _, _ in DECISION})
            if extra:
                return f"unknown field `{extra[0]}` in {where}"
        return problem
    if kind == "design values":
        if not isinstance(value, list):
            return f"{where} must be a list"
        for item in value:
            if (not isinstance(item, dict) or set(item) != {"kind", "role", "value"}
                    or item["kind"] not in ("colour", "typeface")
                    or not isinstance(item["role"], str) or not isinstance(item["value"], str)):
                return f"{where} holds a design value that is not kind, role and value"
        return None
    raise AssertionError(kind)


def _record_problem(value, fields, where: str) -> str | None:
    if not isinstance(value, dict):
        return f"{where} must be an object"
    for key, kind, required in fields:
        if key not in value:
            if required:
                return f"missing field `{key}` in {where}"
            continue
        problem = _kind_problem(value[key], kind, f"{where}.{key}")
        if problem:
            return problem
    return None


def blueprint_problem(plan) -> str | None:
    """The first way `plan` falls short of a readable plan, or None."""
    problem = _record_problem(plan, DOCUMENT, "plan")
    if problem is None and not ids.is_valid_id(plan["id"]):
        return "plan.id is not a valid id"
    return problem


def plan_path(project_folder: Path, plan_id: str) -> Path:
    return project_folder / RELATIVE_FOLDER / f"{plan_id}.json"


def save_plan(project_folder: Path, plan: dict) -> Path:
    """Store a checked plan and return its path. Saving the same plan again is harmless;
    HttpError 409 when another plan has the id, 500 when the plan is unreadable or the
    file cannot be written."""
    problem = blueprint_problem(plan)
    if problem:
        raise HttpError(500, f"The plan is not readable: {problem}")
    name = f"{plan['id']}.json"
    try:
        # .murn or one of its folders may be a link out of the project: never write through it.
        with open_folder(project_folder, *RELATIVE_FOLDER.parts, create=True) as folder:
            try:
                folder.create_exclusive(name, dump_json(plan), 0o644)
            except FileExistsError:
                try:
                    same = folder.read_json(name) == plan
                except (OSError, ValueError):
                    same = False
                if not same:
                    raise HttpError(409, PLAN_EXISTS) from None
    except OSError as err:
        raise HttpError(500, f"The plan could not be saved ({type(err).__name__})") from None
    return plan_path(project_folder, plan["id"])


def load_plan(project_folder: Path, plan_id: str):
    """The stored plan as JSON; raises FileNotFoundError, OSError or ValueError."""
    if not ids.is_valid_id(plan_id):
        raise ValueError("Invalid plan id")
    with open_folder(project_folder, *RELATIVE_FOLDER.parts) as folder:
        return folder.read_json(f"{plan_id}.json")
