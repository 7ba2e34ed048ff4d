"""The project registry: GET/POST /projects and POST /projects/open.

The registry is `projects.json` in the application-data folder, rewritten whole
on every change. A project is a folder registered under an id; the same folder
(after resolving links) is never registered twice.
"""

import errno
import os
import re
import secrets
import threading
from pathlib import Path

from . import ids
from .clock import now_iso
from .log import log
from .server import HttpError, route
from .storage import Folder, open_folder, read_json, write_json_atomic

REGISTRY = "projects.json"
_lock = threading.Lock()


def _registry_path(app) -> Path:
    return app.app_data_dir / REGISTRY


def load_projects(app) -> list[dict]:
    """The registered projects in registration order. Raises HttpError 500 when the
    registry exists but cannot be read (it is then never written over)."""
    path = _registry_path(app)
    try:
        data = read_json(path)
    except FileNotFoundError:
        return []
    except (OSError, ValueError) as err:
        log(f"{REGISTRY} cannot be read ({type(err).__name__}).")
        raise HttpError(500, "The project list cannot be read") from None
    items = data.get("projects") if isinstance(data, dict) else None
    if not isinstance(items, list):
        raise HttpError(500, "The project list cannot be read")
    keys = ("id", "name", "path", "created_at")
    return [
        {key: item[key] for key in keys}
        for item in items
        if isinstance(item, dict) and all(isinstance(item.get(key), str) for key in keys)
    ]


def project_folder(app, project_id: str) -> Path:
    """The folder of a registered project; HttpError 404 when no project has the id."""
    for item in load_projects(app):
        if item["id"] == project_id:
            return Path(item["path"])
    raise HttpError(404, "Project not found")


def _requested_path(request) -> str:
    body = request.json_object()
    path = body.get("path")
    if not isinstance(path, str):
        raise HttpError(400, "path must be a text")
    if not path.startswith("/"):
        raise HttpError(400, "Project path must be absolute")
    if "\0" in path or ".." in path.split("/"):
        raise HttpError(400, "That path cannot be a project folder")
    normal = os.path.normpath(path)
    if normal.startswith("//"):
        normal = "/" + normal.lstrip("/")
    if normal == "/":
        raise HttpError(400, "That path cannot be a project folder")
    return normal


def _new_id(folder: str) -> str:
    slug = re.sub(r"[^a-z0-9]+", "-", os.path.basename(folder).lower()).strip("-")[:40].strip("-")
    candidate = f"{slug or 'project'}-{secrets.token_hex(4)}"
    assert ids.is_valid_id(candidate)
    return candidate


def _register(app, folder: str, status: str) -> dict:
    with _lock:
        projects = load_projects(app)
        real = os.path.realpath(folder)
        for item in projects:
            if os.path.realpath(item["path"]) == real:
                return {"project_id": item["id"], "name": item["name"],
                        "status": "already_registered", "path": item["path"]}
        item = {"id": _new_id(folder), "name": os.path.basename(folder), "path": folder,
                "created_at": now_iso()}
        projects.append(item)
        write_json_atomic(_registry_path(app), {"schema_version": 1, "projects": projects})
    return {"project_id": item["id"], "name": item["name"], "status": status, "path": item["path"]}


@route("GET", "/projects")
def list_projects(request):
    return load_projects(request.app)


@route("POST", "/projects")
def create_project(request):
    folder = _requested_path(request)
    target = Path(folder)
    if target.exists() and not target.is_dir():
        raise HttpError(409, "That path is a file, not a folder")
    try:
        target.mkdir(mode=0o755, parents=True, exist_ok=True)
    except OSError as err:
        raise HttpError(500, f"The folder could not be created ({type(err).__name__})") from None
    return _register(request.app, folder, "created")


@route("POST", "/projects/open")
def open_project(request):
    folder = _requested_path(request)
    if not Path(folder).is_dir():
        raise HttpError(404, "That folder does not exist")
    return _register(request.app, folder, "opened")


def project_store(app, project_id: str, *parts: str, create: bool = False) -> Folder:
    """A folder inside a project's hidden `.murn` folder, every component from `.murn` on
    opened without following links, created (mode 0755) when asked. HttpError 404 for an
    unknown project; OSError when the folder is missing or a link (HttpError 500 when
    `create` is set)."""
    base = project_folder(app, project_id)
    if create and not base.is_dir():
        # Never bring a deleted project folder back to life.
        raise HttpError(404, "The project folder is missing")
    try:
        return open_folder(base, ".murn", *parts, create=create)
    except OSError as err:
        if not create or err.errno in (errno.ENOSPC, errno.EDQUOT):
            # A full disk is answered by the frame with its own sentence.
            raise
        raise HttpError(500, f"The project folder cannot be written ({type(err).__name__})") from None
