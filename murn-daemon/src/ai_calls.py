"""What the AI endpoints share: choosing the client, calling it, and booking the usage.

`CallRefused` carries the founder's sentence for a call that cannot be made or
failed, with the error kind and the provider's HTTP status. Every completed
provider call is booked in the ledger, also when its answer is then unusable,
because the tokens were spent. Nothing here logs a key, a prompt or an answer.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

from . import catalogue, decisions, failures, ledger, prompts
from .catalogue import Catalogue, ModelEntry
from .log import log
from .projects import project_folder
from .providers import ChatProvider, Completion, ProviderError, Usage, chat_provider
from .server import HttpError
from .storage import loads_strict, open_folder

# How long the service waits for a provider, below the shell's own limit for the call.
TIMEOUTS = {"chat": 600.0, "plan": 1200.0, "build": 2400.0, "transcribe": 80.0}
TIMEOUT_ENV = "MURN_PROVIDER_TIMEOUT_S"

LEDGER_KIND = {"chat": "chat", "plan": "plan", "build": "build", "transcribe": "transcription"}


@dataclass
class CallRefused(Exception):
    sentence: str
    kind: str
    status: int | None = None


def timeout_for(purpose: str) -> float:
    override = os.environ.get(TIMEOUT_ENV, "").strip()
    if override:
        try:
            value = float(override)
            if value > 0:
                return min(value, TIMEOUTS[purpose])
        except ValueError:
            pass
    return TIMEOUTS[purpose]


def load_catalogue(app) -> Catalogue:
    try:
        return catalogue.for_path(app.models_toml)
    except catalogue.CatalogueError as err:
        log(f"The model catalogue cannot be used: {err}")
        raise CallRefused("Something unexpected went wrong. Please try again.", "catalogue") from None


def chat_client(app, provider_id: str, model_id: str) -> tuple[ChatProvider, ModelEntry, Catalogue]:
    """The client and catalogue entry for a chat model. Raises CallRefused."""
    cat = load_catalogue(app)
    try:
        client = chat_provider(cat, provider_id)
    except ProviderError as err:
        raise CallRefused(failures.sentence(err, "chat"), err.kind) from None
    model = cat.model(provider_id, model_id)
    if model is None:
        raise CallRefused(failures.unknown_model(model_id, client.entry.name), "unknown_model")
    return client, model, cat


def refusal(err: ProviderError, purpose: str, cat: Catalogue | None = None) -> CallRefused:
    credits = ""
    if cat is not None and cat.provider(err.provider_id) is not None:
        credits = cat.provider(err.provider_id).credits_url
    log(f"{purpose} call to {err}")
    return CallRefused(failures.sentence(err, purpose, credits), err.kind, err.status)


def book(app, purpose: str, provider_id: str, model_id: str, usage: Usage,
         project_id: str | None, thread_id: str | None) -> None:
    details = usage.details
    try:
        ledger.append_usage(
            app, provider=provider_id, model=model_id, kind=LEDGER_KIND[purpose],
            input_tokens=usage.input, output_tokens=usage.output,
            project_id=project_id, thread_id=thread_id,
            cost_usd=details.get("provider_cost_usd"),
            cache_hit_tokens=details.get("cache_hit_tokens"),
            cache_miss_tokens=details.get("cache_miss_tokens"),
            thinking_tokens=details.get("thinking_tokens"),
            audio_seconds=details.get("audio_seconds"),
        )
    except (OSError, ValueError) as err:
        # The call has happened; a ledger that cannot be written must not undo it.
        log(f"The usage of a {purpose} call could not be booked ({type(err).__name__}).")


def complete(app, purpose: str, client: ChatProvider, model: ModelEntry, cat: Catalogue, *,
             api_key, system: str, messages: list[dict], max_tokens: int, want_json: bool = False,
             project_id: str | None = None, thread_id: str | None = None) -> Completion:
    """One provider call with its usage booked. Raises CallRefused."""
    try:
        result = client.complete(api_key=api_key, model=model, system=system, messages=messages,
                                 max_tokens=min(max_tokens, model.max_output_tokens),
                                 timeout=timeout_for(purpose), want_json=want_json)
    except ProviderError as err:
        raise refusal(err, purpose, cat) from None
    book(app, purpose, client.entry.id, model.id, result.usage, project_id, thread_id)
    return result


def project_dir(app, project_id) -> Path | None:
    """The registered, existing folder of a project, or None."""
    if not isinstance(project_id, str) or not project_id:
        return None
    try:
        folder = project_folder(app, project_id)
    except HttpError:
        return None
    return folder if folder.is_absolute() and folder.is_dir() else None


def decisions_for(folder: Path | None) -> list[dict]:
    """The project's decisions worth telling a model; unreadable files are passed over."""
    if folder is None:
        return []
    records = []
    try:
        target = open_folder(folder, *decisions.RELATIVE_FOLDER.split("/"))
    except OSError:
        return []
    with target:
        for name in target.names():
            if name.startswith(".") or not name.endswith(".json"):
                continue
            try:
                records.append(loads_strict(target.read_bytes(name, 1 << 20).decode("utf-8")))
            except (OSError, UnicodeDecodeError, ValueError):
                continue
    return prompts.decisions_in_force(records)


def text_field(body: dict, key: str, *, required: bool = True) -> str | None:
    value = body.get(key)
    if value is None and not required:
        return None
    if not isinstance(value, str):
        raise HttpError(400, f"`{key}` must be a text")
    return value


def history_field(body: dict) -> list[dict]:
    value = body.get("history", [])
    if not isinstance(value, list):
        raise HttpError(400, "`history` must be a list")
    out = []
    for item in value:
        if not isinstance(item, dict) or not isinstance(item.get("role"), str) \
                or not isinstance(item.get("content"), str):
            raise HttpError(400, "every `history` entry needs a text `role` and `content`")
        out.append({"role": item["role"], "content": item["content"]})
    return out
