// Provider display names, and the check of a key against its provider's public API.
#pragma once

#include <string>
#include <string_view>

namespace murn {

// "OpenAI", "Anthropic", ... for the six provider ids; any other id unchanged.
std::string provider_name(std::string_view provider);

}  // namespace murn
