"""Groq's speech-to-text API: POST {base}/audio/transcriptions as a multipart form."""

from __future__ import annotations

import secrets
from dataclasses import dataclass

from ..catalogue import ProviderEntry
from .base import ProviderError, Usage, check_key, count, fail_for_status, parse_json, post


@dataclass
class Transcript:
    text: str
    usage: Usage
    model: str


def _form(fields: list[tuple[str, str]], file_name: str, media_type: str, audio: bytes) -> tuple[str, bytes]:
    boundary = "murn-" + secrets.token_hex(16)
    out = bytearray()
    for name, value in fields:
        out += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n".encode()
        out += value.encode("utf-8") + b"\r\n"
    # The name goes into a quoted header parameter; quotes and line breaks cannot.
    safe = "".join(ch for ch in file_name if ch.isprintable() and ch not in '"\\') or "recording"
    out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{safe}\"\r\n"
            f"Content-Type: {media_type}\r\n\r\n").encode("utf-8")
    out += audio + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", bytes(out)


class Groq:
    provider_id = "groq"
    key_name = "groq"

    def __init__(self, entry: ProviderEntry, base_url: str):
        self.entry = entry
        self.base_url = base_url

    def transcribe(self, *, api_key: str, audio: bytes, file_name: str, media_type: str,
                   timeout: float) -> Transcript:
        key = check_key(api_key, self.entry)
        model = self.entry.transcription_model
        content_type, body = _form([("model", model), ("response_format", "verbose_json")],
                                   file_name, media_type, audio)
        headers = {"Authorization": "Bearer " + key, "Content-Type": content_type, "Accept": "application/json"}
        status, data = post(self.entry, self.base_url + "/audio/transcriptions", headers, body, timeout)
        if not 200 <= status < 300:
            raise fail_for_status(self.entry, status, data)
        answer = parse_json(self.entry, data)
        if not isinstance(answer, dict) or not isinstance(answer.get("text"), str):
            raise ProviderError("bad_response", self.entry.id, self.entry.name, line="no text in the answer")
        details = {}
        duration = answer.get("duration")
        if isinstance(duration, (int, float)) and not isinstance(duration, bool) and duration >= 0:
            details["audio_seconds"] = float(duration)
        usage_raw = answer.get("usage") if isinstance(answer.get("usage"), dict) else {}
        usage = Usage(input=count(usage_raw.get("prompt_tokens")),
                      output=count(usage_raw.get("completion_tokens")), details=details)
        return Transcript(text=answer["text"], usage=usage, model=model)
