// Apart from the provider check, so that code naming providers (the keychain's sentences) does not
// link the HTTP client.
#include "murn/provider_check.h"

namespace murn {

std::string provider_name(std::string_view provider) {
  if (provider == "groq") return "Groq";
  if (provider == "openai") return "OpenAI";
  if (provider == "google") return "Google";
  if (provider == "deepseek") return "DeepSeek";
  if (provider == "anthropic") return "Anthropic";
  if (provider == "openrouter") return "OpenRouter";
  return std::string(provider);
}

}  // namespace murn
