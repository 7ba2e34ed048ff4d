"""DeepSeek: the Chat Completions dialect, with its own cache counts."""

from __future__ import annotations

from .base import count
from .openai import ChatCompletions


class DeepSeek(ChatCompletions):
    provider_id = "deepseek"
    key_name = "deepseek"

    def usage_details(self, usage):
        details = super().usage_details(usage)
        if "prompt_cache_hit_tokens" in usage or "prompt_cache_miss_tokens" in usage:
            details["cache_hit_tokens"] = count(usage.get("prompt_cache_hit_tokens"))
            details["cache_miss_tokens"] = count(usage.get("prompt_cache_miss_tokens"))
        return details
