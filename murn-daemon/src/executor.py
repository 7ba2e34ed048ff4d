"""POST /executor/generate (the changed files of a plan) and POST /executor/test.

generate, body: api_key, blueprint_id, current_files {path: text}, model, project_id,
provider, retry_context (optional), thread_id (optional).
Answer: {"files": [{path, content, action}], "error": text or null,
"file_errors": [{path, reason}], "corrections": [{path, reason}]}. Only files the
plan names, inside the project folder, are returned; every other file the model
wrote is a file error ("Path traversal rejected" for a path that leaves the folder,
"Path not in blueprint scope" for one the plan does not name, "MURN does not write a
file whose name could hide text" for one with characters that can hide or fake text,
as `file_names.hidden_text_free` judges). `action` is "modify" for a file that exists
and "create" for one that does not. An answer whose blocks can be read in more than
one way is used for nothing (asked for once more).

test, body: project_id, test_command (empty: the project's own tests, when it has
any). Answer: {"status": "passed" | "failed" | "not_run" | "timeout" | "error",
"passed": n, "failed": n, "output": text}. Tests run in the project folder with a
time limit, in the sandbox of `sandbox.py`.
"""

from __future__ import annotations

import functools
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any

from . import ai_calls, blueprints, failures, prompts, sandbox
from .ai_calls import CallRefused
from .log import log
from .plan_model import HIDING_FAULT, PROTECTED, normalise_path, path_fault, plan_paths
from .server import HttpError, route

OUTSIDE = "Path traversal rejected"
NOT_IN_SCOPE = "Path not in blueprint scope"
PROTECTED_REASON = "Path is inside a folder a build may not change"
ALREADY_EXISTS = "Action is 'create' but file already exists"
NO_NAME = "The AI returned a file without a name I can use"
HIDES_TEXT = "MURN does not write a file whose name could hide text"
CUT_OFF_FILE = "The AI's answer for this file was cut off before it finished"

NO_FOLDER = ("I couldn't open this project folder. None of your files were changed, and nothing was "
             "saved to your project's history. Check that it still exists, then try again.")
NO_PLAN = "I couldn't read the plan for this build, so I changed nothing. Make the plan again, then build it."
NO_FILES_IN_PLAN = "This plan changes no files, so there is nothing to build."

MAX_BUILD_TOKENS = 128000
TEST_TIMEOUT = 80.0
TEST_TIMEOUT_ENV = "MURN_TEST_TIMEOUT_S"
MAX_OUTPUT_CHARS = 65536
INT32_MAX = 2 ** 31 - 1

_OPEN = re.compile(rf'^\s*<{prompts.FILE_TAG}\s+path\s*=\s*"([^"]*)"[^>]*>\s*$')
_CLOSE = re.compile(rf"^\s*</{prompts.FILE_TAG}>\s*$")
_ERROR = re.compile(rf"<{prompts.ERROR_TAG}>(.*?)</{prompts.ERROR_TAG}>", re.S)
_FENCE_OPEN = re.compile(r"^\s*```[\w+-]*\s*$")
# Any line that starts like an opening or closing file tag, well formed or not.
_ANY_TAG = re.compile(rf"^\s*</?{prompts.FILE_TAG}\b")


# ---- the model's answer -------------------------------------------------------------------------

def _unfence(path: str, lines: list[str]) -> list[str]:
    # A code fence around a whole file is the model's habit, not the file's content.
    if path.lower().endswith((".md", ".markdown")) or len(lines) < 2:
        return lines
    if _FENCE_OPEN.match(lines[0]) and lines[-1].strip() == "```":
        return lines[1:-1]
    return lines


class AmbiguousAnswer(ValueError):
    """The answer's blocks do not say unambiguously which files it holds; the text names the kind."""


def _block_key(path: str) -> str:
    # Two spellings of one project path are one file.
    parts = [p for p in path.strip().replace("\\", "/").split("/") if p not in ("", ".")]
    return "/".join(parts)


