"""The installed tree (cmake --install into a temporary prefix) started as a user would start it: its own
interpreter and service, the byte-code seed, the refusal without a payload and the source-drift report."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import BUILD, ROOT, service_pid

PAYLOAD = BUILD / "payload" / "Resources"
PREPARE = ROOT / "murn-shell" / "scripts" / "prepare_daemon_payload"
PAGE_LOADED = "The main window's page has loaded"
SEED_MARK = b"\n# copied from the seed\n"

pytestmark = pytest.mark.skipif(not (PAYLOAD / "python" / "bin" / "python3").exists(),
                                reason=f"no service payload at {PAYLOAD} (build the tree first)")


def install(prefix):
    done = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return prefix / "bin" / "murn_shell"


def fresh_cache(data_home):
    shutil.rmtree(pathlib.Path(data_home) / "com.quorvane.murn" / "pycache", ignore_errors=True)


def test_install_lays_out_the_packaged_tree(tmp_path):
    prefix = tmp_path / "prefix"
    install(prefix)
    res = prefix / "Resources"
    for path in ["bin/murn_shell", "lib/murn_shell_gui.so", "Resources/daemon/src/main.py", "Resources/daemon/models.toml",
                 "Resources/daemon/name_chars.txt",
                 "Resources/python/bin/python3", "Resources/python/pyvenv.cfg",
                 "share/applications/com.quorvane.murn.desktop",
                 "share/icons/hicolor/scalable/apps/com.quorvane.murn.svg",
                 "share/icons/hicolor/48x48/apps/com.quorvane.murn.png",
                 "share/icons/hicolor/256x256/apps/com.quorvane.murn.png",
                 "share/metainfo/com.quorvane.murn.metainfo.xml"]:
        assert (prefix / path).exists(), path
    # The executable loads none of the GUI libraries itself: it starts the service before it loads them.
    linked = subprocess.run(["ldd", str(prefix / "bin" / "murn_shell")], capture_output=True, text=True, timeout=30)
    assert linked.returncode == 0 and "libc.so" in linked.stdout, linked.stderr
    assert not re.search(r"libgtk|libgdk|libwebkit|libjavascriptcore", linked.stdout), linked.stdout
    # The interpreter is the system's, in a venv of its own; nothing of the working tree comes along.
    assert os.path.realpath(res / "python" / "bin" / "python3") == os.path.realpath("/usr/bin/python3")
    shipped = [p.relative_to(prefix).as_posix() for p in res.rglob("*") if "pycache-seed" not in p.parts]
    assert not [p for p in shipped if re.search(r"__pycache__|\.pyc$|/tests?/|\.venv|/pip|activate", p)], shipped
    assert "command" not in (res / "python" / "pyvenv.cfg").read_text()
    assert {p.name for p in (res / "daemon").iterdir()} == {"src", "models.toml", "name_chars.txt"}

    entry = (prefix / "share/applications/com.quorvane.murn.desktop").read_text()
    assert f"Exec={prefix}/bin/murn_shell\n" in entry
    assert "Icon=com.quorvane.murn\n" in entry
    if shutil.which("desktop-file-validate"):
        checked = subprocess.run(["desktop-file-validate", str(prefix / "share/applications/com.quorvane.murn.desktop")],
                                 capture_output=True, text=True, timeout=30)
        assert checked.returncode == 0 and not checked.stdout.strip(), checked.stdout + checked.stderr
    if shutil.which("appstreamcli"):
        checked = subprocess.run(["appstreamcli", "validate", "--no-net",
                                  str(prefix / "share/metainfo/com.quorvane.murn.metainfo.xml")],
                                 capture_output=True, text=True, timeout=60)
        assert checked.returncode == 0, checked.stdout + checked.stderr


def test_installed_shell_runs_its_own_service_from_the_seeded_cache(launch, data_home, tmp_path):
    prefix = tmp_path / "prefix"
    binary = install(prefix)
    # Mark the seed's copy of the service's byte code: a file the service had compiled itself would
    # not carry the mark (the loader ignores bytes after the code object).
    seed = prefix / "Resources" / "pycache-seed"
    daemon_src = os.path.realpath(prefix / "Resources" / "daemon" / "src")
    marked = sorted(pathlib.Path(str(seed) + daemon_src).rglob("*.pyc"))
    assert len(marked) > 10, f"the seed holds no byte code of {daemon_src}"
    for pyc in marked:
        with open(pyc, "ab") as f:
            f.write(SEED_MARK)
    fresh_cache(data_home)

    shell = launch(binary)
    text = shell.log.wait_for(PAGE_LOADED, proc=shell.proc)
    resources = f"{prefix}/bin/../Resources"
    assert f"Daemon layout: bundled payload — {resources}/python/bin/python3" in text
    assert "NOTE: no bundled payload" not in text and "NOTE: no bundled payload" not in shell.stdout()
    assert "Daemon is ready" in text
    assert re.search(r"Daemon source hash: [0-9a-f]{64} \(no repo to compare against\)\.", text), text
    pid = service_pid(text)
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        argv = f.read().split(b"\0")
    assert argv[:4] == [f"{resources}/python/bin/python3".encode(), b"-S", b"-m", b"src.main"]
    assert os.path.realpath(f"/proc/{pid}/cwd") == os.path.realpath(prefix / "Resources" / "daemon")
    assert shell.stop() == 0

    cache = pathlib.Path(data_home) / "com.quorvane.murn" / "pycache"
    for pyc in marked:
        cached = cache / pyc.relative_to(seed)
        assert cached.exists(), cached
        assert cached.read_bytes().endswith(SEED_MARK), f"{cached} was compiled, not copied from the seed"


def test_installed_tree_without_its_interpreter_refuses_and_runs_no_other_python(launch, tmp_path):
    prefix = tmp_path / "prefix"
    binary = install(prefix)
    shutil.rmtree(prefix / "Resources" / "python")
    # Any Python found on PATH would leave a trace.
    trap = tmp_path / "trap"
    trap.mkdir()
    used = tmp_path / "other-python-used"
    for name in ["python3", "python", "python3.11", "python3.12"]:
        (trap / name).write_text(f"#!/bin/sh\ntouch '{used}'\nexit 1\n")
        (trap / name).chmod(0o755)

    shell = launch(binary, env={"PATH": f"{trap}:{os.environ['PATH']}"})
    assert shell.wait(timeout=20) == 101
    expected = (f'No bundled Python payload at "{prefix}/bin/../Resources/python/bin/python3". A packaged MURN must '
                "ship its own interpreter. Refusing to fall back to whatever Python is on this machine. The build "
                "is incomplete: run murn-shell/scripts/prepare_daemon_payload before cmake --install")
    assert expected in shell.stdout()
    assert "NOTE: no bundled payload" not in shell.stdout()
    assert "Daemon spawned" not in shell.log.text()
    assert not used.exists()


def test_drift_report_when_the_installed_service_differs_from_the_tree(launch, tmp_path):
    # A tree installed inside a build folder compares its service with the repository above it.
    checkout = tmp_path / "checkout"
    checkout.mkdir()
    (checkout / "murn-daemon").symlink_to(ROOT / "murn-daemon")
    prefix = checkout / "build" / "prefix"
    binary = install(prefix)

    shell = launch(binary)
    text = shell.log.wait_for(PAGE_LOADED, proc=shell.proc)
    assert re.search(r"Daemon source matches murn-daemon/ on disk \([0-9a-f]{64}\)\.", text), text
    assert shell.stop() == 0

    with open(prefix / "Resources" / "daemon" / "src" / "clock.py", "a") as f:
        f.write("\n# edited in the installed tree\n")
    shell = launch(binary)
    text = shell.log.wait_for(PAGE_LOADED, proc=shell.proc)
    rule = "[MURN Shell] ================================================"
    report = re.search(re.escape(rule) + r"\n(?:.*\n){7}" + re.escape(rule) + r"\n", text)
    assert report, text
    lines = report.group(0).splitlines()
    assert lines[1] == "[MURN Shell] ⚠  THE RUNNING DAEMON IS NOT THE SOURCE ON DISK"
    running = re.fullmatch(r"\[MURN Shell\]   running \(reported by the daemon\): ([0-9a-f]{64})", lines[3])
    on_disk = re.fullmatch(r"\[MURN Shell\]   on disk  \(murn-daemon/src\)      : ([0-9a-f]{64})", lines[4])
    assert running and on_disk and running.group(1) != on_disk.group(1)
    assert lines[5] == f'[MURN Shell]   daemon loaded from              : "{prefix}/bin/../Resources/daemon"'
    assert lines[7] == "[MURN Shell]   only refreshed by murn-shell/scripts/prepare_daemon_payload."
    assert shell.stop() == 0


def test_prepare_daemon_payload_is_idempotent(tmp_path):
    resources = tmp_path / "Resources"
    for _ in range(2):
        subprocess.run([str(PREPARE), str(resources)], check=True, capture_output=True, timeout=120)
        if _ == 0:
            before = {p: p.lstat().st_mtime_ns for p in resources.rglob("*")}
    after = {p: p.lstat().st_mtime_ns for p in resources.rglob("*")}
    assert after == before
    names = {p.relative_to(resources / "daemon").as_posix() for p in (resources / "daemon").rglob("*.py")}
    tree = {p.relative_to(ROOT / "murn-daemon").as_posix() for p in (ROOT / "murn-daemon" / "src").rglob("*.py")
            if "__pycache__" not in p.parts}
    assert names == tree

    # A changed source replaces the copy; a source gone from the tree is gone from the payload.
    (resources / "daemon" / "src" / "stray.py").write_text("")
    subprocess.run([str(PREPARE), str(resources)], check=True, capture_output=True, timeout=120)
    assert not (resources / "daemon" / "src" / "stray.py").exists()


def test_prepare_daemon_payload_writes_by_default_where_a_development_build_looks(tmp_path):
    build = tmp_path / "build"
    env = dict(os.environ, MURN_BUILD_DIR=str(build))
    subprocess.run([str(PREPARE)], check=True, capture_output=True, timeout=120, env=env)
    # A development build's resources folder is its executable's folder.
    assert (build / "murn-shell" / "python" / "bin" / "python3").is_file()
    assert (build / "murn-shell" / "daemon" / "src" / "main.py").is_file()
