"""Whether a file name is free of characters that can hide or fake text.

`hidden_text_free(name)` judges a name as the native side does, from the same table of
name characters (name_chars.txt beside the service's sources, which the native build
compiles in). The table is read once, on first use.
"""

from __future__ import annotations

import bisect
import threading
import unicodedata
from pathlib import Path

TABLE_PATH = Path(__file__).resolve().parent.parent / "name_chars.txt"

# Default_Ignorable_Code_Point, written out so that the answer does not follow this
# Python's Unicode version.
_IGNORABLE = (
    (0x00AD, 0x00AD), (0x034F, 0x034F), (0x061C, 0x061C), (0x115F, 0x1160), (0x17B4, 0x17B5),
    (0x180B, 0x180F), (0x200B, 0x200F), (0x202A, 0x202E), (0x2060, 0x206F), (0x3164, 0x3164),
    (0xFE00, 0xFE0F), (0xFEFF, 0xFEFF), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFF8), (0x1BCA0, 0x1BCA3),
    (0x1D173, 0x1D17A), (0xE0000, 0xE0FFF),
)
_PRESENTATION = (0xFE0E, 0xFE0F)

_lock = threading.Lock()
_firsts: list[int] = []
_rows: list[tuple[int, int, str]] = []


def parse_table(text: str) -> list[tuple[int, int, str]]:
    """The rows (first, last, class) of a table text; the text ships with the service, so a
    row that does not parse is a defect of the build and raises."""
    rows = []
    for line in text.split("\n"):
        line = line.removesuffix("\r").strip(" \t")
        if not line or line.startswith("#"):
            continue
        first, last, cls = line.split()[:3]
        first_cp, last_cp = int(first, 16), int(last, 16)
        if last_cp < first_cp:
            raise ValueError(f"name_chars.txt: row {line!r} ends before it starts")
        rows.append((first_cp, last_cp, cls[0]))
    return rows


def _table() -> tuple[list[int], list[tuple[int, int, str]]]:
    if not _rows:
        with _lock:
            if not _rows:
                rows = parse_table(TABLE_PATH.read_text(encoding="utf-8"))
                _firsts.extend(row[0] for row in rows)
                _rows.extend(rows)
    return _firsts, _rows


def class_of(cp: int) -> str | None:
    """The class letter (L, M, N, P or S) of a code point in the table, or None."""
    firsts, rows = _table()
    at = bisect.bisect_right(firsts, cp) - 1
    if at < 0 or cp > rows[at][1]:
        return None
    return rows[at][2]


def _printable_ascii(cp: int) -> bool:
    return 0x20 <= cp <= 0x7E


def _ascii_alnum(c: str) -> bool:
    return c.isascii() and c.isalnum()


def _ignorable(cp: int) -> bool:
    return any(first <= cp <= last for first, last in _IGNORABLE)


def _looks_like_separator(c: str) -> bool:
    # Shows as a slash, a backslash or a full stop once compatibility forms are folded.
    folded = unicodedata.normalize("NFKC", c)
    return "/" in folded or "\\" in folded or folded == "."


def hidden_text_free(name: str) -> bool:
    """True when no character of `name` can hide or fake text. An empty name is free."""
    for c in name:
        cp = ord(c)
        if not _printable_ascii(cp) and class_of(cp) is None:
            return False
    # Only table characters are left, so no lone surrogate reaches the normaliser.
    prev_table_non_ascii = False
    prev_class = ""
    prev_word_like = False
    for c in unicodedata.normalize("NFC", name):
        cp = ord(c)
        if cp < 0x80:
            if not _printable_ascii(cp):
                return False
            prev_table_non_ascii, prev_class, prev_word_like = False, "", _ascii_alnum(c)
            continue
        if cp in _PRESENTATION:
            if not (prev_table_non_ascii and prev_class == "S"):
                return False
            prev_table_non_ascii, prev_class, prev_word_like = True, "M", True
            continue
        if _ignorable(cp) or _looks_like_separator(c):
            return False
        cls = class_of(cp)
        if cls is None or (cls == "M" and not prev_word_like):
            return False
        prev_table_non_ascii, prev_class, prev_word_like = True, cls, cls in "LMNS"
    return True
