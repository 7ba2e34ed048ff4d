// Provider API keys: one keyring item per provider (service "com.quorvane.murn", account the
// provider id) and providers.json in the application-data folder, the sorted list of providers
// that have a key stored through Murn. The list never holds a key; a key is never logged.
//
// Every call returns its value or one text: a founder sentence (murn/sentences.h) or a technical
// line naming the provider id. A locked keyring is offered its unlock prompt first (off the main
// thread: the key commands run on the pool). A keyring that does not answer, or stays locked
// because the founder declined, the prompt got no answer in time or could not be shown, gives
// "keychain access error: {}"; nothing waits past the store's own time limits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/command.h"
#include "murn/keyring.h"
#include "murn/result.h"
#include "murn/state.h"

namespace murn::keychain {

namespace fs = std::filesystem;

inline constexpr std::string_view service = "com.quorvane.murn";
inline constexpr std::string_view registry_name = "providers.json";

// The ids that can be stored: groq, openai, google, deepseek, anthropic, openrouter.
const std::vector<std::string_view>& provider_ids();

// Fails with the not-supported sentence for an id outside provider_ids() (compared byte for byte).
Status refuse_unknown_provider(std::string_view provider);

// Whether a key has the common secret-key form or Google's API-key form (only decides a warning).
bool recognised_key_form(std::string_view key);

// Stores or replaces the key, then lists the provider in folder/providers.json. A key stored but
// not listed stays stored; the failure is then the registry's text.
Status store_or_replace_in(SecretStore& store, const fs::path& folder, const std::string& provider,
                           const std::string& key);

// Adds `provider` to folder/providers.json (created with the folder when missing). A missing or
// unreadable list counts as empty.
Status register_provider(const fs::path& folder, const std::string& provider);

// Writes `bytes` whole through a temporary file beside `path` and a rename (write_atomic), keeping
// the target's permission bits (0600 for a new list). Fails with "failed to write provider registry: {}".
Status write_registry(const fs::path& path, std::string_view bytes);

// The stored key. Fails with "no key found for provider '{}'" when there is none.
Result<std::string> get(SecretStore& store, const std::string& provider);

// Whether the provider has a key (read and dropped at once).
Result<bool> check(SecretStore& store, const std::string& provider);

// The ids of folder/providers.json in the file's order (repeats kept); empty when it is missing.
// The keyring is not consulted.
Result<std::vector<std::string>> list(const fs::path& folder);

// Deletes the provider's key and its entry in providers.json. An item already gone still removes
// the entry, so a list never names a provider whose key cannot be read.
Status remove(SecretStore& store, const fs::path& folder, const std::string& provider);

// Copies a development repository's legacy list to folder/providers.json when the folder has none.
// The legacy file is never changed.
Status migrate_provider_list_if_needed(const fs::path& folder, const std::optional<fs::path>& legacy);

// The missing-key sentence for `provider` after get() failed with `failure`.
std::string missing_key_message(std::string_view provider, std::string_view failure);

// "https://{maker}/docs/keys/{id}" for the five providers with a guide; none for groq and others.
std::optional<std::string> key_guide_url(std::string_view provider);
// The provider's own key page; none for groq and others.
std::optional<std::string> provider_key_page_url(std::string_view provider);

}  // namespace murn::keychain

namespace murn {

// Command bodies. They use state.secrets, state.app_data and state.desktop; a store or delete that
// succeeded makes the held keys be read again.
Reply keychain_list(const DaemonState& state);
Reply keychain_check(const DaemonState& state, const std::string& provider);
Reply keychain_store(DaemonState& state, const std::string& provider, const std::string& key);
Reply keychain_delete(DaemonState& state, const std::string& provider);
Reply open_key_guide(const DaemonState& state, const std::string& provider);
Reply open_provider_key_page(const DaemonState& state, const std::string& provider);

}  // namespace murn
