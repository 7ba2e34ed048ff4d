"""Decision records: the /projects/{project_id}/truth endpoints.

One file per decision or note, `<project>/.murn/truth/decisions/{id}.json`,
written whole and never overwritten by a create. The shell commits each new
file on its own and a status change only when nothing but "status" changed, so
a status change here rewrites the record with that one key altered.

Every refusal the founder may see is one fixed sentence in "detail".
"""

import re
import threading
import unicodedata
from datetime import datetime, timezone
from pathlib import Path

from . import ids
from .clock import now_iso, parse_iso
from .plain_text import plain
from .projects import project_store
from .replies import is_yes, offer_text
from .server import HttpError, route
from .sessions import read_thread
from .storage import Folder, dump_json, loads_strict

SCHEMA_VERSION = "murn.truth.decision/v1"
NODE_TYPE = "decision"
RELATIVE_FOLDER = ".murn/truth/decisions"

# Refusals of a new decision.
NOT_YOURS = "A decision is yours only when you reply yes to it. Nothing was saved."
NOT_PLAIN_YES = "Your reply wasn't a plain yes, so nothing was saved."
TEXT_DIFFERS = "The decision didn't match the text you said yes to, so nothing was saved."
REPLY_NOT_FOUND = "I couldn't find your reply in this conversation, so nothing was saved."
NO_REPLY_TIME = "I couldn't tell when you replied, so nothing was saved."
NAME_TAKEN = "A decision with this name is already saved, so nothing was saved."
NOTE_WITH_YES = "A note from MURN is never saved with your yes."
NO_TITLE = "A decision needs a title you can read, so nothing was saved."

# Refusals of a status change.
UNKNOWN_DECISION = "No decision is saved under that name in this project."
CANNOT_OPEN = "I couldn't open that decision file."
NOT_A_DECISION = "That decision file is not a decision."
MORE_THAN_STATUS = "That decision was not changed, because more than its status would have changed."
ALREADY = "This decision is already {}."
ARCHIVED_IS_FINAL = "This decision is archived, and archived is final. Write a new decision instead."
NO_BACK_TO_PROPOSED = "A decision cannot go back to proposed. Archive it instead."
REPLACED_STAYS_REPLACED = ("A replaced decision can't become active again. "
                           "Write a new decision to replace the one that replaced it.")
NOTES_ONLY_REMOVED = "My notes can only be removed."
NOT_YOURS_YET = "I can't make this your decision yet. A decision is yours only when you reply yes to it."
NOTHING_SUPERSEDED = "Nothing has superseded this proposal yet."
CANNOT_MOVE = "A decision cannot move from {} to {}."

STATUSES = ("proposed", "active", "noted", "superseded", "archived")
CREATE_STATUSES = ("proposed", "active", "noted")
DESIGN_KINDS = ("colour", "typeface")
CONFIRMATION_KEYS = ("reply", "replied_at", "thread_id", "via", "shown_text")
SUMMARY_TEXTS = ("id", "title", "decision", "status", "created_at", "rationale")
# The texts a person reads back, stored without control characters. An active decision whose
# texts lose one no longer matches the offer its yes was given to, and is refused.
READ_BACK = ("title", "decision", "rationale", "consequences", "tags")
# A title that makes the name of another decision saved that day gets a numbered name.
MAX_NAME_TRIES = 100
SEARCH_DEFAULT_LIMIT = 20
SEARCH_MAX_LIMIT = 200
SNIPPET_CHARS = 160

_locks: dict[Path, threading.Lock] = {}
_locks_guard = threading.Lock()


def _lock_for(folder: Path) -> threading.Lock:
    with _locks_guard:
        return _locks.setdefault(folder, threading.Lock())


def _folder(app, project_id: str, create: bool = False) -> Folder:
    return project_store(app, project_id, "truth", "decisions", create=create)


def _records(app, project_id: str) -> tuple[list[tuple[dict, dict]], list[dict]]:
    try:
        folder = _folder(app, project_id)
    except OSError:
        return [], []
    with folder:
        return _scan(folder)


# ---- reading and checking values -------------------------------------------------------------

def _is_text_list(value) -> bool:
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


def _design_value_problem(value) -> str | None:
    if not isinstance(value, dict) or set(value) != {"kind", "role", "value"}:
        return "a design value has exactly kind, role and value"
    if value["kind"] not in DESIGN_KINDS:
        return "a design value's kind is colour or typeface"
    if not isinstance(value["role"], str) or not isinstance(value["value"], str):
        return "a design value's role and value are texts"
    return None


