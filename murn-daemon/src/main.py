"""Entry point: `python -S -m src.main` in the service folder (standard library only).

Reads its settings from the environment (MURN_DAEMON_TOKEN, MURN_APP_DATA_DIR,
MURN_MODELS_TOML, MURN_PARENT_WATCHDOG), listens on a free loopback port,
announces it in runtime.json, and serves until SIGTERM/SIGINT/SIGHUP or, under
the watchdog, until its standard input reaches end of file (the shell is gone).
Exit status: 0 after a stop, 2 when the settings are unusable, 1 when it could
not start listening or its route modules could not be loaded.
"""

import importlib
import os
import signal
import sys
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

from .log import log
from .server import ROUTES_LOADED, App, HttpError, Server, setting_seconds
from .storage import ensure_dir, open_folder, write_json_atomic
from . import health, projects, rates

# Modules imported only on first use; compiled ahead with the rest of the service. The host-name
# codec is loaded by the first address lookup: compiled at run time, its byte code would take the
# source's mode rather than the cache's owner-only one.
DEFERRED_IMPORTS = ("urllib.request", "xml.etree.ElementTree", "encodings.idna")

# How long the route modules may take to load before the start counts as failed; the setting
# MURN_ROUTE_LOAD_LIMIT_S may only lower it.
ROUTE_LOAD_LIMIT = 20.0
ROUTE_LOAD_LIMIT_SETTING = "MURN_ROUTE_LOAD_LIMIT_S"

# Every module that registers routes. A new area adds its module here.
ROUTE_MODULES = ("src.health", "src.projects", "src.sessions", "src.decisions",
                 "src.chat", "src.architect", "src.executor", "src.transcribe")


def _load_routes(limit: float) -> str:
    """Import every route module, for at most `limit` seconds. Returns why that failed, or ""."""
    outcome: list[str] = []
    current = [""]

    def load() -> None:
        try:
            for name in ROUTE_MODULES:
                current[0] = name
                importlib.import_module(name)
        except BaseException as err:  # noqa: BLE001 - any failure to load means no start
            # The type and the module only: an import error's text can quote a path.
            outcome.append(f"{current[0]} did not load ({type(err).__name__})")
        else:
            outcome.append("")

    loader = threading.Thread(target=load, name="routes", daemon=True)
    loader.start()
    loader.join(limit)
    if loader.is_alive():
        return f"{current[0]} did not load within {limit:g} s"
    return outcome[0] if outcome else "the route modules did not load"


def _process_started_at() -> str:
    """RFC 3339 local time of this process's start, from /proc when it can be read."""
    started = time.time()
    try:
        stat = Path("/proc/self/stat").read_text()
        ticks = int(stat[stat.rfind(")") + 2:].split()[19])
        with open("/proc/stat") as handle:
            boot = next(int(line.split()[1]) for line in handle if line.startswith("btime "))
        started = boot + ticks / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError, StopIteration):
        pass
    return datetime.fromtimestamp(started, timezone.utc).astimezone().isoformat(timespec="seconds")


def _watch_stdin(stop: threading.Event) -> None:
    # The shell never writes this pipe; end of file means its write end closed.
    # A raw read: a buffered reader's lock would still be held by this thread at exit.
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    log("Standard input closed; stopping.")
    stop.set()


def _sweep_temporaries(app: App, started: float) -> None:
    """Remove the temporary files an earlier run left behind when it was cut off mid-write."""
    removed = 0
    try:
        with open_folder(app.app_data_dir) as folder:
            removed += folder.remove_stale_temporaries(started, depth=0)
        registered = projects.load_projects(app)
    except (OSError, HttpError):
        registered = []
    for item in registered:
        try:
            with open_folder(Path(item["path"]), ".murn") as folder:
                removed += folder.remove_stale_temporaries(started)
        except OSError:
            continue
    if removed:
        log(f"Removed {removed} temporary file(s) left by an interrupted write.")


def _settings() -> App | None:
    token = os.environ.get("MURN_DAEMON_TOKEN", "")
    if not token:
        log("MURN_DAEMON_TOKEN is not set; refusing to serve without a token.")
        return None
    data = os.environ.get("MURN_APP_DATA_DIR", "")
    if not data.startswith("/"):
        log("MURN_APP_DATA_DIR is not set to an absolute folder.")
        return None
    app_data = Path(data)
    try:
        ensure_dir(app_data)
    except OSError as err:
        log(f"Could not create the application-data folder ({type(err).__name__}).")
        return None
    models = os.environ.get("MURN_MODELS_TOML") or None
    try:
        source_hash = health.daemon_source_hash()
    except OSError as err:
        log(f"Could not hash my own source ({type(err).__name__}).")
        source_hash = ""
    return App(token=token, app_data_dir=app_data, models_toml=Path(models) if models else None,
               source_hash=source_hash)


def main() -> int:
    started = time.time()
    app = _settings()
    if app is None:
        return 2
    log(f"Starting (pid {os.getpid()}, token of {len(app.token)} characters).")

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, lambda *_: stop.set())
    if os.environ.get("MURN_PARENT_WATCHDOG") == "1":
        threading.Thread(target=_watch_stdin, args=(stop,), name="watchdog", daemon=True).start()

    try:
        server = Server(app)
    except OSError as err:
        log(f"Could not listen on 127.0.0.1 ({type(err).__name__}).")
        return 1
    runtime = {
        "schema_version": 1,
        "port": app.port,
        "pid": os.getpid(),
        "started_at": _process_started_at(),
    }
    try:
        write_json_atomic(app.app_data_dir / "runtime.json", runtime)
    except OSError as err:
        log(f"Could not write runtime.json ({type(err).__name__}).")
        server.server_close()
        return 1
    # The port is announced and served as soon as it is bound, while the routes' modules (and the
    # provider, network and parsing modules they pull in) load here. Requests that come meanwhile,
    # /health too, wait until they are loaded; when they cannot be, every request is answered 503
    # until the shell stops the service.
    limit = setting_seconds(ROUTE_LOAD_LIMIT_SETTING, ROUTE_LOAD_LIMIT)
    ROUTES_LOADED.start(limit)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                     name="http", daemon=True).start()
    failure = _load_routes(limit)
    if failure:
        log(f"Could not start: {failure}. Answering 503 until stopped.")
        ROUTES_LOADED.fail(failure)
    else:
        ROUTES_LOADED.finish()
        log(f"Listening on 127.0.0.1:{app.port}; source {app.source_hash}.")
        rates.start_refresh(app)
        threading.Thread(target=_sweep_temporaries, args=(app, started), name="sweep", daemon=True).start()

    while not stop.wait(0.5):
        pass
    server.shutdown()
    server.server_close()
    log("Stopped.")
    return 1 if failure else 0


if __name__ == "__main__":
    status = main()
    sys.stdout.flush()
    sys.stderr.flush()
    # Requests still running on daemon threads are abandoned here, mid-call; every
    # file they write is written atomically, so nothing is left half-written.
    os._exit(status)
