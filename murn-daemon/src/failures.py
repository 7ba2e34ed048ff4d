"""The founder's sentence for a failed AI call, by what the call was for.

The interface shows a sentence from the service only when it knows it, so these
texts are fixed; "The AI" and "the AI service" in them are replaced there by the
model's and the provider's names. A build's sentence says that nothing changed
before its advice, as the build's own sentences do.
"""

from __future__ import annotations

from .providers import MissingKey, ProviderError

PURPOSES = ("chat", "plan", "build", "transcribe")
UNCHANGED = "None of your files were changed, and nothing was saved to your project's history."

_ADVICE = {
    "chat": "Try again in a moment.",
    "plan": "Ask for the plan again.",
    "build": "Try the build again.",
    "transcribe": "Try recording again.",
}

_PROVIDER_ERROR = {
    "chat": ("{name} returned an error, so your message got no answer.", "Try again in a moment."),
    "plan": ("{name} returned an error, so no plan was made.", "Try again in a moment."),
    "build": ("{name} returned an error, so the build got no answer.", "Try the build again."),
    "transcribe": ("{name} returned an error, so there's no text from your recording.", "Try recording again."),
}

_TIMEOUT = {
    "chat": ("The AI took too long to answer, so your message got no reply.",
             "Try again in a moment, or pick another model."),
    "plan": ("The AI took too long to make the plan, so no plan was made.",
             "Ask for the plan again, or pick another model."),
    "build": ("The AI took too long to write the change, so I stopped waiting.",
              "Try the build again, or ask for a smaller change."),
    "transcribe": ("Turning your recording into text took too long, so I stopped waiting.",
                   "Try recording again."),
}

_UNREADABLE = {
    "chat": ("The AI's answer was unreadable, so your message got no answer.", "Try again in a moment."),
    "plan": ("The AI's answer was unreadable, so no plan was made.", "Ask for the plan again."),
    "build": ("The AI's reply came back unreadable twice in a row, so nothing was written.",
              "Try the build again, or ask for a smaller change."),
    "transcribe": ("I couldn't turn your recording into text.", "Try recording again."),
}

_CUT_OFF = "The AI's answer was cut off before it finished, so I didn't use it."
_CUT_OFF_ADVICE = dict(_ADVICE, build="Try the build again, or ask for a smaller change.")


def _join(purpose: str, main: str, advice: str) -> str:
    if purpose == "build" and "nothing was written" not in main:
        return f"{main} {UNCHANGED} {advice}"
    return f"{main} {advice}"


def unknown_model(model_id: str, provider_name: str) -> str:
    return f"Model '{model_id}' is not available for {provider_name}."


def cut_off(purpose: str) -> str:
    return _join(purpose, _CUT_OFF, _CUT_OFF_ADVICE[purpose])


def unreadable(purpose: str) -> str:
    return _join(purpose, *_UNREADABLE[purpose])


def _parts(err: ProviderError, purpose: str, credits_url: str) -> tuple[str, str]:
    name = err.provider_name
    kind = err.kind
    if kind == "unknown_model":
        return f"{name} doesn't recognise this model.", "Pick another model, then try again."
    if kind == "auth":
        return f"{name} didn't accept your key.", "Check it in Settings → API Keys."
    if kind == "credits":
        where = f"Add credits at {credits_url}, then try again." if credits_url else "Add credits, then try again."
        return f"Your {name} account is out of credits.", where
    if kind == "rate_limited":
        return f"{name} is limiting requests from your account right now.", "Wait a moment, then try again."
    if kind == "rejected":
        return f"{name} turned this request down.", "Try again, or pick another model."
    if kind == "timeout":
        return _TIMEOUT[purpose]
    if kind == "network":
        return f"{name} didn't answer.", "Check your internet connection and try again."
    if kind == "bad_response":
        return _UNREADABLE[purpose]
    if kind == "empty":
        return f"{name} sent back an empty answer.", "Try again in a moment."
    main, advice = _PROVIDER_ERROR[purpose]
    return main.format(name=name), advice


def sentence(err: ProviderError, purpose: str, credits_url: str = "") -> str:
    if isinstance(err, MissingKey):
        return err.message
    if err.kind == "unknown_provider":
        return f"Unknown provider '{err.provider_id}'."
    return _join(purpose, *_parts(err, purpose, credits_url))
