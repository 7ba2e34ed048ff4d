"""One-line diagnostics on standard error (the shell's log file).

Nothing written here may hold a provider key, the service token or a request body.
"""

import sys

TAG = "[MURN Daemon] "


def log(line: str) -> None:
    sys.stderr.write(TAG + line.replace("\n", " ") + "\n")
    sys.stderr.flush()
