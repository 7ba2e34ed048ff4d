"""POST /transcribe: a recording, as a multipart form, turned into text through Groq.

Form parts: `file` (the audio, with its file name and media type) and `api_key`.
Answer 200 {"text": ...}; a failure is {"detail": sentence} with 400 for a form
that cannot be used and 502 or 504 for a failed provider call.
"""

from __future__ import annotations

import email.parser
import email.policy

from . import ai_calls, failures
from .ai_calls import CallRefused
from .providers import MissingKey, ProviderError, transcriber
from .server import HttpError, route

MAX_AUDIO_BYTES = 50 * 1024 * 1024
BAD_FORM = "I couldn't turn your recording into text. Try recording again."


def read_form(content_type: str, body: bytes) -> dict:
    """The form's parts by name: text for plain parts, (file name, media type, bytes) for files."""
    if not content_type.lower().startswith("multipart/form-data") or "boundary=" not in content_type:
        raise HttpError(400, BAD_FORM)
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1", "replace") + b"\r\n\r\n" + body)
    if not message.is_multipart():
        raise HttpError(400, BAD_FORM)
    parts: dict = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if not isinstance(name, str) or name in parts:
            raise HttpError(400, BAD_FORM)
        payload = part.get_payload(decode=True) or b""
        filename = part.get_filename()
        if filename is not None:
            parts[name] = (filename, part.get_content_type(), payload)
        else:
            parts[name] = payload.decode("utf-8", "replace")
    return parts


@route("POST", "/transcribe", max_body=MAX_AUDIO_BYTES + 1024 * 1024)
def transcribe(request):
    parts = read_form(request.headers.get("Content-Type", ""), request.body)
    audio = parts.get("file")
    if not isinstance(audio, tuple):
        raise HttpError(400, BAD_FORM)
    file_name, media_type, data = audio
    api_key = parts.get("api_key") if isinstance(parts.get("api_key"), str) else ""
    try:
        cat = ai_calls.load_catalogue(request.app)
        client = transcriber(cat)
    except CallRefused as refused:
        raise HttpError(500, refused.sentence) from None
    except ProviderError as err:
        raise HttpError(500, failures.sentence(err, "transcribe")) from None
    if not media_type.startswith("audio/"):
        media_type = "audio/webm"
    try:
        result = client.transcribe(api_key=api_key, audio=data, file_name=file_name or "recording.webm",
                                   media_type=media_type, timeout=ai_calls.timeout_for("transcribe"))
    except MissingKey as err:
        raise HttpError(400, err.message) from None
    except ProviderError as err:
        refused = ai_calls.refusal(err, "transcribe", cat)
        raise HttpError(504 if err.kind == "timeout" else 502, refused.sentence) from None
    ai_calls.book(request.app, "transcribe", client.entry.id, result.model, result.usage, None, None)
    return {"text": result.text}
