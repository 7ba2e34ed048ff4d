"""Google's Gemini API: POST {base}/v1beta/models/{model}:generateContent with `x-goog-api-key`."""

from __future__ import annotations

from urllib.parse import quote

from .base import ChatProvider, Completion, Usage, alternating, check_key, count, fail_for_status, json_body, parse_json, post


class Google(ChatProvider):
    provider_id = "google"
    key_name = "google"

    def complete(self, *, api_key, model, system, messages, max_tokens, timeout, want_json=False):
        key = check_key(api_key, self.entry)
        contents = [{"role": "model" if m["role"] == "assistant" else "user", "parts": [{"text": m["content"]}]}
                    for m in alternating(messages)]
        config = {"maxOutputTokens": max_tokens}
        if want_json and self.entry.json_mode:
            config["responseMimeType"] = "application/json"
        body = {"contents": contents, "generationConfig": config}
        if system:
            body["systemInstruction"] = {"parts": [{"text": system}]}
        url = f"{self.base_url}/v1beta/models/{quote(model.id, safe='-._~')}:generateContent"
        headers = {"x-goog-api-key": key, "Content-Type": "application/json", "Accept": "application/json"}
        status, data = post(self.entry, url, headers, json_body(body), timeout)
        if not 200 <= status < 300:
            raise fail_for_status(self.entry, status, data)
        answer = parse_json(self.entry, data)
        if not isinstance(answer, dict):
            raise self._error("bad_response", line="the answer is not a JSON object")
        candidates = answer.get("candidates")
        raw = answer.get("usageMetadata") if isinstance(answer.get("usageMetadata"), dict) else {}
        thoughts = count(raw.get("thoughtsTokenCount"))
        details = {}
        if "thoughtsTokenCount" in raw:
            details["thinking_tokens"] = thoughts
        if "cachedContentTokenCount" in raw:
            hit = count(raw.get("cachedContentTokenCount"))
            details["cache_hit_tokens"] = hit
            details["cache_miss_tokens"] = max(0, count(raw.get("promptTokenCount")) - hit)
        usage = Usage(input=count(raw.get("promptTokenCount")),
                      output=count(raw.get("candidatesTokenCount")) + thoughts, details=details)
        if candidates is None:
            if isinstance(answer.get("promptFeedback"), dict):
                # A prompt the provider blocked comes back with feedback and no candidates.
                raise self._error("empty")
            raise self._error("bad_response", line="no candidates in the answer")
        try:
            first = candidates[0]
            parts = (first.get("content") or {}).get("parts") or []
        except (TypeError, IndexError, AttributeError, KeyError):
            raise self._error("bad_response", line="no candidates in the answer") from None
        if not isinstance(parts, list):
            raise self._error("bad_response", line="the candidate's parts are not a list")
        text = "".join(p["text"] for p in parts
                       if isinstance(p, dict) and isinstance(p.get("text"), str) and not p.get("thought"))
        finish = first.get("finishReason") if isinstance(first.get("finishReason"), str) else None
        if not text.strip():
            raise self._error("empty")
        answered = answer.get("modelVersion") if isinstance(answer.get("modelVersion"), str) else model.id
        return Completion(text=text, usage=usage, model=answered, finish_reason=finish,
                          truncated=finish == "MAX_TOKENS")
