// Provider display names, and the check of a key against its provider's public API: one read-only
// HTTPS request judged by its status. Nothing is stored or read from the keyring; no log line holds
// the key or the request address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "murn/command.h"

namespace murn {

// "OpenAI", "Anthropic", ... for the six provider ids; any other id unchanged.
std::string provider_name(std::string_view provider);

// "{name} didn't answer. Check your internet connection and try again."
std::string unreachable_message(std::string_view provider);

// Checks `key` (sent exactly as given) with the provider. None when accepted (2xx); otherwise the
// founder sentence: not accepted (an empty key, or a refusal), not supported (groq and unknown ids),
// didn't answer (no network, TLS failure, time-out, a key unfit for a header, 429 or 5xx), or
// "could not build the verification client: {}". Blocks for at most 20 seconds.
std::optional<std::string> verify_api_key(std::string_view provider, const std::string& key);

// The provider_verify_key command body: null when accepted, else fails with the sentence.
Reply provider_verify_key(const std::string& provider, const std::string& key);

}  // namespace murn
