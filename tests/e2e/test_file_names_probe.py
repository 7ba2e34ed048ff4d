"""The service and the native side judge file names alike: the service's `hidden_text_free`
against murn_probe's, on every code point in several places of a name and on a table of names."""

import importlib.util
import json
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
PROBE = BUILD / "tests" / "murn_probe"

pytestmark = pytest.mark.skipif(not PROBE.exists(), reason="murn_probe is not built")


def service_file_names():
    spec = importlib.util.spec_from_file_location("service_file_names", ROOT / "murn-daemon" / "src" / "file_names.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def native_free(tmp_path, names):
    listing = tmp_path / "names.jsonl"
    listing.write_text("".join(json.dumps(name) + "\n" for name in names), encoding="utf-8")
    out = subprocess.run([str(PROBE), "names-free", str(listing)], capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr
    answers = out.stdout.decode().split()
    assert len(answers) == len(names)
    return [answer == "1" for answer in answers]


def disagreements(tmp_path, names):
    free = service_file_names().hidden_text_free
    native = native_free(tmp_path, names)
    return [(name, n) for name, n in zip(names, native) if free(name) != n]


# Surrogates are not text the native side can be given; the service refuses them on their own.
CODE_POINTS = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]


@pytest.mark.parametrize("place", [
    "{}",          # alone, so a mark starts the name
    "a{}.html",    # after a letter
    "\u2665{}",    # after a symbol, where a presentation selector is allowed
    "a {}",        # after a space
    "x/{}",        # after a slash, at the start of a part
], ids=["alone", "after-letter", "after-symbol", "after-space", "after-slash"])
def test_names__every_code_point_is_judged_alike(tmp_path, place):
    names = [place.format(c) for c in CODE_POINTS]
    assert disagreements(tmp_path, names) == []


def test_names__composed_and_mixed_names_are_judged_alike(tmp_path):
    names = [
        "", "index.html", "café.html", "cafe\u0301.html", "\u0301cafe.html", "e\u0301\u0301\u0323",
        "a\uff0fb.html", "a\u2024b.html", "a\uff0eb", "a\ufe68b", "\u2100.txt", "a\u00a0b.html", "a\u3000b",
        "\u2665\ufe0f.png", "\u2665\ufe0e\ufe0f", "a\ufe0f", "\U0001f468\u200d\U0001f469.png",
        "a\u200bb", "a\u202eb", "a\u00adb", "a\tb", "a\nb", "a\x7fb", "a\u0085b", "a\u2028b",
        "\u1100\u1161\u11a8.html", "\u212b.txt", "\uac00\u0301", "\U00020000.md", "a\U000e0101",
        "\u0915\u094d\u0937.html", "\u05d0\u05b7.txt", "1\u20e3", "\u0041\u030a\u0301",
        "\ue000.html", "\U000f0000", "\ufdd0", "\uffff", "\U0010ffff",
    ]
    assert disagreements(tmp_path, names) == []


def test_names__the_names_a_plan_must_not_hold_are_refused_on_both_sides(tmp_path):
    refused = ["a\uff0fb.html", "a\u2024b.html", "a\u00a0b.html", "\u0301a.html", "docs/\u0301a.html"]
    python = service_file_names().hidden_text_free
    assert [python(name) for name in refused] == [False] * len(refused)
    assert native_free(tmp_path, refused) == [False] * len(refused)
