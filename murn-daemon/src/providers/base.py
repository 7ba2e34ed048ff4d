"""What every provider client shares: its errors, its result, and one HTTP exchange.

A provider call either returns a `Completion` (the text, the usage, the model that
answered, the finish reason) or raises `ProviderError`, whose `kind` says what went
wrong and whose `status` is the provider's HTTP status when there was one. The
provider's own error text is kept out of `ProviderError` on purpose: some providers
quote part of the key they refused, and nothing here may echo a key.
"""

from __future__ import annotations

import json
import socket
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import urlsplit

from ..catalogue import ModelEntry, ProviderEntry

# Answers larger than this are not read: no provider answers a chat with this much.
MAX_ANSWER_BYTES = 64 * 1024 * 1024
READ_CHUNK = 64 * 1024

KINDS = (
    "missing_key",      # no key was given
    "unknown_provider",  # the provider id is not in the catalogue
    "unknown_model",    # the catalogue or the provider does not know the model
    "auth",             # the provider refused the key
    "credits",          # the account has no credits left
    "rate_limited",     # the provider is limiting requests
    "rejected",         # the provider refused this request
    "provider_error",   # the provider failed (5xx and anything unexpected)
    "timeout",          # no answer within the time limit
    "network",          # the provider could not be reached
    "bad_response",     # the answer is not the provider's answer format
    "empty",            # the answer holds no text
)


class ProviderError(Exception):
    """One failed provider call. `str()` is a technical line without any provider text."""

    def __init__(self, kind: str, provider_id: str, provider_name: str, *,
                 status: int | None = None, line: str = ""):
        self.kind = kind
        self.provider_id = provider_id
        self.provider_name = provider_name
        self.status = status
        text = line or kind
        if status is not None:
            text = f"{text} (HTTP {status})"
        super().__init__(f"{provider_id}: {text}")


class MissingKey(ProviderError):
    """The call was given no key. Its message says where the founder adds one."""

    def __init__(self, provider_id: str, provider_name: str):
        super().__init__("missing_key", provider_id, provider_name)
        self.message = f"No API key stored for {provider_id}. Add one in Settings → API Keys."

    def __str__(self) -> str:
        return self.message


@dataclass
class Usage:
    input: int = 0
    output: int = 0
    # Optional counts the ledger keeps: cache_hit_tokens, cache_miss_tokens,
    # thinking_tokens, and provider_cost_usd when the provider prices the call itself.
    details: dict[str, Any] = field(default_factory=dict)


@dataclass
class Completion:
    text: str
    usage: Usage
    model: str
    finish_reason: str | None = None
    # The provider stopped because the answer reached its length limit.
    truncated: bool = False


def count(value: Any) -> int:
    """A token count from a provider answer; anything that is not a whole number >= 0 counts as 0."""
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        return 0
    return value


def check_key(api_key: Any, entry: ProviderEntry) -> str:
    if not isinstance(api_key, str) or not api_key.strip():
        raise MissingKey(entry.id, entry.name)
    key = api_key.strip()
    # A key goes into a header: anything outside visible ASCII could split or bend it.
    if any(not ("!" <= ch <= "~") for ch in key):
        raise ProviderError("auth", entry.id, entry.name, line="the key holds characters no key has")
    return key


