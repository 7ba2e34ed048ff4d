"""Texts a person reads back (decision titles and texts, thread titles) as they are stored,
committed and shown.

Runs of white space (line breaks, U+2028 and U+2029 included) become one space and the ends lose
theirs; controls, format and bidi characters, zero-width ones, fillers, private use characters,
non-characters and lone surrogates are dropped. A NUL would cut a commit message short, and an
override would show a title other than the one stored. The shell and the interface apply the same
rule; both sets are written out so that no side depends on its own Unicode version.
"""

# The White_Space property of Unicode 15.0.
_WHITE = frozenset(
    "\t\n\v\f\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000" + "".join(chr(c) for c in range(0x2000, 0x200B))
)
_HIDDEN_RANGES = (
    (0x0000, 0x001F), (0x007F, 0x009F), (0x00AD, 0x00AD), (0x034F, 0x034F), (0x0600, 0x0605),
    (0x061C, 0x061C), (0x06DD, 0x06DD), (0x070F, 0x070F), (0x0890, 0x0891), (0x08E2, 0x08E2),
    (0x115F, 0x1160), (0x17B4, 0x17B5), (0x180B, 0x180F), (0x200B, 0x200F), (0x2028, 0x202E),
    (0x2060, 0x206F), (0x3164, 0x3164), (0xD800, 0xDFFF), (0xE000, 0xF8FF), (0xFDD0, 0xFDEF),
    (0xFEFF, 0xFEFF), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFFB), (0x110BD, 0x110BD), (0x110CD, 0x110CD),
    (0x13430, 0x1343F), (0x1BCA0, 0x1BCA3), (0x1D173, 0x1D17A), (0xE0000, 0xE0FFF), (0xF0000, 0x10FFFF),
)


def is_white(ch: str) -> bool:
    return ch in _WHITE


def is_hidden_code(code: int) -> bool:
    """Controls (white space ones included), format, bidi and zero-width characters, fillers,
    surrogates, private use and non-characters."""
    if code & 0xFFFE == 0xFFFE:
        return True
    return any(low <= code <= high for low, high in _HIDDEN_RANGES)


def is_hidden(ch: str) -> bool:
    return ch not in _WHITE and is_hidden_code(ord(ch))


def plain(text: str) -> str:
    pieces, piece = [], []
    for ch in text:
        if ch in _WHITE:
            if piece:
                pieces.append("".join(piece))
                piece = []
        elif ch < "\x7f" and ch >= " " or not is_hidden(ch):
            piece.append(ch)
    if piece:
        pieces.append("".join(piece))
    return " ".join(pieces)