def parse_files(text: str) -> tuple[list[dict], list[dict], str | None]:
    """The file blocks of a build answer: (files, notes on cut-off files, the model's error sentence).

    Raises AmbiguousAnswer when the blocks could be read in more than one way: a file named
    twice, a file tag inside a block, a closing tag outside one, or an unclosed block after
    a closed one. An answer whose only block is unclosed was cut off: that file gets a note.
    """
    files: list[dict] = []
    notes: list[dict] = []
    seen: set[str] = set()
    current: str | None = None
    body: list[str] = []
    for line in text.split("\n"):
        if current is None:
            opened = _OPEN.match(line)
            if opened:
                current, body = opened.group(1), []
                if _block_key(current) in seen:
                    raise AmbiguousAnswer("two blocks name the same file")
                seen.add(_block_key(current))
            elif _ANY_TAG.match(line):
                raise AmbiguousAnswer("a file tag stands outside a block")
            continue
        if _CLOSE.match(line):
            content_lines = _unfence(current, body)
            content = "\n".join(content_lines)
            if content_lines and not content.endswith("\n"):
                content += "\n"
            files.append({"path": current, "content": content})
            current = None
            continue
        if _ANY_TAG.match(line):
            raise AmbiguousAnswer("a file tag stands inside a block")
        body.append(line)
    if current is not None:
        if files:
            raise AmbiguousAnswer("a block after a closed one is not closed")
        notes.append({"path": current, "reason": CUT_OFF_FILE})
    error = None
    found = _ERROR.search(text)
    if found and not files:
        error = " ".join(found.group(1).split())[:400] or None
    return files, notes, error


# ---- scope and paths ----------------------------------------------------------------------------

def _leaves(folder: Path, relative: str) -> bool:
    """True when the path, links followed, ends up outside the project folder."""
    try:
        real_folder = folder.resolve(strict=True)
        real_target = (folder / relative).resolve(strict=False)
    except (OSError, RuntimeError):
        return True
    return real_target != real_folder and real_folder not in real_target.parents


def path_refusal(folder: Path, raw: Any, scope: list[str]) -> tuple[str | None, str | None]:
    """(normalised path, None) for a file the build may return, or (None, reason)."""
    if not isinstance(raw, str) or not raw.strip():
        return None, NO_NAME
    text = raw.strip().replace("\\", "/")
    if text.startswith(("/", "~")) or re.match(r"^[A-Za-z]:", text):
        return None, OUTSIDE
    parts = [p for p in text.split("/") if p not in ("", ".")]
    if not parts or ".." in parts:
        return None, OUTSIDE
    if any(part.lower().rstrip(". ") in PROTECTED for part in parts):
        return None, PROTECTED_REASON
    path = normalise_path("/".join(parts))
    if path is None:
        # The plan's own paths pass the same rules, so a name too long for them is not planned.
        return None, HIDES_TEXT if path_fault("/".join(parts)) == HIDING_FAULT else NOT_IN_SCOPE
    if _leaves(folder, path):
        return None, OUTSIDE
    if path not in scope:
        return None, NOT_IN_SCOPE
    return path, None


def sort_files(folder: Path, plan: dict, returned: list[dict], current: dict[str, str]):
    """Keep the returned files the build may write; the others become file errors."""
    scope = plan_paths(plan)
    to_modify = set()
    for step in plan.get("steps") or []:
        for entry in (step.get("files_to_modify") or []) if isinstance(step, dict) else []:
            path = normalise_path(entry)
            if path:
                to_modify.add(path)
    kept: dict[str, dict] = {}
    file_errors: list[dict] = []
    corrections: list[dict] = []
    for item in returned:
        raw = item.get("path")
        path, reason = path_refusal(folder, raw, scope)
        if reason:
            file_errors.append({"path": raw if isinstance(raw, str) else "", "reason": reason})
            continue
        exists = os.path.lexists(folder / path)
        if exists and path not in to_modify and path not in current:
            # Planned as new, yet a file is there that the model was never shown.
            file_errors.append({"path": path, "reason": ALREADY_EXISTS})
            continue
        kept[path] = {"path": path, "content": item["content"], "action": "modify" if exists else "create"}
    for path, item in kept.items():
        if item["action"] == "create" and path in to_modify:
            corrections.append({"path": path, "reason": f"MURN created {path} as a new file: the plan said "
                                                        "to change it, but it didn't exist yet."})
    return list(kept.values()), file_errors, corrections


# ---- generate -----------------------------------------------------------------------------------

