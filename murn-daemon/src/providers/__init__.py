"""Provider clients, one module per provider, registered by provider id.

`chat_provider(catalogue, provider_id)` and `transcriber(catalogue)` build a client
for the catalogue's entry at its current base address (MURN_<ID>_BASE_URL wins);
an id that is neither registered nor in the catalogue raises ProviderError
"unknown_provider".
"""

from __future__ import annotations

from ..catalogue import Catalogue
from .anthropic import Anthropic
from .base import ChatProvider, Completion, MissingKey, ProviderError, Usage
from .deepseek import DeepSeek
from .google import Google
from .groq import Groq, Transcript
from .openai import OpenAI
from .openrouter import OpenRouter

CHAT_PROVIDERS: dict[str, type[ChatProvider]] = {
    "openai": OpenAI,
    "anthropic": Anthropic,
    "google": Google,
    "openrouter": OpenRouter,
    "deepseek": DeepSeek,
}

TRANSCRIBERS = {"groq": Groq}


def chat_provider(catalogue: Catalogue, provider_id: str) -> ChatProvider:
    cls = CHAT_PROVIDERS.get(provider_id)
    entry = catalogue.provider(provider_id)
    if cls is None or entry is None:
        raise ProviderError("unknown_provider", str(provider_id), str(provider_id))
    return cls(entry, catalogue.base_url(provider_id))


def transcriber(catalogue: Catalogue, provider_id: str = "groq") -> Groq:
    cls = TRANSCRIBERS.get(provider_id)
    entry = catalogue.provider(provider_id)
    if cls is None or entry is None:
        raise ProviderError("unknown_provider", str(provider_id), str(provider_id))
    return cls(entry, catalogue.base_url(provider_id))


__all__ = [
    "CHAT_PROVIDERS", "TRANSCRIBERS", "ChatProvider", "Completion", "MissingKey", "ProviderError",
    "Transcript", "Usage", "chat_provider", "transcriber",
]
