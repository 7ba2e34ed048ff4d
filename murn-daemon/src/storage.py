"""File writing that never leaves a half-written file behind.

Every record is written whole to a temporary name beside its target and then
renamed over it, so a reader (or a crash) sees either the old file or the new
one. Temporary names start with "." and end in ".tmp", so nothing that lists
"*.json" ever picks one up.
"""

import errno
import json
import math
import os
import secrets
import stat
from pathlib import Path
from typing import Any


def ensure_dir(path: Path, mode: int = 0o700) -> None:
    """Create a folder and its missing parents (existing folders keep their mode)."""
    path.mkdir(mode=mode, parents=True, exist_ok=True)


_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def _write_temp(dir_fd: int, name: str, data: bytes, mode: int) -> str:
    while True:
        tmp = f".{name}.{secrets.token_hex(4)}.tmp"
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         mode, dir_fd=dir_fd)
            break
        except FileExistsError:
            continue
    try:
        os.fchmod(fd, mode)
        view = memoryview(data)
        while view:
            written = os.write(fd, view)
            view = view[written:]
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.unlink(tmp, dir_fd=dir_fd)
        raise
    os.close(fd)
    return tmp


def _sync(dir_fd: int) -> None:
    try:
        os.fsync(dir_fd)
    except OSError:
        pass


class Folder:
    """An open folder; every name is used inside it without following a link.

    A folder reached through `open_folder` was opened one component at a time, none
    of them a link, so no name planted in a project can lead a store out of it.
    """

    def __init__(self, fd: int, path: Path):
        self.fd = fd
        self.path = path

    def __enter__(self) -> "Folder":
        return self

    def __exit__(self, *_) -> None:
        self.close()

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def names(self) -> list[str]:
        return sorted(os.listdir(self.fd))

    def read_bytes(self, name: str, limit: int | None = None) -> bytes:
        """A regular file's content (at most `limit` bytes); OSError for a link or anything else."""
        # Non-blocking, so a planted pipe cannot hold the reader.
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=self.fd)
        try:
            mode = os.fstat(fd).st_mode
            if not stat.S_ISREG(mode):
                raise OSError(errno.EISDIR if stat.S_ISDIR(mode) else errno.EINVAL, "not a regular file", name)
            with os.fdopen(fd, "rb", closefd=False) as handle:
                return handle.read() if limit is None else handle.read(limit)
        finally:
            os.close(fd)

    def read_json(self, name: str) -> Any:
        """One strict JSON file. Raises OSError, UnicodeDecodeError or ValueError."""
        return loads_strict(self.read_bytes(name).decode("utf-8"))

    def write_atomic(self, name: str, data: bytes, mode: int = 0o600) -> None:
        """Replace `name` with `data` in one rename (a link of that name is replaced, never followed)."""
        tmp = _write_temp(self.fd, name, data, mode)
        try:
            os.replace(tmp, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        except BaseException:
            os.unlink(tmp, dir_fd=self.fd)
            raise
        _sync(self.fd)

    def create_exclusive(self, name: str, data: bytes, mode: int = 0o600) -> None:
        """Write a new file whole; FileExistsError when the name is taken, by a link too."""
        tmp = _write_temp(self.fd, name, data, mode)
        try:
            # A hard link never replaces an existing name, so two creators cannot both win.
            os.link(tmp, name, src_dir_fd=self.fd, dst_dir_fd=self.fd, follow_symlinks=False)
        finally:
            os.unlink(tmp, dir_fd=self.fd)
        _sync(self.fd)

    def unlink(self, name: str) -> None:
        os.unlink(name, dir_fd=self.fd)

    def child(self, name: str, create: bool = False, mode: int = 0o755) -> "Folder":
        """The folder `name` inside this one, never a link; created with `mode` when asked."""
        try:
            fd = os.open(name, _DIR_FLAGS | os.O_NOFOLLOW, dir_fd=self.fd)
        except FileNotFoundError:
            if not create:
                raise
            try:
                os.mkdir(name, mode, dir_fd=self.fd)
            except FileExistsError:
                pass
            fd = os.open(name, _DIR_FLAGS | os.O_NOFOLLOW, dir_fd=self.fd)
        return Folder(fd, self.path / name)

    def remove_stale_temporaries(self, older_than: float, depth: int = 8) -> int:
        """Remove the temporary files a crashed writer left here and below (links are not
        followed); only those last changed before `older_than`. Returns how many went."""
        removed = 0
        try:
            names = self.names()
        except OSError:
            return 0
        for name in names:
            try:
                info = os.stat(name, dir_fd=self.fd, follow_symlinks=False)
                if stat.S_ISDIR(info.st_mode) and depth > 0:
                    with self.child(name) as inner:
                        removed += inner.remove_stale_temporaries(older_than, depth - 1)
                elif (stat.S_ISREG(info.st_mode) and name.startswith(".") and name.endswith(".tmp")
                      and info.st_mtime < older_than):
                    self.unlink(name)
                    removed += 1
            except OSError:
                continue
        return removed


def open_folder(base: Path, *parts: str, create: bool = False, mode: int = 0o755) -> Folder:
    """`base` (followed as given) and then each of `parts` opened without following links,
    created with `mode` when missing and `create` is set. Raises OSError (a link among
    `parts` is an OSError, never followed)."""
    folder = Folder(os.open(base, _DIR_FLAGS), base)
    try:
        for part in parts:
            inner = folder.child(part, create, mode)
            folder.close()
            folder = inner
    except BaseException:
        folder.close()
        raise
    return folder


def write_atomic(path: Path, data: bytes, mode: int = 0o600) -> None:
    """Replace `path` with `data` in one rename. Raises OSError; the target is then untouched."""
    with open_folder(path.parent) as folder:
        folder.write_atomic(path.name, data, mode)


def create_exclusive(path: Path, data: bytes, mode: int = 0o600) -> None:
    """Write a new file whole; raises FileExistsError when `path` already exists."""
    with open_folder(path.parent) as folder:
        folder.create_exclusive(path.name, data, mode)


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
