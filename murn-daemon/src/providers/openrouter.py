"""OpenRouter: the Chat Completions dialect, with the call's own price in its usage."""

from __future__ import annotations

from .openai import ChatCompletions


class OpenRouter(ChatCompletions):
    provider_id = "openrouter"
    key_name = "openrouter"

    def extra_headers(self):
        return {"X-Title": "MURN"}

    def extra_body(self):
        return {"usage": {"include": True}}

    def usage_details(self, usage):
        details = super().usage_details(usage)
        cost = usage.get("cost")
        if isinstance(cost, (int, float)) and not isinstance(cost, bool) and cost >= 0:
            details["provider_cost_usd"] = float(cost)
        return details