def _confirmation_problem(value) -> str | None:
    if not isinstance(value, dict) or set(value) != set(CONFIRMATION_KEYS):
        return "a confirmation has exactly reply, replied_at, thread_id, via and shown_text"
    if not all(isinstance(value[key], str) for key in CONFIRMATION_KEYS):
        return "every part of a confirmation is a text"
    return None


def _plain_values(value):
    if not isinstance(value, dict):
        return value
    return {key: plain(text) if isinstance(text, str) else text for key, text in value.items()}


def _draft(body: dict) -> dict:
    """The draft's fields, checked; HttpError 400 naming the first bad one."""
    draft = {}
    for key in ("title", "decision", "rationale", "author", "status"):
        if not isinstance(body.get(key), str):
            raise HttpError(400, f"{key} must be a text")
        draft[key] = plain(body[key]) if key in READ_BACK else body[key]
    for key in ("consequences", "tags", "related", "supersedes"):
        value = body.get(key, [])
        if not _is_text_list(value):
            raise HttpError(400, f"{key} must be a list of texts")
        draft[key] = [plain(item) for item in value] if key in READ_BACK else value
    for key in ("node_id", "superseded_by"):
        value = body.get(key)
        if value is not None and not isinstance(value, str):
            raise HttpError(400, f"{key} must be a text")
        draft[key] = value
    values = body.get("design_values", [])
    if not isinstance(values, list):
        raise HttpError(400, "design_values must be a list")
    # Cleaned first, so that what is checked is what is stored.
    values = [_plain_values(value) for value in values]
    for value in values:
        problem = _design_value_problem(value)
        if problem:
            raise HttpError(400, problem)
    draft["design_values"] = values
    confirmation = body.get("confirmation")
    if confirmation is not None:
        problem = _confirmation_problem(confirmation)
        if problem:
            raise HttpError(400, problem)
    draft["confirmation"] = confirmation
    if draft["title"] == "":
        raise HttpError(422, NO_TITLE)
    return draft


def _slug(title: str) -> str:
    lowered = title.lower().strip()
    slug = re.sub(r"[^a-z0-9_-]", "-", lowered)
    slug = re.sub(r"-+", "-", slug).strip("-")
    return slug[:90]


def _new_id(draft: dict) -> str:
    if draft["node_id"] is not None:
        if not ids.is_valid_id(draft["node_id"]):
            raise HttpError(400, "Invalid decision id")
        return draft["node_id"]
    today = datetime.now(timezone.utc).date().isoformat()
    return f"decision_{today}_{_slug(draft['title'])}"[:128]


def _confirm(app, project_id: str, draft: dict) -> None:
    """Refuse an active decision unless the founder's yes to exactly this text is on record."""
    confirmation = draft["confirmation"]
    if confirmation is None:
        raise HttpError(403, NOT_YOURS)
    if not is_yes(confirmation["reply"]):
        raise HttpError(422, NOT_PLAIN_YES)
    shown = offer_text(draft["title"], draft["decision"], draft["rationale"])
    if confirmation["shown_text"] != shown:
        raise HttpError(422, TEXT_DIFFERS)
    if parse_iso(confirmation["replied_at"]) is None:
        raise HttpError(422, NO_REPLY_TIME)
    thread_id = confirmation["thread_id"]
    thread = read_thread(app, project_id, thread_id) if ids.is_valid_id(thread_id) else None
    messages = thread.get("messages") if thread else None
    if not isinstance(messages, list) or not _reply_follows_offer(messages, shown, confirmation):
        raise HttpError(422, REPLY_NOT_FOUND)


def _reply_follows_offer(messages: list, shown: str, confirmation: dict) -> bool:
    offered = False
    for message in messages:
        if not isinstance(message, dict):
            continue
        if message.get("role") == "assistant" and message.get("content") == shown:
            offered = True
        elif (offered and message.get("role") == "user"
              and message.get("content") == confirmation["reply"]
              and message.get("sent_at") == confirmation["replied_at"]):
            return True
    return False


# ---- stored records --------------------------------------------------------------------------

