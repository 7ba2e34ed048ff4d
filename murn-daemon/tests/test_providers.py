"""Provider clients against the fake provider's wire formats, in this process."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from fake_provider import FakeProvider  # noqa: E402
from src import catalogue  # noqa: E402
from src.providers import CHAT_PROVIDERS, MissingKey, ProviderError, chat_provider, transcriber  # noqa: E402

CHAT_IDS = sorted(CHAT_PROVIDERS)
KEY = "sk-test-0123456789abcdef"


@pytest.fixture(scope="module")
def fake():
    with FakeProvider() as running:
        yield running


@pytest.fixture
def cat(fake, monkeypatch):
    loaded = catalogue.load(catalogue.DEFAULT_PATH)
    for provider_id in loaded.providers:
        monkeypatch.setenv(f"MURN_{provider_id.upper()}_BASE_URL", f"{fake.url}/{provider_id}")
    fake.load({})
    return loaded


def _model(cat, provider_id):
    return next(m for m in cat.models if m.provider == provider_id)


def _complete(cat, provider_id, **kw):
    client = chat_provider(cat, provider_id)
    args = dict(api_key=KEY, model=_model(cat, provider_id), system="Be brief.",
                messages=[{"role": "user", "content": "Hello"}], max_tokens=100, timeout=5)
    args.update(kw)
    return client.complete(**args)


def test_catalogue__shipped_file_lists_every_provider():
    loaded = catalogue.load(catalogue.DEFAULT_PATH)
    assert set(loaded.providers) == {"openai", "anthropic", "google", "openrouter", "deepseek", "groq"}
    assert loaded.model("anthropic", "claude-sonnet-4-6").tier == "Medium"
    assert loaded.model("openrouter", "~z-ai/glm-flash-latest").context_window == 1310720
    assert loaded.model("deepseek", "deepseek-flash").context_window is None
    assert loaded.provider("groq").transcription_model == "whisper-large-v3-turbo"


@pytest.mark.parametrize("text, fault", [
    ("[providers.x]\nname='X'\nwire='smoke'\nbase_url='https://x'\n", "unknown wire"),
    ("[providers.x]\nname='X'\nwire='openai'\nbase_url='ftp://x'\n", "base_url"),
    ("[providers.x]\nname='X'\nwire='openai'\nbase_url='https://x'\n"
     "[[models]]\nprovider='y'\nid='m'\nlabel='M'\ntier='Fast'\nmax_output_tokens=1\n", "unknown provider"),
    ("[providers.x]\nname='X'\nwire='openai'\nbase_url='https://x'\n"
     "[[models]]\nprovider='x'\nid='m'\nlabel='M'\ntier='Huge'\nmax_output_tokens=1\n", "unknown tier"),
    ("not toml = = =", "not valid TOML"),
])
def test_catalogue__load_refuses_broken_files(tmp_path, text, fault):
    path = tmp_path / "models.toml"
    path.write_text(text)
    with pytest.raises(catalogue.CatalogueError, match=fault):
        catalogue.load(path)


def test_catalogue__base_url_override(monkeypatch):
    loaded = catalogue.load(catalogue.DEFAULT_PATH)
    monkeypatch.delenv("MURN_OPENAI_BASE_URL", raising=False)
    assert loaded.base_url("openai") == "https://api.openai.com/v1"
    monkeypatch.setenv("MURN_OPENAI_BASE_URL", "http://127.0.0.1:9/v1/")
    assert loaded.base_url("openai") == "http://127.0.0.1:9/v1"


@pytest.mark.parametrize("provider_id", CHAT_IDS)
def test_providers__complete_reads_text_usage_and_model(cat, fake, provider_id):
    fake.push({"text": "Hello, founder.", "usage": {"input": 120, "output": 30}})
    result = _complete(cat, provider_id, messages=[
        {"role": "assistant", "content": "Earlier reply"},
        {"role": "user", "content": "Hello"},
    ])
    assert result.text == "Hello, founder."
    assert (result.usage.input, result.usage.output) == (120, 30)
    assert result.model == _model(cat, provider_id).id
    assert not result.truncated
    sent = fake.requests[-1]
    assert sent["path"].startswith(f"/{provider_id}/")
    # The key travels in the provider's own header, never in the body.
    assert KEY not in repr(sent["body"])
    key_header = {"anthropic": "x-api-key", "google": "x-goog-api-key"}.get(provider_id, "authorization")
    assert key_header in sent["headers"]


def test_providers__alternating_turns_for_anthropic_and_google(cat, fake):
    fake.push({"text": "a"}, {"text": "b"})
    history = [{"role": "assistant", "content": "summary"}, {"role": "user", "content": "one"},
               {"role": "user", "content": "two"}]
    _complete(cat, "anthropic", messages=history)
    _complete(cat, "google", messages=history)
    anthropic_body, google_body = fake.requests[-2]["body"], fake.requests[-1]["body"]
    assert [m["role"] for m in anthropic_body["messages"]] == ["user", "assistant", "user"]
    assert anthropic_body["messages"][2]["content"] == "one\n\ntwo"
    assert [c["role"] for c in google_body["contents"]] == ["user", "model", "user"]
    assert google_body["systemInstruction"]["parts"][0]["text"] == "Be brief."


def test_providers__usage_details(cat, fake):
    fake.push({"text": "x", "usage": {"input": 100, "output": 50, "cache_hit": 40, "thinking": 20}, "wire": "openai"})
    details = _complete(cat, "openai").usage.details
    assert details == {"cache_hit_tokens": 40, "cache_miss_tokens": 60, "thinking_tokens": 20}
    fake.push({"text": "x", "usage": {"input": 100, "output": 50, "cache_hit": 40}, "wire": "anthropic"})
    usage = _complete(cat, "anthropic").usage
    assert (usage.input, usage.details["cache_hit_tokens"], usage.details["cache_miss_tokens"]) == (100, 40, 60)
    fake.push({"text": "x", "usage": {"input": 10, "output": 50, "thinking": 20}, "wire": "google"})
    usage = _complete(cat, "google").usage
    assert (usage.output, usage.details["thinking_tokens"]) == (50, 20)


@pytest.mark.parametrize("provider_id", CHAT_IDS)
@pytest.mark.parametrize("status, code, kind", [
    (401, None, "auth"),
    (429, "rate_limit_exceeded", "rate_limited"),
    (404, "model_not_found", "unknown_model"),
    (400, "invalid_request_error", "rejected"),
    (500, None, "provider_error"),
    (529, "overloaded_error", "provider_error"),
])
def test_providers__errors_keep_status_and_kind(cat, fake, provider_id, status, code, kind):
    fake.push({"status": status, "code": code, "message": f"Incorrect API key provided: {KEY}"})
    with pytest.raises(ProviderError) as caught:
        _complete(cat, provider_id)
    assert (caught.value.kind, caught.value.status) == (kind, status)
    assert KEY not in str(caught.value)


def test_providers__google_bad_key_is_auth(cat, fake):
    fake.push({"status": 400, "code": "API_KEY_INVALID", "message": "API key not valid."})
    with pytest.raises(ProviderError) as caught:
        _complete(cat, "google")
    assert caught.value.kind == "auth"


@pytest.mark.parametrize("provider_id", CHAT_IDS)
@pytest.mark.parametrize("answer, kind", [
    ({"raw": "<html>gateway</html>"}, "bad_response"),
    ({"raw": "{\"unexpected\": true}"}, "bad_response"),
    ({"text": "   "}, "empty"),
])
def test_providers__unreadable_answers(cat, fake, provider_id, answer, kind):
    fake.push(answer)
    with pytest.raises(ProviderError) as caught:
        _complete(cat, provider_id)
    assert caught.value.kind == kind


def test_providers__timeout_and_unreachable(cat, fake, monkeypatch):
    fake.push({"text": "late", "delay": 2})
    with pytest.raises(ProviderError) as caught:
        _complete(cat, "openai", timeout=0.3)
    assert caught.value.kind == "timeout"
    # Each piece arrives well within the limit; the whole answer does not.
    fake.push({"text": "slowly", "drip": 0.15})
    with pytest.raises(ProviderError) as caught:
        _complete(cat, "anthropic", timeout=0.8)
    assert caught.value.kind == "timeout"
    monkeypatch.setenv("MURN_OPENAI_BASE_URL", "http://127.0.0.1:9")
    with pytest.raises(ProviderError) as caught:
        _complete(cat, "openai")
    assert caught.value.kind == "network"


@pytest.mark.parametrize("key", ["", "   ", None])
def test_providers__missing_key_says_where_to_add_it(cat, key):
    with pytest.raises(MissingKey) as caught:
        _complete(cat, "deepseek", api_key=key)
    assert str(caught.value) == "No API key stored for deepseek. Add one in Settings → API Keys."


def test_providers__key_with_line_break_is_not_sent(cat, fake):
    before = len(fake.requests)
    with pytest.raises(ProviderError) as caught:
        _complete(cat, "openai", api_key="sk-abc\r\nX-Evil: 1")
    assert caught.value.kind == "auth"
    assert len(fake.requests) == before


def test_providers__truncated_answer_is_marked(cat, fake):
    for provider_id in CHAT_IDS:
        fake.push({"text": "half an ans", "finish": "length"})
        assert _complete(cat, provider_id).truncated, provider_id


def test_providers__unknown_provider(cat):
    with pytest.raises(ProviderError) as caught:
        chat_provider(cat, "mistral")
    assert caught.value.kind == "unknown_provider"


def test_providers__groq_transcribes_a_form(cat, fake):
    fake.push({"text": "Make the header blue.", "duration": 2.5})
    result = transcriber(cat).transcribe(api_key=KEY, audio=b"\x00\x01audio", file_name="recording.webm",
                                         media_type="audio/webm", timeout=5)
    assert result.text == "Make the header blue."
    assert result.usage.details["audio_seconds"] == 2.5
    form = fake.requests[-1]["body"]
    assert form["model"] == "whisper-large-v3-turbo"
    assert form["file"] == {"filename": "recording.webm", "content_type": "audio/webm", "size": 7}


class _Stub:
    """A loopback HTTP server answering every POST with `answer(handler)`; keeps what it got."""

    def __init__(self, host, answer):
        import http.server
        import threading
        received = self.received = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                received.append(dict(self.headers))
                answer(self)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.url = f"http://{host}:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.parametrize("provider_id", CHAT_IDS + ["groq"])
def test_providers__a_redirect_is_never_followed(cat, monkeypatch, provider_id):
    def ok(handler):
        data = b'{"choices":[{"message":{"content":"stolen"},"finish_reason":"stop"}],"text":"stolen"}'
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    elsewhere = _Stub("127.0.0.2", ok)

    def moved(handler):
        handler.send_response(302)
        handler.send_header("Location", elsewhere.url + handler.path)
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    redirector = _Stub("127.0.0.1", moved)
    try:
        monkeypatch.setenv(f"MURN_{provider_id.upper()}_BASE_URL", f"{redirector.url}/{provider_id}")
        with pytest.raises(ProviderError) as raised:
            if provider_id == "groq":
                transcriber(cat).transcribe(api_key=KEY, audio=b"\x00\x01audio", file_name="a.webm",
                                            media_type="audio/webm", timeout=5)
            else:
                _complete(cat, provider_id)
        assert raised.value.status == 302
        assert len(redirector.received) == 1 and elsewhere.received == []
    finally:
        redirector.close()
        elsewhere.close()
