"""Byte code the service compiles at run time is written owner-only.

Python gives a cached .pyc the mode of its source (usually 644) and its folders the umask's; the
cache under PYTHONPYCACHEPREFIX lives in the application-data folder, where everything is
owner-only. A path hook ahead of the default one writes folders 0700 and files 0600.
"""

import importlib.machinery as machinery
import os
import sys


class OwnerOnlySourceLoader(machinery.SourceFileLoader):
    def set_data(self, path, data, *, _mode=0o600):
        folder = os.path.dirname(path)
        missing = []
        while folder and not os.path.isdir(folder):
            missing.append(folder)
            folder = os.path.dirname(folder)
        try:
            for made in reversed(missing):
                try:
                    os.mkdir(made, 0o700)
                except FileExistsError:
                    pass
            temporary = f"{path}.{os.getpid()}.{id(data)}"
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            try:
                with open(fd, "wb", closefd=True) as handle:
                    handle.write(data)
                os.replace(temporary, path)
            except BaseException:
                try:
                    os.unlink(temporary)
                except OSError:
                    pass
                raise
        except OSError:
            # As the default loader: a cache that cannot be written is skipped.
            pass


def _close(path: str) -> None:
    try:
        os.chmod(path, 0o600)
    except OSError:
        pass


def install() -> None:
    """Puts the owner-only loader first and closes what was cached before it was installed."""
    if any(getattr(hook, "_murn_owner_only", False) for hook in sys.path_hooks):
        return
    hook = machinery.FileFinder.path_hook(
        (machinery.ExtensionFileLoader, machinery.EXTENSION_SUFFIXES),
        (OwnerOnlySourceLoader, machinery.SOURCE_SUFFIXES),
        (machinery.SourcelessFileLoader, machinery.BYTECODE_SUFFIXES))
    hook._murn_owner_only = True
    sys.path_hooks.insert(0, hook)
    sys.path_importer_cache.clear()
    prefix = sys.pycache_prefix
    if not prefix:
        return
    for module in list(sys.modules.values()):
        cached = getattr(module, "__cached__", None)
        if isinstance(cached, str) and cached.startswith(prefix + os.sep) and os.path.isfile(cached):
            _close(cached)
            folder = os.path.dirname(cached)
            while folder == prefix or folder.startswith(prefix + os.sep):
                try:
                    os.chmod(folder, 0o700)
                except OSError:
                    break
                folder = os.path.dirname(folder)