def _summary(record, file_id: str) -> tuple[dict | None, str]:
    """The record as the shell lists it, or None and why it cannot be."""
    if not isinstance(record, dict):
        return None, "it is not a JSON object"
    for key in SUMMARY_TEXTS + ("author", "schema_version"):
        if not isinstance(record.get(key), str):
            return None, f"{key} is missing or not a text"
    if record["id"] != file_id:
        return None, "its id is not its file name"
    for key in ("consequences", "tags", "supersedes"):
        if not _is_text_list(record.get(key)):
            return None, f"{key} is missing or not a list of texts"
    values = record.get("design_values", [])
    if not isinstance(values, list) or any(_design_value_problem(v) for v in values):
        return None, "design_values is not a list of design values"
    confirmation = record.get("confirmation")
    if confirmation is not None and _confirmation_problem(confirmation):
        return None, "confirmation is not a confirmation"
    superseded_by = record.get("superseded_by")
    if superseded_by is not None and not isinstance(superseded_by, str):
        return None, "superseded_by is not a text"
    summary = {key: record[key] for key in SUMMARY_TEXTS}
    summary.update({
        "consequences": record["consequences"],
        "tags": record["tags"],
        "design_values": values,
        "author": record["author"],
        "supersedes": record["supersedes"],
        "schema_version": record["schema_version"],
        "confirmation": {key: confirmation[key] for key in CONFIRMATION_KEYS} if confirmation else None,
    })
    return summary, ""


def _scan(folder: Folder) -> tuple[list[tuple[dict, dict]], list[dict]]:
    """Every readable record as (summary, raw record), and a SkippedNode for each other file."""
    found, skipped = [], []
    try:
        names = folder.names()
    except OSError:
        names = []
    for name in names:
        if name.startswith(".") or not name.endswith(".json"):
            continue
        source = f"{RELATIVE_FOLDER}/{name}"
        file_id = name[:-len(".json")]
        try:
            record = folder.read_json(name)
        except (OSError, UnicodeDecodeError, ValueError) as err:
            skipped.append({"source": source, "reason": f"it cannot be read ({type(err).__name__})"})
            continue
        summary, reason = _summary(record, file_id)
        if summary is None:
            skipped.append({"source": source, "reason": reason})
        else:
            found.append((summary, record))
    found.sort(key=lambda pair: (pair[0]["created_at"], pair[0]["id"]), reverse=True)
    return found, skipped


# ---- endpoints -------------------------------------------------------------------------------

@route("GET", "/projects/{project_id}/truth/decisions")
def list_decisions(request):
    found, skipped = _records(request.app, request.params["project_id"])
    status = request.query.get("status", "")
    decisions = [summary for summary, _ in found if not status or summary["status"] == status]
    return {"decisions": decisions, "total": len(decisions), "unreadable": skipped}


@route("POST", "/projects/{project_id}/truth/decisions")
def create_decision(request):
    project_id = request.params["project_id"]
    draft = _draft(request.json_object())
    status = draft["status"]
    if status not in CREATE_STATUSES:
        raise HttpError(400, "A new decision's status is proposed, active or noted")
    if status == "active":
        _confirm(request.app, project_id, draft)
    elif draft["confirmation"] is not None:
        if status == "noted":
            raise HttpError(422, NOTE_WITH_YES)
        raise HttpError(400, "Only an active decision carries a confirmation")
    decision_id = _new_id(draft)

    record = {
        "schema_version": SCHEMA_VERSION,
        "id": decision_id,
        "title": draft["title"],
        "decision": draft["decision"],
        "status": status,
        "created_at": now_iso(),
        "author": draft["author"],
        "rationale": draft["rationale"],
        "consequences": draft["consequences"],
        "tags": draft["tags"],
        "design_values": draft["design_values"],
        "related": draft["related"],
        "supersedes": draft["supersedes"],
        "superseded_by": draft["superseded_by"],
        "confirmation": draft["confirmation"],
    }
    with _folder(request.app, project_id, create=True) as folder, _lock_for(folder.path):
        decision_id = _create(folder, record)
        found, skipped = _scan(folder)
    return {"id": decision_id, "path": str(folder.path / f"{decision_id}.json"), "indexed": len(found),
            "skipped": skipped, "index_error": None}


def _numbered(base: str, n: int) -> str:
    suffix = f"-{n}"
    return base[:128 - len(suffix)] + suffix


def _holds_title(folder: Folder, name: str, title: str) -> bool:
    try:
        stored = folder.read_json(name)
    except (OSError, UnicodeDecodeError, ValueError):
        return False
    return isinstance(stored, dict) and stored.get("title") == title


def _create(folder: Folder, record: dict) -> str:
    """Write the new record under its id, or under a numbered id when a record of another
    title holds that name; 409 when a record of the same title does. Answers the id used."""
    base = record["id"]
    for n in range(1, MAX_NAME_TRIES + 1):
        decision_id = base if n == 1 else _numbered(base, n)
        record["id"] = decision_id
        try:
            folder.create_exclusive(f"{decision_id}.json", dump_json(record), 0o644)
            return decision_id
        except FileExistsError:
            if _holds_title(folder, f"{decision_id}.json", record["title"]):
                raise HttpError(409, NAME_TAKEN) from None
    raise HttpError(409, NAME_TAKEN)


