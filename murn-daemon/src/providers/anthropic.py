"""Anthropic's Messages API: POST {base}/v1/messages with the key in `x-api-key`."""

from __future__ import annotations

from .base import ChatProvider, Completion, Usage, alternating, check_key, count, fail_for_status, json_body, parse_json, post

API_VERSION = "2023-06-01"


class Anthropic(ChatProvider):
    provider_id = "anthropic"
    key_name = "anthropic"

    def complete(self, *, api_key, model, system, messages, max_tokens, timeout, want_json=False):
        key = check_key(api_key, self.entry)
        body = {
            "model": model.id,
            "max_tokens": max_tokens,
            "messages": alternating(messages),
        }
        if system:
            body["system"] = system
        headers = {
            "x-api-key": key,
            "anthropic-version": API_VERSION,
            "Content-Type": "application/json",
            "Accept": "application/json",
        }
        status, data = post(self.entry, self.base_url + "/v1/messages", headers, json_body(body), timeout)
        if not 200 <= status < 300:
            raise fail_for_status(self.entry, status, data)
        answer = parse_json(self.entry, data)
        if not isinstance(answer, dict) or not isinstance(answer.get("content"), list):
            raise self._error("bad_response", line="no content in the answer")
        text = "".join(block.get("text", "") for block in answer["content"]
                       if isinstance(block, dict) and block.get("type") == "text"
                       and isinstance(block.get("text"), str))
        raw = answer.get("usage") if isinstance(answer.get("usage"), dict) else {}
        plain = count(raw.get("input_tokens"))
        read = count(raw.get("cache_read_input_tokens"))
        written = count(raw.get("cache_creation_input_tokens"))
        details = {}
        if "cache_read_input_tokens" in raw or "cache_creation_input_tokens" in raw:
            details = {"cache_hit_tokens": read, "cache_miss_tokens": plain + written}
        usage = Usage(input=plain + read + written, output=count(raw.get("output_tokens")), details=details)
        stop = answer.get("stop_reason") if isinstance(answer.get("stop_reason"), str) else None
        if not text.strip():
            raise self._error("empty")
        answered = answer.get("model") if isinstance(answer.get("model"), str) else model.id
        return Completion(text=text, usage=usage, model=answered, finish_reason=stop,
                          truncated=stop == "max_tokens")
