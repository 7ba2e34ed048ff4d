"""Exchange rates for the dashboard: `rates.json` in the application-data folder.

{"date", "base": "EUR", "rates": {code: units per euro, ...}, "fetched_at"}, with
"USD" always among the codes. The file is replaced only by a complete, checked
fetch, so without a network the last good file stays. The source is the euro
reference rates feed at MURN_RATES_URL (an empty value turns fetching off).
"""

import os
import threading
from datetime import datetime, timedelta

from .clock import now_iso, parse_iso
from .log import log
from .storage import read_json, write_json_atomic

RATES = "rates.json"
DEFAULT_URL = "https://www.ecb.europa.eu/stats/eurofxref/eurofxref-daily.xml"
MAX_BYTES = 1 << 20
FRESH_FOR = timedelta(hours=12)
TIMEOUT_SECONDS = 15


def parse_reference_rates(data: bytes) -> dict:
    """The date and rates of a euro reference-rate document (<Cube time=…><Cube currency=… rate=…/>).
    Raises ValueError when it holds no date, no USD rate or a rate that is not a positive number."""
    # The parser and the URL opener load on first use, after start-up.
    import xml.etree.ElementTree as ElementTree

    try:
        root = ElementTree.fromstring(data)
    except ElementTree.ParseError as err:
        raise ValueError(f"not XML ({err})") from None
    date, rates = None, {}
    for element in root.iter():
        if not element.tag.endswith("Cube"):
            continue
        if "time" in element.attrib:
            date = element.attrib["time"]
        code, rate = element.attrib.get("currency"), element.attrib.get("rate")
        if code is None or rate is None:
            continue
        value = float(rate)
        if not value > 0 or len(code) != 3 or not code.isascii() or not code.isupper():
            raise ValueError(f"unusable rate for {code!r}")
        rates[code] = value
    if not date or "USD" not in rates:
        raise ValueError("no date or no USD rate")
    return {"date": date, "base": "EUR", "rates": dict(sorted(rates.items())), "fetched_at": now_iso()}


def _is_fresh(app) -> bool:
    try:
        fetched = parse_iso(read_json(app.app_data_dir / RATES).get("fetched_at", ""))
    except (OSError, ValueError, AttributeError):
        return False
    return fetched is not None and datetime.now(fetched.tzinfo) - fetched < FRESH_FOR


def refresh_rates(app, url: str) -> bool:
    """Fetch, check and store the rates; True when rates.json was replaced. Never raises."""
    import urllib.request

    try:
        with urllib.request.urlopen(url, timeout=TIMEOUT_SECONDS) as response:
            data = response.read(MAX_BYTES + 1)
        if len(data) > MAX_BYTES:
            raise ValueError("the answer is too large")
        rates = parse_reference_rates(data)
        write_json_atomic(app.app_data_dir / RATES, rates)
    except Exception as err:  # noqa: BLE001 - any failure keeps the last good file
        log(f"Exchange rates not refreshed ({type(err).__name__}); keeping the last ones.")
        return False
    log(f"Exchange rates of {rates['date']} stored.")
    return True


def start_refresh(app) -> threading.Thread | None:
    """Refresh in the background when the stored rates are older than FRESH_FOR."""
    url = os.environ.get("MURN_RATES_URL", DEFAULT_URL)
    if not url or _is_fresh(app):
        return None
    thread = threading.Thread(target=refresh_rates, args=(app, url), name="rates", daemon=True)
    thread.start()
    return thread