def _refuse_transition(record: dict, old: str, new: str) -> None:
    if new == old:
        raise HttpError(409, ALREADY.format(old))
    if old == "archived":
        raise HttpError(409, ARCHIVED_IS_FINAL)
    if new == "archived":
        return
    if old == "noted":
        raise HttpError(409, NOTES_ONLY_REMOVED)
    if new == "proposed":
        raise HttpError(409, NO_BACK_TO_PROPOSED)
    if new == "active":
        raise HttpError(409, REPLACED_STAYS_REPLACED if old == "superseded" else NOT_YOURS_YET)
    if new == "superseded" and old in ("proposed", "active"):
        if not record.get("superseded_by"):
            raise HttpError(409, NOTHING_SUPERSEDED)
        return
    raise HttpError(409, CANNOT_MOVE.format(old, new))


def _without_status(value: dict) -> dict:
    return {key: item for key, item in value.items() if key != "status"}


@route("POST", "/projects/{project_id}/truth/decisions/{decision_id}/status")
def change_status(request):
    project_id, decision_id = request.params["project_id"], request.params["decision_id"]
    new = request.json_object().get("status")
    if not isinstance(new, str):
        raise HttpError(400, "status must be a text")
    name = f"{decision_id}.json"
    try:
        folder = _folder(request.app, project_id)
    except FileNotFoundError:
        raise HttpError(404, UNKNOWN_DECISION) from None
    except OSError:
        raise HttpError(409, CANNOT_OPEN) from None
    with folder, _lock_for(folder.path):
        try:
            # A decision file that is a link is refused, never followed.
            data = folder.read_bytes(name)
        except FileNotFoundError:
            raise HttpError(404, UNKNOWN_DECISION) from None
        except OSError:
            raise HttpError(409, CANNOT_OPEN) from None
        try:
            record = loads_strict(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise HttpError(409, NOT_A_DECISION) from None
        summary, _ = _summary(record, decision_id)
        if summary is None:
            raise HttpError(409, NOT_A_DECISION)
        old = record["status"]
        _refuse_transition(record, old, new)

        changed = dict(record)
        changed["status"] = new
        text = dump_json(changed)
        if _without_status(loads_strict(text.decode("utf-8"))) != _without_status(record):
            raise HttpError(409, MORE_THAN_STATUS)
        folder.write_atomic(name, text, 0o644)
        found, skipped = _scan(folder)
    return {"id": decision_id, "path": str(folder.path / name), "previous_status": old, "status": new,
            "skipped": skipped, "indexed": len(found), "index_error": None}


def _words(text: str) -> list[str]:
    return re.findall(r"\w+", unicodedata.normalize("NFC", text).casefold())


def _score(summary: dict, terms: list[str]) -> float:
    fields = (
        (summary["title"].casefold(), 3.0),
        (" ".join(summary["tags"]).casefold(), 2.0),
        (summary["decision"].casefold(), 1.5),
        (summary["rationale"].casefold(), 1.0),
    )
    total = 0.0
    for term in terms:
        hits = sum(weight * text.count(term) for text, weight in fields)
        if hits == 0:
            # Every word of the query must appear somewhere.
            return 0.0
        total += hits
    return total


def _snippet(text: str) -> str:
    folded = " ".join(text.split())
    return folded if len(folded) <= SNIPPET_CHARS else folded[:SNIPPET_CHARS - 1].rstrip() + "…"


@route("GET", "/projects/{project_id}/truth/search")
def search(request):
    query = request.query.get("q", "")
    node_type = request.query.get("node_type", "")
    limit_text = request.query.get("limit")
    if limit_text is None:
        limit = SEARCH_DEFAULT_LIMIT
    elif limit_text.isdigit():
        limit = min(int(limit_text), SEARCH_MAX_LIMIT)
    else:
        raise HttpError(400, "limit must be a whole number")
    found, _ = _records(request.app, request.params["project_id"])
    terms = _words(query)
    hits = []
    if not node_type or node_type == NODE_TYPE:
        for summary, record in found:
            score = _score(summary, terms) if terms else 0.0
            if terms and score == 0.0:
                continue
            superseded_by = record.get("superseded_by")
            hits.append({
                "id": summary["id"],
                "node_type": NODE_TYPE,
                "title": summary["title"],
                "score": round(score, 3),
                "snippet": _snippet(summary["decision"]),
                "status": summary["status"],
                "superseded_by": superseded_by if isinstance(superseded_by, str) else None,
            })
    hits.sort(key=lambda hit: hit["score"], reverse=True)
    return {"results": hits[:limit], "query": query, "total_results": len(hits)}
