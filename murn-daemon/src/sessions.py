"""Saved chat threads: the /projects/{project_id}/sessions endpoints.

One file per thread, `<project>/.murn/sessions/{session_id}.json`, always
replaced whole. The file holds the keys the dashboard reads: id, created_at,
updated_at, provider, model, title, messages, blueprint, result, cycles and,
when a building model was chosen, builder_provider and builder_model.
"""

import threading
from pathlib import Path

from . import ids
from .clock import now_iso
from .plain_text import plain
from .projects import project_store
from .server import HttpError, route
from .storage import Folder, dump_json

_locks: dict[Path, threading.Lock] = {}
_locks_guard = threading.Lock()

PREVIEW_CHARS = 80
_OPTIONAL_TEXT = ("sent_at", "looked_at")
_OPTIONAL_FLAGS = ("is_error", "send_failed", "send_stopped")


def _lock_for(path: Path) -> threading.Lock:
    with _locks_guard:
        return _locks.setdefault(path, threading.Lock())


def sessions_folder(app, project_id: str, create: bool = False) -> Folder:
    return project_store(app, project_id, "sessions", create=create)


def read_thread(app, project_id: str, session_id: str) -> dict | None:
    """The stored thread, or None when there is none or it cannot be read."""
    try:
        with sessions_folder(app, project_id) as folder:
            data = folder.read_json(f"{session_id}.json")
    except (OSError, ValueError):
        return None
    return data if isinstance(data, dict) else None


def _existing_folder(app, project_id: str) -> Folder:
    """The sessions folder of a thread that must exist; 404 when there is no such folder."""
    try:
        return sessions_folder(app, project_id)
    except FileNotFoundError:
        raise HttpError(404, "Session not found") from None
    except OSError:
        raise HttpError(500, "That thread file cannot be read") from None


def _read_record(folder: Folder, name: str) -> dict:
    try:
        record = folder.read_json(name)
    except FileNotFoundError:
        raise HttpError(404, "Session not found") from None
    except (OSError, ValueError):
        raise HttpError(500, "That thread file cannot be read") from None
    if not isinstance(record, dict):
        raise HttpError(500, "That thread file cannot be read")
    return record


def _message_problem(message) -> str | None:
    if not isinstance(message, dict):
        return "every message must be an object"
    for key in ("role", "content", "timestamp"):
        if not isinstance(message.get(key), str):
            return f"every message needs a text {key}"
    for key in _OPTIONAL_TEXT:
        if message.get(key) is not None and not isinstance(message[key], str):
            return f"{key} must be a text"
    for key in _OPTIONAL_FLAGS:
        if message.get(key) is not None and not isinstance(message[key], bool):
            return f"{key} must be true or false"
    return None


def _text(body: dict, key: str) -> str:
    value = body.get(key)
    if not isinstance(value, str):
        raise HttpError(400, f"{key} must be a text")
    return value


def _preview(messages: list) -> str:
    for message in messages:
        if message.get("role") == "user" and message["content"].strip():
            text = " ".join(message["content"].split())
            return text if len(text) <= PREVIEW_CHARS else text[:PREVIEW_CHARS - 1].rstrip() + "…"
    return ""


def _list_item(data) -> dict | None:
    if not isinstance(data, dict):
        return None
    keys = ("id", "created_at", "updated_at", "provider", "model")
    if not all(isinstance(data.get(key), str) for key in keys) or not ids.is_valid_id(data["id"]):
        return None
    messages = data.get("messages")
    if not isinstance(messages, list) or any(_message_problem(m) for m in messages):
        return None
    title = data.get("title")
    item = {key: data[key] for key in keys}
    item["message_count"] = len(messages)
    item["preview"] = _preview(messages)
    item["title"] = title if isinstance(title, str) else ""
    return item


