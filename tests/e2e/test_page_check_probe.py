"""The page check through murn_probe: the page choice of a project folder, and one opening with
the real page-check window (inside scripts/headless, which gives it a display)."""

import json
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
PROBE = BUILD / "tests" / "murn_probe"

pytestmark = pytest.mark.skipif(not PROBE.exists(), reason="murn_probe is not built")


def probe(*args):
    return subprocess.run([str(PROBE), *map(str, args)], capture_output=True, timeout=120, text=True)


def test_pages_chooses_the_front_page_and_touched_pages(tmp_path):
    (tmp_path / "index.html").write_text("<link href=style.css rel=stylesheet>")
    (tmp_path / "about.html").write_text("<link href='./style.css?v=1' rel=stylesheet>")
    (tmp_path / "contact.html").write_text("<p>no style</p>")
    (tmp_path / "style.css").write_text("p{}")
    out = probe("pages", tmp_path, "--touched", "style.css")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {"pages": "open", "open": [str(tmp_path / "index.html"), str(tmp_path / "about.html")]}


def test_pages_names_why_it_does_not_check(tmp_path):
    (tmp_path / "index.html").write_text("<script src='https://cdn.example/x.js'></script>")
    got = json.loads(probe("pages", tmp_path).stdout)
    assert got["pages"] == "no_check"
    assert (got["reason"], got["path"], got["what"]) == ("outside", "index.html", "script src")
    assert got["line"].startswith("⚠️ I didn't check your page after this change. index.html loads something")
    (tmp_path / "package.json").write_text("{}")
    assert json.loads(probe("pages", tmp_path).stdout)["reason"] == "tool_file"


@pytest.mark.skipif(os.environ.get("MURN_HEADLESS_INNER") != "1", reason="needs scripts/headless")
def test_page_open_reports_errors_with_file_and_line(tmp_path):
    (tmp_path / "app.js").write_text("let x = 1;\nundefinedFunction();\n")
    page = tmp_path / "index.html"
    page.write_text("<!doctype html><script src=app.js></script>")
    out = probe("page-open", page)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["open"] == "errors"
    assert got["errors"][0]["line"] == 2
    assert got["errors"][0]["source"].endswith("/app.js")
    assert "[MURN Page check] index.html opened in " in out.stderr
    page.write_text("<!doctype html><p>fine</p>")
    assert json.loads(probe("page-open", page).stdout) == {"open": "clean", "errors": [], "reason": ""}
