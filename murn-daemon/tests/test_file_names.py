import sys
from collections import Counter

import pytest

from conftest import SERVICE_DIR

sys.path.insert(0, str(SERVICE_DIR))
from src import file_names  # noqa: E402


def test_table__is_the_shipped_name_character_table():
    text = file_names.TABLE_PATH.read_text(encoding="utf-8")
    assert len(text.encode("utf-8")) == 18964
    assert text.splitlines()[3] == "# The background service reads the same table."
    rows = file_names.parse_table(text)
    assert len(rows) == 1529
    assert Counter(cls for _, _, cls in rows) == {"L": 659, "M": 310, "S": 232, "P": 191, "N": 137}
    for row in [(0x21, 0x23, "P"), (0x300, 0x36F, "M"), (0xFE00, 0xFE0F, "M"), (0x20000, 0x2A6DF, "L")]:
        assert row in rows
    assert rows[-1] == (0xE0100, 0xE01EF, "M")
    assert all(a[1] < b[0] for a, b in zip(rows, rows[1:]))


@pytest.mark.parametrize("cp, cls", [
    (0x20, None), (0x41, "L"), (0x5A, "L"), (0x5B, "P"), (0x301, "M"), (0xA0, None), (0x3000, None),
    (0x200B, None), (0xE000, None), (0x10FFFF, None), (0xE01EF, "M"), (0xE01F0, None),
])
def test_table__lookup(cp, cls):
    assert file_names.class_of(cp) == cls


@pytest.mark.parametrize("name, free", [
    ("", True),
    ("index.html", True),
    ("café.html", True),
    ("cafe\u0301.html", True),
    ("1\u20e3 and \u2665\u0301", True),               # marks on a digit and on a symbol
    ("\u2665\ufe0f.png", True),
    ("a\ufe0f", False),                              # presentation selector after a letter
    ("\U0001f468\u200d\U0001f469.png", False),       # emoji joined with a zero-width joiner
    ("a\u200bb", False), ("a\u200db", False), ("a\u202eb", False), ("a\u00adb", False),
    ("a\u00a0b", False), ("a\u3000b", False), ("a\tb", False), ("a\nb", False), ("a\x00b", False),
    ("a\uff0fb", False), ("a\ufe68b", False), ("a\u2024html", False), ("a\uff0ehtml", False),
    ("\u2100.txt", False),                           # the account-of sign folds to a/c
    ("\u0301a", False), ("a \u0301", False), ("x/\u0301a", False), ("(\u0301)", False),
    ("\u3164", False),                               # a filler, in the table yet ignorable
    ("\ue000.html", False), ("\ufdd0", False), ("x\ud800", False),
])
def test_hidden_text_free(name, free):
    assert file_names.hidden_text_free(name) is free
