"""Texts a person reads back (decision titles and reasons, thread titles) as they are stored
and committed: no control characters.

Line breaks and tabs become spaces; every other C0 control, DEL, the C1 controls and the
bidirectional controls are dropped. A NUL would cut a commit message short, and an override
would show a title other than the one stored.
"""

import re

_SPACING = re.compile("[\t\n\v\f\r\x85]")
_HIDDEN = re.compile("[\x00-\x08\x0e-\x1f\x7f-\x84\x86-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")


def plain(text: str) -> str:
    return _HIDDEN.sub("", _SPACING.sub(" ", text))
