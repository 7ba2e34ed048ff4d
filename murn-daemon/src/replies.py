"""What counts as the founder's yes, and the exact text of a decision offer.

These mirror the interface's own rules, so that the service accepts a decision
exactly when the interface would have sent it: the reply must pass the yes rule
and the confirmed text must be the five-line offer built from the saved fields.
"""

from .plain_text import is_hidden_code

WHITE_SPACE = frozenset(
    "\t\n\r \u00a0\u1680\u202f\u205f\u3000" + "".join(chr(c) for c in range(0x2000, 0x200B))
)
PUNCTUATION = frozenset('.,!;:"`-*_~>\u2026\u2013\u2014\u201c\u201d\u201e\u00ab\u00bb\u2039\u203a')
QUESTION_MARKS = frozenset(chr(c) for c in (
    0x003F, 0x00BF, 0x037E, 0x055E, 0x061F, 0x1367, 0x1945, 0x2047, 0x2048, 0x2049, 0x225F, 0x2370,
    0x2753, 0x2754, 0x2A7B, 0x2A7C, 0x2CFA, 0x2CFB, 0x2E2E, 0x2E54, 0x3244, 0xA60F, 0xA6F7, 0xFE16,
    0xFE56, 0xFF1F, 0x11143, 0x1E95F, 0x1FBC4, 0xE003F,
))
REFUSAL_EMOJI = frozenset(chr(c) for c in (0x1F44E, 0x1F6AB, 0x2716, 0x274C, 0x26D4, 0x1F645))
THUMBS_UP = "\U0001F44D"
SKIN_TONES = frozenset(chr(c) for c in range(0x1F3FB, 0x1F400))
VARIATION_SELECTOR = "\uFE0F"
OPENING_MARKS = frozenset('"\u201c\u201e\u00ab\u2039(*_~>-')

YES_STARTERS = frozenset("yes yeah yep yup ja sure ok okay save confirmed correct".split())
STRONG_YES = YES_STARTERS - {"ok", "okay"}
COMPANIONS = frozenset(
    "please save it this that that's thats it's its is yes yeah ok okay sure do go ahead exactly as "
    "written perfect great good fine correct right absolutely definitely of course indeed ja bitte "
    "genau gerne speichern".split()
)
OBJECT_WORDS = frozenset("it this that its".split())
NEGATIONS = frozenset(
    "no not nope nah never nein nicht kein keine nothing none neither nor dont cant wont isnt "
    "doesnt didnt shouldnt wouldnt aint".split()
)
CONTRAST = frozenset(("but", "aber"))


OFFER_HEADING = "Decision to save"
OFFER_REASON = "Reason: "
OFFER_CLOSING = "Reply yes to save this as your decision, exactly as written. Any other reply saves nothing."


def offer_text(title: str, decision: str, rationale: str) -> str:
    """The five-line offer the founder is shown for these fields."""
    return "\n".join((OFFER_HEADING, title, decision, OFFER_REASON + rationale, OFFER_CLOSING))


def is_hidden(ch: str) -> bool:
    return is_hidden_code(ord(ch))


def _lower_ascii(text: str) -> str:
    lowered = "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)
    return lowered.replace("\u2019", "'").replace("\u2018", "'")


def _words(text: str) -> list[str]:
    words, current = [], []
    for ch in text:
        if "a" <= ch <= "z" or ch == "'":
            current.append(ch)
        elif current:
            words.append("".join(current))
            current = []
    if current:
        words.append("".join(current))
    return words


def _is_negation(word: str) -> bool:
    return word in NEGATIONS or word.endswith("n't")


def _correct_with_object(words: list[str]) -> bool:
    return any(word == "correct" and nxt in OBJECT_WORDS for word, nxt in zip(words, words[1:]))


def _without_thumbs_up(text: str) -> tuple[str, bool]:
    out, found, i = [], False, 0
    while i < len(text):
        if text[i] == THUMBS_UP:
            found = True
            i += 1
            if i < len(text) and text[i] in SKIN_TONES:
                i += 1
            if i < len(text) and text[i] == VARIATION_SELECTOR:
                i += 1
            out.append(" ")
        else:
            out.append(text[i])
            i += 1
    return "".join(out), found


def is_plain_yes(reply: str) -> bool:
    """A bare yes that says nothing more."""
    text, thumbs = _without_thumbs_up(_lower_ascii(reply))
    if any(not ("a" <= c <= "z" or c == "'" or c in WHITE_SPACE or c in PUNCTUATION) for c in text):
        return False
    words = _words(text)
    if not 1 <= len(words) <= 12 or words[0] not in YES_STARTERS:
        return False
    gratitude = False
    i = 1
    while i < len(words):
        word = words[i]
        if word in COMPANIONS:
            pass
        elif word in ("thanks", "danke"):
            gratitude = True
        elif word == "thank" and i + 1 < len(words) and words[i + 1] == "you":
            gratitude = True
            i += 1
        else:
            return False
        i += 1
    if (thumbs or gratitude) and not any(word in STRONG_YES for word in words):
        return False
    return not _correct_with_object(words)


def is_yes(reply: str) -> bool:
    """A yes, possibly followed by more (which the interface then also sends to the AI)."""
    if is_plain_yes(reply):
        return True
    if any(c in QUESTION_MARKS or c in REFUSAL_EMOJI for c in reply):
        return False
    if any(is_hidden(" " if c in "\t\r\n" else c) for c in reply):
        return False
    text = _lower_ascii(reply)
    first = next((i for i, c in enumerate(text) if "a" <= c <= "z"), None)
    if first is None or any(c not in WHITE_SPACE and c not in OPENING_MARKS for c in text[:first]):
        return False
    end = first
    while end < len(text) and ("a" <= text[end] <= "z" or text[end] == "'"):
        end += 1
    word = text[first:end]
    if word not in STRONG_YES and word != "y":
        return False
    if end < len(text):
        after = text[end]
        ascii_symbol = "\u0021" <= after <= "\u007e" and not after.isalnum() and after != "'"
        if not (after in WHITE_SPACE or ascii_symbol or after in PUNCTUATION or ord(after) >= 0x1F000):
            return False
    words = _words(text)
    if any(_is_negation(w) or w in CONTRAST for w in words):
        return False
    return not _correct_with_object(words)