def _current_files(body: dict) -> dict[str, str]:
    value = body.get("current_files", {})
    if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
        raise HttpError(400, "`current_files` must map paths to texts")
    out = {}
    for raw, content in value.items():
        path = normalise_path(raw)
        if path is not None:
            out[path] = content
    return out


def _encodable(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _shown_again(text: str) -> str:
    # A lone surrogate cannot be sent back to the model as it is.
    return text.encode("utf-8", "replace").decode("utf-8")


def _nothing(error: str, file_errors: list | None = None) -> dict:
    return {"files": [], "error": error, "file_errors": file_errors or [], "corrections": []}


def generate(app, body: dict) -> dict:
    provider = ai_calls.text_field(body, "provider")
    model_id = ai_calls.text_field(body, "model")
    project_id = ai_calls.text_field(body, "project_id")
    plan_id = ai_calls.text_field(body, "blueprint_id")
    thread_id = ai_calls.text_field(body, "thread_id", required=False)
    retry_context = ai_calls.text_field(body, "retry_context", required=False)
    current = _current_files(body)

    try:
        client, model, cat = ai_calls.chat_client(app, provider, model_id)
    except CallRefused as refused:
        return _nothing(refused.sentence)
    folder = ai_calls.project_dir(app, project_id)
    if folder is None:
        return _nothing(NO_FOLDER)
    try:
        plan = blueprints.load_plan(folder, plan_id)
    except (OSError, ValueError):
        return _nothing(NO_PLAN)
    if not isinstance(plan, dict):
        return _nothing(NO_PLAN)
    scope = plan_paths(plan)
    if not scope:
        return _nothing(NO_FILES_IN_PLAN)

    messages = prompts.build_messages(plan=plan, current_files=current, scope=scope,
                                      decisions=ai_calls.decisions_for(folder), retry_context=retry_context)
    for attempt in (1, 2):
        try:
            result = ai_calls.complete(app, "build", client, model, cat, api_key=body.get("api_key"),
                                       system=prompts.build_system(), messages=messages,
                                       max_tokens=MAX_BUILD_TOKENS, project_id=project_id, thread_id=thread_id)
        except CallRefused as refused:
            return _nothing(refused.sentence)
        if result.truncated:
            return _nothing(failures.cut_off("build"))
        try:
            if not _encodable(result.text):
                raise AmbiguousAnswer("the answer holds text that is not valid Unicode")
            returned, notes, model_error = parse_files(result.text)
        except AmbiguousAnswer as fault:
            # A broken answer is used for nothing, not even in part.
            log(f"Build answer {attempt} could not be used: {fault}.")
            messages = messages + [{"role": "assistant", "content": _shown_again(result.text)},
                                   {"role": "user", "content": prompts.BUILD_AMBIGUOUS_RETRY.format(fault=fault)}]
            continue
        if model_error:
            return _nothing(model_error)
        if returned or notes:
            files, file_errors, corrections = sort_files(folder, plan, returned, current)
            return {"files": files, "error": None, "file_errors": notes + file_errors,
                    "corrections": corrections}
        log(f"Build answer {attempt} held no file block.")
        messages = messages + [{"role": "assistant", "content": result.text},
                               {"role": "user", "content": prompts.BUILD_RETRY}]
    return _nothing(failures.unreadable("build"))


@route("POST", "/executor/generate")
def executor_generate(request):
    return generate(request.app, request.json_object())


# ---- test ---------------------------------------------------------------------------------------

def _has_python_tests(folder: Path) -> bool:
    for root, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if d not in PROTECTED and not d.startswith(".") and d != "__pycache__"]
        if any(re.fullmatch(r"(test_.*|.*_test)\.py", name) for name in names):
            return True
    return False


