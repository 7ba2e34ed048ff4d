"""GET /health, and the hash of the service's own source that it reports.

The shell hashes the development tree the same way and logs whether the
running service is that source.
"""

import hashlib
import os
from pathlib import Path

from .server import route

SERVICE_DIR = Path(__file__).resolve().parent.parent


def _is_python_file(name: str) -> bool:
    # The extension is what follows the last "."; a name whose only "." leads has none.
    dot = name.rfind(".")
    return dot > 0 and name[dot + 1:] == "py"


def daemon_source_hash(folder: Path = SERVICE_DIR) -> str:
    """SHA-256 (lowercase hex) over every *.py file under folder/src, in order of the
    path relative to `folder` ("/"-separated): each name's UTF-8 bytes, then the file's
    bytes, with nothing between. A missing src folder hashes no files; other read
    failures raise OSError."""

    def fail(err: OSError) -> None:
        raise err

    names = []
    root = folder / "src"
    if root.exists():
        for current, _dirs, files in os.walk(root, onerror=fail):
            for name in files:
                full = Path(current) / name
                if _is_python_file(name) and full.is_file() and not full.is_symlink():
                    rel = full.relative_to(folder).as_posix()
                    rel = rel.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
                    names.append((rel.replace("\\", "/"), full))
    names.sort(key=lambda item: item[0].encode("utf-8"))
    digest = hashlib.sha256()
    for rel, full in names:
        digest.update(rel.encode("utf-8"))
        digest.update(full.read_bytes())
    return digest.hexdigest()


@route("GET", "/health")
def health(request):
    return {"status": "ok", "daemon_source_hash": request.app.source_hash}
