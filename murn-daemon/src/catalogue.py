"""The model catalogue (models.toml): providers, their API addresses, and the models offered.

`load(path)` reads and checks one catalogue file and raises `CatalogueError` with
one line when it is unusable. `for_path(path)` keeps the last good reading of a
file and reads it again only when its modification time changes. A provider's
base address can be replaced by the environment variable MURN_<ID>_BASE_URL
(`base_url_env`), read at every call so a test can point a provider elsewhere.
"""

from __future__ import annotations

import os
import threading
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Mapping

DEFAULT_PATH = Path(__file__).resolve().parent.parent / "models.toml"

WIRES = ("openai", "anthropic", "google", "groq")
TIERS = ("High", "Medium", "Fast")


class CatalogueError(Exception):
    """The catalogue file is missing or does not hold a usable catalogue."""


@dataclass(frozen=True)
class ProviderEntry:
    id: str
    name: str
    wire: str
    base_url: str
    json_mode: bool = False
    max_tokens_field: str = "max_tokens"
    credits_url: str = ""
    transcription_model: str = ""

    @property
    def base_url_env(self) -> str:
        return f"MURN_{self.id.upper()}_BASE_URL"


@dataclass(frozen=True)
class ModelEntry:
    provider: str
    id: str
    label: str
    tier: str
    max_output_tokens: int
    context_window: int | None = None


@dataclass(frozen=True)
class Catalogue:
    providers: dict[str, ProviderEntry]
    models: tuple[ModelEntry, ...] = field(default=())

    def provider(self, provider_id: str) -> ProviderEntry | None:
        return self.providers.get(provider_id)

    def model(self, provider_id: str, model_id: str) -> ModelEntry | None:
        for entry in self.models:
            if entry.provider == provider_id and entry.id == model_id:
                return entry
        return None

    def base_url(self, provider_id: str, environ: Mapping[str, str] | None = None) -> str:
        """The provider's base address without a trailing "/": the override when set, else the file's."""
        entry = self.providers[provider_id]
        env = os.environ if environ is None else environ
        override = env.get(entry.base_url_env, "").strip()
        if override and override.startswith(("http://", "https://")):
            return override.rstrip("/")
        return entry.base_url.rstrip("/")


def _text(table: dict, key: str, where: str, *, default: str | None = None) -> str:
    value = table.get(key, default)
    if not isinstance(value, str) or (default is None and not value.strip()):
        raise CatalogueError(f"{where}: `{key}` must be a non-empty text")
    return value


def _flag(table: dict, key: str, where: str) -> bool:
    value = table.get(key, False)
    if not isinstance(value, bool):
        raise CatalogueError(f"{where}: `{key}` must be true or false")
    return value


def _positive(table: dict, key: str, where: str, *, required: bool) -> int | None:
    value = table.get(key)
    if value is None and not required:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        raise CatalogueError(f"{where}: `{key}` must be a positive whole number")
    return value


def parse(data: dict) -> Catalogue:
    """Check a parsed catalogue table; raises CatalogueError naming the first fault."""
    raw_providers = data.get("providers")
    if not isinstance(raw_providers, dict) or not raw_providers:
        raise CatalogueError("the catalogue names no [providers]")
    providers: dict[str, ProviderEntry] = {}
    for provider_id, table in raw_providers.items():
        where = f"providers.{provider_id}"
        if not isinstance(table, dict):
            raise CatalogueError(f"{where} must be a table")
        wire = _text(table, "wire", where)
        if wire not in WIRES:
            raise CatalogueError(f"{where}: unknown wire {wire!r}")
        base_url = _text(table, "base_url", where)
        if not base_url.startswith(("http://", "https://")):
            raise CatalogueError(f"{where}: `base_url` must be an http or https address")
        providers[provider_id] = ProviderEntry(
            id=provider_id,
            name=_text(table, "name", where),
            wire=wire,
            base_url=base_url,
            json_mode=_flag(table, "json_mode", where),
            max_tokens_field=_text(table, "max_tokens_field", where, default="max_tokens"),
            credits_url=_text(table, "credits_url", where, default=""),
            transcription_model=_text(table, "transcription_model", where, default=""),
        )
        if wire == "groq" and not providers[provider_id].transcription_model:
            raise CatalogueError(f"{where}: a transcription provider needs `transcription_model`")

    raw_models = data.get("models", [])
    if not isinstance(raw_models, list):
        raise CatalogueError("`models` must be a list of [[models]] tables")
    models: list[ModelEntry] = []
    seen: set[tuple[str, str]] = set()
    for index, table in enumerate(raw_models):
        where = f"models[{index}]"
        if not isinstance(table, dict):
            raise CatalogueError(f"{where} must be a table")
        provider_id = _text(table, "provider", where)
        provider = providers.get(provider_id)
        if provider is None:
            raise CatalogueError(f"{where}: unknown provider {provider_id!r}")
        if provider.wire == "groq":
            raise CatalogueError(f"{where}: {provider_id} is not a chat provider")
        model_id = _text(table, "id", where)
        if (provider_id, model_id) in seen:
            raise CatalogueError(f"{where}: {provider_id}/{model_id} is listed twice")
        seen.add((provider_id, model_id))
        tier = _text(table, "tier", where)
        if tier not in TIERS:
            raise CatalogueError(f"{where}: unknown tier {tier!r}")
        models.append(ModelEntry(
            provider=provider_id,
            id=model_id,
            label=_text(table, "label", where),
            tier=tier,
            max_output_tokens=_positive(table, "max_output_tokens", where, required=True),
            context_window=_positive(table, "context_window", where, required=False),
        ))
    return Catalogue(providers=providers, models=tuple(models))


def load(path: Path) -> Catalogue:
    try:
        with open(path, "rb") as handle:
            data = tomllib.load(handle)
    except OSError as err:
        raise CatalogueError(f"cannot read {path.name} ({type(err).__name__})") from None
    except tomllib.TOMLDecodeError as err:
        raise CatalogueError(f"{path.name} is not valid TOML: {err}") from None
    return parse(data)


_cache_lock = threading.Lock()
_cache: dict[Path, tuple[int, Catalogue]] = {}


def for_path(path: Path | None) -> Catalogue:
    """The catalogue at `path` (the service's own models.toml when None), read again when it changes."""
    chosen = Path(path) if path is not None else DEFAULT_PATH
    try:
        stamp = chosen.stat().st_mtime_ns
    except OSError as err:
        raise CatalogueError(f"cannot read {chosen.name} ({type(err).__name__})") from None
    with _cache_lock:
        cached = _cache.get(chosen)
        if cached is not None and cached[0] == stamp:
            return cached[1]
    catalogue = load(chosen)
    with _cache_lock:
        _cache[chosen] = (stamp, catalogue)
    return catalogue
