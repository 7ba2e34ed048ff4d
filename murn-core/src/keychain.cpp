/*
 * Keeps provider API keys in a SecretStore, together with a sorted JSON list of provider ids in
 * the app data folder that records which providers have a key. Storing writes the secret, then
 * adds the id; removing deletes the secret, then drops the id. Both hold registry_lock over the
 * keyring change and the list's read-modify-write. list reads the file strictly and reports
 * malformed content, while the write paths treat an unreadable list as empty. The daemon handlers
 * at the end check that a keyring exists, call these functions, and invalidate held keys after a
 * successful store or delete.
 */
#include "murn/logging.h"
#include "murn/keychain.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "murn/desktop.h"
#include "murn/diag.h"
#include "murn/files.h"
#include "murn/json.h"
#include "murn/provider_check.h"
#include "murn/message_check.h"
#include "murn/sentences.h"
#include "murn/update_notice.h"

#ifndef MURN_OPENAI_KEY_SITE
#define MURN_OPENAI_KEY_SITE "https://platform.openai.com"
#endif
#ifndef MURN_GOOGLE_KEY_SITE
#define MURN_GOOGLE_KEY_SITE "https://aistudio.google.com"
#endif
#ifndef MURN_DEEPSEEK_KEY_SITE
#define MURN_DEEPSEEK_KEY_SITE "https://platform.deepseek.com"
#endif
#ifndef MURN_ANTHROPIC_KEY_SITE
#define MURN_ANTHROPIC_KEY_SITE "https://console.anthropic.com"
#endif
#ifndef MURN_OPENROUTER_KEY_SITE
#define MURN_OPENROUTER_KEY_SITE "https://openrouter.ai"
#endif

