"""Fills the byte-code cache named by PYTHONPYCACHEPREFIX with every module the service imports.

Run from the service's folder with the service's own interpreter and flags (`python -S`). The shell
copies the folder into an empty cache, so the first launch finds the service and the parts of the
standard library it uses already compiled.
"""

import compileall
import importlib
import pkgutil
import sys
from pathlib import Path


def main() -> int:
    if not sys.pycache_prefix:
        print("seed_pycache: PYTHONPYCACHEPREFIX is not set", file=sys.stderr)
        return 2
    if sys.flags.dont_write_bytecode:
        print("seed_pycache: byte-code writing is turned off", file=sys.stderr)
        return 2
    sys.path.insert(0, str(Path.cwd()))
    import src

    ok = compileall.compile_dir(str(Path(src.__file__).parent), quiet=1)
    # Importing compiles each module's standard-library imports too, as the service would at start.
    for module in pkgutil.walk_packages(src.__path__, "src."):
        importlib.import_module(module.name)
    for name in getattr(importlib.import_module("src.main"), "DEFERRED_IMPORTS", ()):
        importlib.import_module(name)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