@route("GET", "/projects/{project_id}/sessions")
def list_sessions(request):
    items = []
    try:
        folder = sessions_folder(request.app, request.params["project_id"])
    except OSError:
        return items
    with folder:
        for name in folder.names():
            if name.startswith(".") or not name.endswith(".json"):
                continue
            try:
                item = _list_item(folder.read_json(name))
            except (OSError, ValueError):
                item = None
            # A damaged file is left out: one bad item would spoil the whole list for the shell.
            if item is not None and name == f"{item['id']}.json":
                items.append(item)
    items.sort(key=lambda item: (item["updated_at"], item["id"]), reverse=True)
    return items


@route("GET", "/projects/{project_id}/sessions/{session_id}")
def load_session(request):
    project_id, session_id = request.params["project_id"], request.params["session_id"]
    with _existing_folder(request.app, project_id) as folder:
        data = _read_record(folder, f"{session_id}.json")
    if _list_item(data) is None:
        raise HttpError(500, "That thread file cannot be read")
    document = {key: data[key] for key in ("id", "created_at", "updated_at", "provider", "model", "messages")}
    document["title"] = data.get("title") if isinstance(data.get("title"), str) else ""
    for key in ("blueprint", "result", "cycles"):
        document[key] = data.get(key)
    for key in ("builder_provider", "builder_model"):
        if isinstance(data.get(key), str):
            document[key] = data[key]
    return document


@route("POST", "/projects/{project_id}/sessions/save")
def save_session(request):
    body = request.json_object()
    session_id = body.get("session_id")
    if not ids.is_valid_id(session_id):
        raise HttpError(400, "Invalid session_id")
    provider, model, title = _text(body, "provider"), _text(body, "model"), plain(_text(body, "title"))
    messages = body.get("messages")
    if not isinstance(messages, list):
        raise HttpError(400, "messages must be a list")
    for message in messages:
        problem = _message_problem(message)
        if problem:
            raise HttpError(400, problem)
    builder = {}
    for key in ("builder_provider", "builder_model"):
        if body.get(key) is not None:
            builder[key] = _text(body, key)

    project_id = request.params["project_id"]
    name = f"{session_id}.json"
    with sessions_folder(request.app, project_id, create=True) as folder, _lock_for(folder.path / name):
        try:
            previous = folder.read_json(name)
        except (OSError, ValueError):
            previous = None
        if not isinstance(previous, dict):
            previous = {}
        now = now_iso()
        created = previous.get("created_at")
        # A save without a title (the interface sends none for a thread out of
        # view) keeps the name the thread was given.
        kept = previous.get("title")
        if title == "" and isinstance(kept, str):
            title = kept
        record = {
            "id": session_id,
            "created_at": created if isinstance(created, str) else now,
            "updated_at": now,
            "provider": provider,
            "model": model,
            "title": title,
            "messages": messages,
            "blueprint": body.get("blueprint"),
            "result": body.get("result"),
            "cycles": body.get("cycles"),
        }
        for key in ("builder_provider", "builder_model"):
            # A save without a building model keeps the one chosen before.
            value = builder.get(key, previous.get(key))
            if isinstance(value, str):
                record[key] = value
        folder.write_atomic(name, dump_json(record))
    return {"session_id": session_id, "status": "saved"}


@route("PATCH", "/projects/{project_id}/sessions/{session_id}/title")
def rename_session(request):
    title = plain(_text(request.json_object(), "title"))
    project_id, session_id = request.params["project_id"], request.params["session_id"]
    name = f"{session_id}.json"
    with _existing_folder(request.app, project_id) as folder, _lock_for(folder.path / name):
        record = _read_record(folder, name)
        record["title"] = title
        folder.write_atomic(name, dump_json(record))
    return {"session_id": session_id, "status": "renamed"}


@route("DELETE", "/projects/{project_id}/sessions/{session_id}")
def delete_session(request):
    project_id, session_id = request.params["project_id"], request.params["session_id"]
    name = f"{session_id}.json"
    with _existing_folder(request.app, project_id) as folder, _lock_for(folder.path / name):
        try:
            # A planted link is removed itself; what it points at is never touched.
            folder.unlink(name)
        except FileNotFoundError:
            raise HttpError(404, "Session not found") from None
    return {"session_id": session_id, "status": "deleted"}