def classify_status(status: int, hint: str = "") -> str:
    hint = hint.lower()
    if status in (401, 403) or "api_key_invalid" in hint or "invalid_api_key" in hint:
        return "auth"
    if status == 402 or "insufficient_quota" in hint or "credit" in hint:
        return "credits"
    if status == 404 or "model_not_found" in hint:
        return "unknown_model"
    if status == 429:
        return "rate_limited"
    if status in (400, 409, 413, 422):
        return "rejected"
    return "provider_error"


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    """A redirect is answered as the provider's failure: following it would hand the
    founder's key to whatever address it names."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def _opener(url: str) -> urllib.request.OpenerDirector:
    host = urlsplit(url).hostname or ""
    if host in ("127.0.0.1", "localhost", "::1"):
        # A proxy setting in the environment must not catch loopback stand-ins.
        return urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirects)
    return urllib.request.build_opener(_NoRedirects)


def post(entry: ProviderEntry, url: str, headers: dict[str, str], body: bytes,
         timeout: float) -> tuple[int, bytes]:
    """One POST; returns the status and the body. Raises ProviderError for timeouts and
    unreachable hosts. Statuses outside 2xx are returned, not raised."""
    request = urllib.request.Request(url, data=body, method="POST", headers=headers)
    deadline = time.monotonic() + timeout
    try:
        with _opener(url).open(request, timeout=timeout) as response:
            return response.status, _read_capped(entry, response, deadline)
    except urllib.error.HTTPError as err:
        try:
            data = _read_capped(entry, err, deadline)
        except ProviderError:
            data = b""
        return err.code, data
    except (TimeoutError, socket.timeout):
        raise ProviderError("timeout", entry.id, entry.name) from None
    except urllib.error.URLError as err:
        if isinstance(err.reason, (TimeoutError, socket.timeout)):
            raise ProviderError("timeout", entry.id, entry.name) from None
        raise ProviderError("network", entry.id, entry.name,
                            line=f"unreachable ({type(err.reason).__name__})") from None
    except (OSError, ValueError) as err:
        # ValueError: http.client refuses a header or URL it cannot send.
        raise ProviderError("network", entry.id, entry.name,
                            line=f"request failed ({type(err).__name__})") from None


def _socket_of(response):
    # The socket under an http.client answer, to bound each read by the time left.
    raw = getattr(getattr(response, "fp", None), "raw", None)
    return getattr(raw, "_sock", None)


def _read_capped(entry: ProviderEntry, response, deadline: float) -> bytes:
    """The whole answer body, within the call's total time and the size cap."""
    chunks = []
    size = 0
    sock = _socket_of(response)
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ProviderError("timeout", entry.id, entry.name)
            if sock is not None:
                try:
                    sock.settimeout(left)
                except OSError:
                    # http.client closes the socket once the whole body has arrived.
                    sock = None
            chunk = response.read(READ_CHUNK)
            if not chunk:
                break
            size += len(chunk)
            if size > MAX_ANSWER_BYTES:
                raise ProviderError("bad_response", entry.id, entry.name, line="answer too large")
            chunks.append(chunk)
    except (TimeoutError, socket.timeout):
        raise ProviderError("timeout", entry.id, entry.name) from None
    except OSError as err:
        raise ProviderError("network", entry.id, entry.name,
                            line=f"answer broke off ({type(err).__name__})") from None
    return b"".join(chunks)


def parse_json(entry: ProviderEntry, data: bytes) -> Any:
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None


def fail_for_status(entry: ProviderEntry, status: int, data: bytes) -> ProviderError:
    """The error for a non-2xx answer, classified by status and the provider's error code."""
    hint = ""
    parsed = parse_json(entry, data)
    if isinstance(parsed, dict):
        error = parsed.get("error")
        if isinstance(error, dict):
            parts = [error.get("code"), error.get("type"), error.get("status")]
            for detail in error.get("details") or []:
                if isinstance(detail, dict):
                    parts.append(detail.get("reason"))
            hint = " ".join(str(p) for p in parts if isinstance(p, (str, int)))
    return ProviderError(classify_status(status, hint), entry.id, entry.name, status=status)


def json_body(value: Any) -> bytes:
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


def alternating(messages: list[dict[str, str]], assistant: str = "assistant") -> list[dict[str, str]]:
    """Turns for APIs that need user and assistant to alternate, starting with the user.

    Roles other than "assistant" count as the user's; neighbouring turns of one role
    are joined with a blank line; an opening assistant turn gets a user turn before it.
    """
    out: list[dict[str, str]] = []
    for message in messages:
        role = assistant if message.get("role") == "assistant" else "user"
        content = message.get("content") or ""
        if out and out[-1]["role"] == role:
            out[-1]["content"] += "\n\n" + content
        else:
            out.append({"role": role, "content": content})
    if not out or out[0]["role"] != "user":
        out.insert(0, {"role": "user", "content": "(The conversation so far follows.)"})
    return out


class ChatProvider:
    """One chat provider. Subclasses set `provider_id` and `key_name` and implement `complete`."""

    provider_id = ""
    # The keyring account the shell reads this provider's key from.
    key_name = ""

    def __init__(self, entry: ProviderEntry, base_url: str):
        self.entry = entry
        self.base_url = base_url

    def complete(self, *, api_key: str, model: ModelEntry, system: str,
                 messages: list[dict[str, str]], max_tokens: int, timeout: float,
                 want_json: bool = False) -> Completion:
        raise NotImplementedError

    def _error(self, kind: str, **kw) -> ProviderError:
        return ProviderError(kind, self.entry.id, self.entry.name, **kw)