namespace murn::keychain {
namespace {

const std::string service_name(service);

// The keyring must answer and be unlocked (through its prompt when locked) before an item is
// addressed; otherwise the call would fail late or read a locked item as missing.
Status open_entry(SecretStore& store) {
  if (auto ready = store.ready(); !ready) return fail("keychain access error: " + ready.error());
  return {};
}

// "[\n  \"a\",\n  \"b\"\n]", or "[]".
std::string serialise(const std::vector<std::string>& ids) { return json(ids).dump(2); }

// The list for a read-modify-write: anything unreadable counts as empty.
std::vector<std::string> read_lenient(const fs::path& path) {
  // A single non-string element empties the whole result. Example: ["a", 3] gives an empty list,
  // so the next write keeps only ids added after it.
  auto bytes = read_file(path);
  if (!bytes) return {};
  auto parsed = parse_strict(*bytes);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> ids;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

Status ensure_folder(const fs::path& folder) {
  if (auto made = ensure_private_dir(folder); !made) {
    return fail("failed to create " + quoted(folder) + ": " + made.error());
  }
  return {};
}

bool path_exists(const fs::path& path) {
  struct stat st{};
  // lstat, so a dangling symlink still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

// The key commands run on the worker pool, so two may overlap: every store, deletion and listing
// change of providers.json (with the keyring change it goes with) holds this one lock, or one
// read-modify-write would write over the other's id.
std::mutex registry_lock;

// Caller must hold registry_lock. An id already listed returns without writing; otherwise the list
// is appended, sorted and rewritten. Example: ["a", "c"] plus "b" is written as ["a", "b", "c"].
Status register_unlocked(const fs::path& folder, const std::string& provider) {
  if (auto made = ensure_folder(folder); !made) return made;
  const fs::path path = folder / registry_name;
  auto ids = read_lenient(path);
  if (std::find(ids.begin(), ids.end(), provider) != ids.end()) return {};
  ids.push_back(provider);
  std::sort(ids.begin(), ids.end());
  return write_registry(path, serialise(ids));
}

}  // namespace

const std::vector<std::string_view>& provider_ids() {
  // refuse_unknown_provider matches these ids exactly and case-sensitively.
  static const std::vector<std::string_view> ids = {"groq", "openai", "google", "deepseek", "anthropic", "openrouter"};
  return ids;
}

Status refuse_unknown_provider(std::string_view provider) {
  const auto& ids = provider_ids();
  if (std::find(ids.begin(), ids.end(), provider) == ids.end()) {
    return fail(std::string(sentences::keys::unknown_provider_not_saved));
  }
  return {};
}

bool recognised_key_form(std::string_view key) {
  // Used only for a warning: a key with any other prefix is still stored.
  return key.starts_with("sk-") || key.starts_with("AIza");
}

Status store_or_replace_in(SecretStore& store, const fs::path& folder, const std::string& provider,
                           const std::string& key) {
  // An unknown id is refused before the lock is taken or the keyring is touched.
  if (auto refused = refuse_unknown_provider(provider); !refused) return refused;
  std::lock_guard hold(registry_lock);
  if (auto opened = open_entry(store); !opened) return opened;
  if (!recognised_key_form(key)) {
    diag(tag::general, "Warning: key for '" + provider +
                           "' has an unrecognized prefix. Providers sometimes change key formats. The key has "
                           "been stored as provided.");
  }
  // The secret is written before the list; when the registry write below fails, the key stays in
  // the keyring and the call still reports failure.
  if (auto stored = store.store(service_name, provider, key, "MURN " + provider_name(provider) + " API key");
      !stored) {
    return fail("failed to store key for '" + provider + "': " + stored.error());
  }
  return register_unlocked(folder, provider);
}

// Takes the lock itself, for adding a provider to the list without storing a key.
Status register_provider(const fs::path& folder, const std::string& provider) {
  std::lock_guard hold(registry_lock);
  return register_unlocked(folder, provider);
}

Status write_registry(const fs::path& path, std::string_view bytes) {
  // A new file gets 0600, and an existing file keeps its permission bits. Example: a list at 0644
  // stays 0644 after the rewrite.
  mode_t mode = 0600;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto written = write_atomic(path, bytes, mode); !written) {
    return fail("failed to write provider registry: " + written.error());
  }
  return {};
}

// An absent key gets its own fixed text; missing_key_message compares against exactly that text,
// so the two must stay in step.
Result<std::string> get(SecretStore& store, const std::string& provider) {
  if (auto opened = open_entry(store); !opened) return Failure{opened.error()};
  auto secret = store.read(service_name, provider);
  if (!secret) return fail("failed to retrieve key for '" + provider + "': " + secret.error());
  if (!secret->has_value()) return fail("no key found for provider '" + provider + "'");
  return std::move(**secret);
}

// An absent key is a successful false, not a failure.
Result<bool> check(SecretStore& store, const std::string& provider) {
  if (auto opened = open_entry(store); !opened) return Failure{opened.error()};
  auto secret = store.read(service_name, provider);
  if (!secret) return fail("keychain read error for '" + provider + "': " + secret.error());
  return secret->has_value();
}

// A missing file is an empty list. Unlike read_lenient, malformed content fails and names what was
// found. Example: {"x": 1} reports "found object".
Result<std::vector<std::string>> list(const fs::path& folder) {
  const fs::path path = folder / registry_name;
  if (!path_exists(path)) return std::vector<std::string>{};
  auto bytes = read_file(path);
  if (!bytes) return fail("failed to read provider registry: " + bytes.error());
  auto parsed = parse_strict(*bytes);
  if (!parsed) return fail("provider registry is not readable: " + parsed.error());
  if (!parsed->is_array()) {
    return fail("provider registry is not readable: expected an array of provider ids, found " +
                json_type_name(*parsed));
  }
  std::vector<std::string> ids;
  for (const auto& item : *parsed) {
    if (!item.is_string()) {
      return fail("provider registry is not readable: expected a provider id string, found " + json_type_name(item));
    }
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

Status remove(SecretStore& store, const fs::path& folder, const std::string& provider) {
  std::lock_guard hold(registry_lock);
  if (auto opened = open_entry(store); !opened) return opened;
  auto removed = store.remove(service_name, provider);
  if (!removed) return fail("failed to delete key for '" + provider + "': " + removed.error());
  // An item already gone still leaves the list: a listed provider must have a readable key.
  const fs::path path = folder / registry_name;
  if (!path_exists(path)) return {};
  auto ids = read_lenient(path);
  auto before = ids.size();
  ids.erase(std::remove(ids.begin(), ids.end(), provider), ids.end());
  // When the keyring held nothing and the id was not listed, nothing is written; otherwise the
  // list is rewritten, even when it ends up empty.
  if (!*removed && ids.size() == before) return {};
  return write_registry(path, serialise(ids));
}

// Copies only when the new list is absent and the legacy one exists. The bytes are copied
// unparsed, with the legacy file's permission bits, or 0600 when it cannot be stat'ed.
Status migrate_provider_list_if_needed(const fs::path& folder, const std::optional<fs::path>& legacy) {
  std::lock_guard hold(registry_lock);
  const fs::path target = folder / registry_name;
  if (path_exists(target)) {
    if (legacy && path_exists(*legacy)) {
      diag(tag::keychain, "Provider list already at " + quoted(target) +
                              "; a legacy list also exists and was left untouched.");
    }
    return {};
  }
  if (!legacy || !path_exists(*legacy)) return {};
  if (auto made = ensure_folder(folder); !made) return made;
  auto bytes = read_file(*legacy);
  if (!bytes) return fail("failed to copy the provider list: " + bytes.error());
  mode_t mode = 0600;
  struct stat st{};
  if (::stat(legacy->c_str(), &st) == 0) mode = st.st_mode & 0777;
  if (auto written = write_atomic(target, *bytes, mode); !written) {
    return fail("failed to copy the provider list: " + written.error());
  }
  diag(tag::keychain, "Copied the provider list from " + quoted(*legacy) + " to " + quoted(target) +
                          ". The original was left in place.");
  return {};
}

std::string missing_key_message(std::string_view provider, std::string_view failure) {
  const std::string name = provider_name(provider);
  // Chooses the short sentence only for get's exact absent-key text; any other failure is quoted
  // as the reason.
  if (failure == "no key found for provider '" + std::string(provider) + "'") {
    return sentences::format(sentences::keys::missing_key, {name});
  }
  return sentences::format(sentences::keys::missing_key_with_reason, {name, failure});
}

// Covers every provider id except the first in provider_ids, so that one gets the
// unsupported-provider reply.
std::optional<std::string> key_guide_url(std::string_view provider) {
  if (provider == "openai" || provider == "google" || provider == "deepseek" || provider == "anthropic" ||
      provider == "openrouter") {
    return "https://" + std::string(update_notice::maker_host()) + "/docs/keys/" + std::string(provider);
  }
  return std::nullopt;
}

// Each site can be replaced at build time through its macro; the same five providers as
// key_guide_url are covered.
std::optional<std::string> provider_key_page_url(std::string_view provider) {
  if (provider == "openai") return std::string(MURN_OPENAI_KEY_SITE) + "/api-keys";
  if (provider == "google") return std::string(MURN_GOOGLE_KEY_SITE) + "/apikey";
  if (provider == "deepseek") return std::string(MURN_DEEPSEEK_KEY_SITE) + "/api_keys";
  if (provider == "anthropic") return std::string(MURN_ANTHROPIC_KEY_SITE) + "/settings/keys";
  if (provider == "openrouter") return std::string(MURN_OPENROUTER_KEY_SITE) + "/settings/keys";
  return std::nullopt;
}

}  // namespace murn::keychain

namespace murn {
namespace {

// A success becomes JSON null, so the reply carries no value.
Reply null_or(const Status& status) {
  if (!status) return Failure{status.error()};
  return ordered_json(nullptr);
}

// A state without a keyring is a start-up fault; answer it rather than crash.
const std::string no_keyring = "keychain access error: no keyring was set up";

void invalidate_held_keys(DaemonState& state) {
  // held_keys may be absent; only a successful store or delete leads here.
  if (state.held_keys) state.held_keys->invalidate();
}

}  // namespace

// Needs no keyring, since it reads only the list file.
Reply keychain_list(const DaemonState& state) {
  auto ids = keychain::list(state.app_data);
  if (!ids) return Failure{ids.error()};
  return ordered_json(*ids);
}

Reply keychain_check(const DaemonState& state, const std::string& provider) {
  if (!state.secrets) return fail(no_keyring);
  auto found = keychain::check(*state.secrets, provider);
  if (!found) return Failure{found.error()};
  return ordered_json(*found);
}

Reply keychain_store(DaemonState& state, const std::string& provider, const std::string& key) {
  if (!state.secrets) return fail(no_keyring);
  auto stored = keychain::store_or_replace_in(*state.secrets, state.app_data, provider, key);
  if (stored) invalidate_held_keys(state);
  return null_or(stored);
}

Reply keychain_delete(DaemonState& state, const std::string& provider) {
  if (!state.secrets) return fail(no_keyring);
  auto removed = keychain::remove(*state.secrets, state.app_data, provider);
  if (removed) invalidate_held_keys(state);
  return null_or(removed);
}

Reply open_key_guide(const DaemonState& state, const std::string& provider) {
  auto url = keychain::key_guide_url(provider);
  if (!url) return fail(std::string(sentences::keys::unsupported_provider));
  // A missing desktop counts as an open failure. Here the detail goes to the log and the reply is
  // fixed, while open_provider_key_page puts the error into its user sentence.
  if (auto opened = state.desktop ? state.desktop->open_uri(*url) : Status(fail("no desktop")); !opened) {
    diag(tag::shell, "Key guide did not open: " + opened.error());
    return fail("open_key_guide: open failed");
  }
  return ordered_json(nullptr);
}

Reply open_provider_key_page(const DaemonState& state, const std::string& provider) {
  auto url = keychain::provider_key_page_url(provider);
  if (!url) return fail(std::string(sentences::keys::unsupported_provider));
  if (auto opened = state.desktop ? state.desktop->open_uri(*url) : Status(fail("no desktop")); !opened) {
    return fail(sentences::format(sentences::keys::browser_did_not_open, {opened.error()}));
  }
  return ordered_json(nullptr);
}

}  // namespace murn
