"""Identifier rules shared by every route that puts an id into a path or a file name."""

import re

_ID = re.compile(r"[A-Za-z0-9_-]{1,128}")


def is_valid_id(value: object) -> bool:
    """True for 1 to 128 ASCII letters, digits, "-" or "_", and nothing else."""
    return isinstance(value, str) and _ID.fullmatch(value) is not None
