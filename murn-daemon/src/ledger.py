"""The cost ledger `usage-ledger.jsonl` in the application-data folder.

One JSON object per line per AI call, appended and never rewritten; the
dashboard reads every line. Keys: time, provider, model, kind, project_id,
thread_id, input_tokens, output_tokens, cost_usd, cost_source,
cache_hit_tokens, cache_miss_tokens, thinking_tokens.

kind is the call: "chat", "plan", "build" or "transcription".
cost_source says where cost_usd comes from: "provider" (the provider's answer
stated it), "price_table" (PRICES below) or "unpriced" (cost_usd is null).
"""

import errno
import fcntl
import json
import math
import os
import threading
from dataclasses import dataclass

from .clock import now_iso

LEDGER = "usage-ledger.jsonl"
KINDS = ("chat", "plan", "build", "transcription")


@dataclass(frozen=True)
class Price:
    """US dollars per million tokens. cached_input applies to input tokens served from the
    provider's prompt cache (when None, they cost as much as other input)."""

    input: float
    output: float
    cached_input: float | None = None


PRICES: dict[tuple[str, str], Price] = {
    ("anthropic", "claude-opus-4-8"): Price(15.00, 75.00, 1.50),
    ("anthropic", "claude-opus-4-7"): Price(15.00, 75.00, 1.50),
    ("anthropic", "claude-sonnet-4-6"): Price(3.00, 15.00, 0.30),
    ("anthropic", "claude-haiku-4-5"): Price(1.00, 5.00, 0.10),
    ("deepseek", "deepseek-v4-pro"): Price(0.55, 2.19, 0.14),
    ("deepseek", "deepseek-flash"): Price(0.27, 1.10, 0.07),
    ("openai", "gpt-5.5"): Price(1.25, 10.00, 0.125),
    ("openai", "gpt-5.5-2026-04-23"): Price(1.25, 10.00, 0.125),
    ("google", "gemini-3.1-pro"): Price(1.25, 10.00, 0.31),
    ("google", "gemini-3.5-flash"): Price(0.30, 2.50, 0.075),
    ("openrouter", "~z-ai/glm-flash-latest"): Price(0.10, 0.40),
}

# US dollars per hour of audio, for transcription.
AUDIO_PRICES: dict[tuple[str, str], float] = {
    ("groq", "whisper-large-v3-turbo"): 0.04,
}

_lock = threading.Lock()


def token_cost(provider: str, model: str, input_tokens: int, output_tokens: int,
               cache_hit_tokens: int | None = None) -> float | None:
    """The price of one call from PRICES, or None when the model has no price.
    input_tokens counts every input token, cache hits included; output_tokens every
    billed output token, thinking included."""
    price = PRICES.get((provider, model))
    if price is None:
        return None
    cached = min(max(cache_hit_tokens or 0, 0), input_tokens)
    cached_rate = price.cached_input if price.cached_input is not None else price.input
    cost = ((input_tokens - cached) * price.input + cached * cached_rate
            + output_tokens * price.output) / 1_000_000
    return round(cost, 8)


def audio_cost(provider: str, model: str, seconds: float) -> float | None:
    rate = AUDIO_PRICES.get((provider, model))
    return None if rate is None else round(rate * max(seconds, 0.0) / 3600, 8)


def _count(value, name: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"{name} must be a non-negative whole number")
    return value


def _whole_lines_end(fd: int) -> int:
    """The ledger's length without a torn last line (one an interrupted write left), which is
    cut off here."""
    size = os.fstat(fd).st_size
    end = size
    while end > 0:
        start = max(0, end - 65536)
        chunk = os.pread(fd, end - start, start)
        cut = chunk.rfind(b"\n")
        if cut >= 0:
            end = start + cut + 1
            break
        end = start
    if end != size:
        os.ftruncate(fd, end)
    return end


def append_usage(app, *, provider: str, model: str, kind: str, input_tokens: int = 0,
                 output_tokens: int = 0, project_id: str | None = None, thread_id: str | None = None,
                 cost_usd: float | None = None, cache_hit_tokens: int | None = None,
                 cache_miss_tokens: int | None = None, thinking_tokens: int | None = None,
                 audio_seconds: float | None = None) -> dict:
    """Append one line for one call and return it. A cost_usd given here is the provider's
    own figure; without one the call is priced from PRICES, or from AUDIO_PRICES when
    audio_seconds is given (a transcription). Raises ValueError for a
    negative or fractional count or a cost that is not finite, and OSError when the
    ledger cannot be written (the call itself has still happened)."""
    input_tokens = _count(input_tokens, "input_tokens")
    output_tokens = _count(output_tokens, "output_tokens")
    if cost_usd is not None:
        if isinstance(cost_usd, bool) or not isinstance(cost_usd, (int, float)) or not math.isfinite(cost_usd):
            raise ValueError("cost_usd must be a finite number")
        source = "provider"
    else:
        if audio_seconds is not None:
            cost_usd = audio_cost(provider, model, audio_seconds)
        else:
            cost_usd = token_cost(provider, model, input_tokens, output_tokens, cache_hit_tokens)
        source = "unpriced" if cost_usd is None else "price_table"
    line = {
        "time": now_iso(),
        "provider": provider,
        "model": model,
        "kind": kind,
        "project_id": project_id,
        "thread_id": thread_id,
        "input_tokens": input_tokens,
        "output_tokens": output_tokens,
        "cost_usd": cost_usd,
        "cost_source": source,
        "cache_hit_tokens": _count(cache_hit_tokens, "cache_hit_tokens"),
        "cache_miss_tokens": _count(cache_miss_tokens, "cache_miss_tokens"),
        "thinking_tokens": _count(thinking_tokens, "thinking_tokens"),
    }
    data = (json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")
    with _lock:
        fd = os.open(app.app_data_dir / LEDGER, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            # Another copy of the service may share the folder; whole lines only.
            fcntl.flock(fd, fcntl.LOCK_EX)
            end = _whole_lines_end(fd)
            try:
                # One write of the whole line: a short write (a full disk) is taken back out,
                # so the next record never continues a torn one.
                if os.write(fd, data) != len(data):
                    raise OSError(errno.ENOSPC, "the ledger line was written only in part")
            except OSError:
                os.ftruncate(fd, end)
                raise
        finally:
            os.close(fd)
    return line
