"""OpenAI's Chat Completions API, and the dialect OpenRouter and DeepSeek share with it.

POST {base}/chat/completions with a bearer key; the answer's first choice is the text.
"""

from __future__ import annotations

from typing import Any

from .base import ChatProvider, Completion, Usage, check_key, count, fail_for_status, json_body, parse_json, post


class ChatCompletions(ChatProvider):
    """The Chat Completions dialect; subclasses add their own headers and usage fields."""

    def extra_headers(self) -> dict[str, str]:
        return {}

    def extra_body(self) -> dict[str, Any]:
        return {}

    def usage_details(self, usage: dict) -> dict[str, Any]:
        details: dict[str, Any] = {}
        prompt = usage.get("prompt_tokens_details")
        if isinstance(prompt, dict) and "cached_tokens" in prompt:
            hit = count(prompt.get("cached_tokens"))
            details["cache_hit_tokens"] = hit
            details["cache_miss_tokens"] = max(0, count(usage.get("prompt_tokens")) - hit)
        completion = usage.get("completion_tokens_details")
        if isinstance(completion, dict) and "reasoning_tokens" in completion:
            details["thinking_tokens"] = count(completion.get("reasoning_tokens"))
        return details

    def complete(self, *, api_key, model, system, messages, max_tokens, timeout, want_json=False):
        key = check_key(api_key, self.entry)
        turns = [{"role": "system", "content": system}] if system else []
        turns += [{"role": m["role"] if m.get("role") in ("user", "assistant") else "user",
                   "content": m.get("content") or ""} for m in messages]
        body: dict[str, Any] = {
            "model": model.id,
            "messages": turns,
            self.entry.max_tokens_field: max_tokens,
            "stream": False,
        }
        if want_json and self.entry.json_mode:
            body["response_format"] = {"type": "json_object"}
        body.update(self.extra_body())
        headers = {
            "Authorization": "Bearer " + key,
            "Content-Type": "application/json",
            "Accept": "application/json",
            **self.extra_headers(),
        }
        status, data = post(self.entry, self.base_url + "/chat/completions", headers, json_body(body), timeout)
        if not 200 <= status < 300:
            raise fail_for_status(self.entry, status, data)
        answer = parse_json(self.entry, data)
        try:
            choice = answer["choices"][0]
            message = choice["message"]
            content = message.get("content")
        except (TypeError, KeyError, IndexError, AttributeError):
            raise self._error("bad_response", line="no choices in the answer") from None
        if isinstance(content, list):
            # Some compatible servers send content as a list of text parts.
            content = "".join(p.get("text", "") for p in content if isinstance(p, dict))
        if content is not None and not isinstance(content, str):
            raise self._error("bad_response", line="the answer's content is not text")
        finish = choice.get("finish_reason") if isinstance(choice.get("finish_reason"), str) else None
        raw_usage = answer.get("usage") if isinstance(answer.get("usage"), dict) else {}
        usage = Usage(
            input=count(raw_usage.get("prompt_tokens")),
            output=count(raw_usage.get("completion_tokens")),
            details=self.usage_details(raw_usage),
        )
        if not (content or "").strip():
            raise self._error("empty")
        answered = answer.get("model") if isinstance(answer.get("model"), str) else model.id
        return Completion(text=content, usage=usage, model=answered, finish_reason=finish,
                          truncated=finish == "length")


class OpenAI(ChatCompletions):
    provider_id = "openai"
    key_name = "openai"
