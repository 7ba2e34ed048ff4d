"""File writing that never leaves a half-written file behind.

Every record is written whole to a temporary name beside its target and then
renamed over it, so a reader (or a crash) sees either the old file or the new
one. Temporary names start with "." and end in ".tmp", so nothing that lists
"*.json" ever picks one up.
"""

import json
import math
import os
import tempfile
from pathlib import Path
from typing import Any


def ensure_dir(path: Path, mode: int = 0o700) -> None:
    """Create a folder and its missing parents (existing folders keep their mode)."""
    path.mkdir(mode=mode, parents=True, exist_ok=True)


def _write_temp(path: Path, data: bytes, mode: int) -> str:
    fd, tmp = tempfile.mkstemp(prefix="." + path.name + ".", suffix=".tmp", dir=path.parent)
    try:
        os.fchmod(fd, mode)
        view = memoryview(data)
        while view:
            written = os.write(fd, view)
            view = view[written:]
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.unlink(tmp)
        raise
    os.close(fd)
    return tmp


def _sync_dir(folder: Path) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def write_atomic(path: Path, data: bytes, mode: int = 0o600) -> None:
    """Replace `path` with `data` in one rename. Raises OSError; the target is then untouched."""
    tmp = _write_temp(path, data, mode)
    try:
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    _sync_dir(path.parent)


def create_exclusive(path: Path, data: bytes, mode: int = 0o600) -> None:
    """Write a new file whole; raises FileExistsError when `path` already exists."""
    tmp = _write_temp(path, data, mode)
    try:
        # A hard link never replaces an existing name, so two creators cannot both win.
        os.link(tmp, path)
    finally:
        os.unlink(tmp)
    _sync_dir(path.parent)


def dump_json(value: Any) -> bytes:
    """The service's on-disk JSON form: UTF-8, two-space indent, key order kept, final newline."""
    return (json.dumps(value, ensure_ascii=False, indent=2) + "\n").encode("utf-8")


def write_json_atomic(path: Path, value: Any, mode: int = 0o600) -> None:
    write_atomic(path, dump_json(value), mode)


class DuplicateKey(ValueError):
    pass


def _no_duplicates(pairs):
    obj = {}
    for key, value in pairs:
        if key in obj:
            raise DuplicateKey(f"duplicate key {key!r}")
        obj[key] = value
    return obj


def _no_constants(name):
    raise ValueError(f"{name} is not JSON")


def _finite_float(text):
    value = float(text)
    if not math.isfinite(value):
        # 1e400 would come back out as Infinity, which is not JSON.
        raise ValueError(f"number {text} is out of range")
    return value


def loads_strict(text: str) -> Any:
    """Parse JSON refusing duplicate keys, NaN, Infinity and numbers too large for a
    double. Raises ValueError."""
    try:
        return json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_no_constants,
                          parse_float=_finite_float)
    except RecursionError:
        raise ValueError("JSON nested too deeply") from None


def read_json(path: Path) -> Any:
    """Read one strict JSON file. Raises OSError, UnicodeDecodeError or ValueError."""
    return loads_strict(path.read_bytes().decode("utf-8"))