def _npm_test_script(folder: Path) -> str | None:
    try:
        manifest = json.loads((folder / "package.json").read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    script = manifest.get("scripts", {}).get("test") if isinstance(manifest, dict) and \
        isinstance(manifest.get("scripts"), dict) else None
    if not isinstance(script, str) or not script.strip() or "no test specified" in script:
        return None
    return script


def test_command(folder: Path, requested: str) -> tuple[list[str] | None, str]:
    """The command line for the project's tests and the runner's name; (None, why) when there is none."""
    if requested.strip():
        return shlex.split(requested), "command"
    if _npm_test_script(folder) is not None:
        # Looked up as the run will see it: the sandbox's PATH, not ours.
        npm = shutil.which("npm", path=sandbox.PATH)
        return ([npm, "test", "--silent"] if npm else None), "npm"
    if _has_python_tests(folder):
        if _runs_pytest():
            return [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"], "pytest"
        return [sys.executable, "-m", "unittest", "discover", "-v"], "unittest"
    return None, "none"


@functools.cache
def _runs_pytest() -> bool:
    """Whether the interpreter the tests run with can import pytest. Asked of a child: the service
    itself starts without the site packages, where pytest lives."""
    try:
        probe = subprocess.run([sys.executable, "-c", "import pytest"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return False
    return probe.returncode == 0


def count_results(runner: str, output: str) -> tuple[int, int]:
    passed = failed = 0
    if runner == "pytest":
        tail = output.strip().splitlines()[-1] if output.strip() else ""
        for number, word in re.findall(r"(\d+) (passed|failed|errors?)", tail):
            if word == "passed":
                passed += int(number)
            else:
                failed += int(number)
    elif runner == "unittest":
        ran = re.search(r"^Ran (\d+) tests?", output, re.M)
        bad = sum(int(n) for n in re.findall(r"(?:failures|errors)=(\d+)", output))
        if ran:
            failed = bad
            passed = max(0, int(ran.group(1)) - bad)
    else:
        found = re.search(r"(\d+) pass(?:ed|ing)?", output)
        lost = re.search(r"(\d+) fail(?:ed|ing|ures?)?", output)
        passed = int(found.group(1)) if found else 0
        failed = int(lost.group(1)) if lost else 0
    return min(passed, INT32_MAX), min(failed, INT32_MAX)


def _time_limit() -> float:
    try:
        value = float(os.environ.get(TEST_TIMEOUT_ENV, ""))
        if value > 0:
            return min(value, TEST_TIMEOUT)
    except ValueError:
        pass
    return TEST_TIMEOUT


def _cap(text: str) -> str:
    return text if len(text) <= MAX_OUTPUT_CHARS else "…" + text[-MAX_OUTPUT_CHARS:]


def run_tests(app, folder: Path, requested: str) -> dict:
    try:
        argv, runner = test_command(folder, requested)
    except ValueError:
        return {"status": "error", "passed": 0, "failed": 0, "output": "The test command could not be read."}
    if runner == "none":
        return {"status": "not_run", "passed": 0, "failed": 0, "output": "This project has no tests to run."}
    if argv is None:
        return {"status": "error", "passed": 0, "failed": 0,
                "output": f"This project's tests need {runner}, which is not installed."}
    limit = _time_limit()
    try:
        outcome = sandbox.run(folder, argv, limit=limit, max_bytes=4 * MAX_OUTPUT_CHARS, hide=[app.app_data_dir])
    except OSError as err:
        return {"status": "error", "passed": 0, "failed": 0,
                "output": f"The tests could not be started ({type(err).__name__})."}
    output = ("…" if outcome.cut else "") + outcome.output.decode("utf-8", "replace")
    if not outcome.started:
        # No test ran: not a failed test, a run without a verdict.
        return {"status": "error", "passed": 0, "failed": 0,
                "output": _cap((output + "\n" if output.strip() else "") +
                               f"The tests could not be started: {argv[0]} cannot be run inside the sandbox.")}
    if outcome.timed_out:
        return {"status": "timeout", "passed": 0, "failed": 0,
                "output": _cap(output + f"\nThe tests did not finish within {limit:g} seconds.")}
    passed, failed = count_results(runner, output)
    if runner == "pytest" and outcome.returncode == 5:
        return {"status": "not_run", "passed": 0, "failed": 0, "output": _cap(output)}
    status = "passed" if outcome.returncode == 0 else "failed"
    if status == "failed" and failed == 0:
        failed = 1
    return {"status": status, "passed": passed, "failed": failed, "output": _cap(output)}


@route("POST", "/executor/test")
def executor_test(request):
    body = request.json_object()
    project_id = ai_calls.text_field(body, "project_id")
    requested = ai_calls.text_field(body, "test_command", required=False) or ""
    folder = ai_calls.project_dir(request.app, project_id)
    if folder is None:
        return {"status": "error", "passed": 0, "failed": 0, "output": "The project folder could not be found."}
    return run_tests(request.app, folder, requested)
