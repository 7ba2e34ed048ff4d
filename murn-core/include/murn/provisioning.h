// The installation's signing key and its install record ("install.json" in the application-data
// folder) kept in step: made together on a fresh installation, refused when only one exists, and
// compared before each build. Never adopts, replaces or rewrites either.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "murn/result.h"
#include "murn/signing.h"

namespace murn {
class SecretStore;
}

namespace murn::provisioning {

namespace fs = std::filesystem;

inline constexpr std::uint32_t schema_version = 1;
inline constexpr std::chrono::seconds startup_limit{10};

struct InstallRecord {
  std::uint32_t schema_version = 1;
  std::string install_id;       // 32 lowercase hex characters
  std::string key_fingerprint;  // 16 lowercase hex characters
  std::string created_at;       // RFC 3339, UTC, "+00:00"
};

// The success of the start-up check.
struct ProvisionOutcome {
  enum class Kind { Minted, AlreadyProvisioned };
  Kind kind = Kind::AlreadyProvisioned;
  std::string fingerprint;  // Minted: the new key's; AlreadyProvisioned: the recorded one
  std::string install_id;   // Minted only

  // `Minted { fingerprint: "…", install_id: "…" }`, `AlreadyProvisioned { recorded_fingerprint: "…" }`.
  std::string diagnostic() const;
};

// A refusal. detail() is the technical text for the log and "Copy details"; user_message() the
// founder's sentence (murn/sentences.h).
struct ProvisionError {
  enum class Kind { CouldNotCheck, KeyMissing, KeyMismatch, KeyWithoutRecord, KeychainTimeout };
  Kind kind = Kind::CouldNotCheck;
  std::string message;               // CouldNotCheck
  fs::path record_path;              // all but CouldNotCheck
  std::string recorded_fingerprint;  // KeyMissing, KeyMismatch
  std::string held_fingerprint;      // KeyMismatch
  std::string created_at;            // KeyMissing
  std::int64_t seconds = 0;          // KeychainTimeout

  std::string detail() const;
  std::string user_message() const;
  // "CouldNotCheck", "KeyMissing", …
  std::string_view name() const;
};

using Provisioned = std::variant<ProvisionOutcome, ProvisionError>;

fs::path record_path_in(const fs::path& app_data);

// The record, nullopt when "install.json" does not exist, or a failure text.
Result<std::optional<InstallRecord>> read_install_record(const fs::path& app_data);
// The record's file text (pretty, two spaces, no final line break).
std::string install_record_text(const InstallRecord& record);
// Writes "install.json" through a temporary name beside it, mode 0600.
Status write_install_record(const fs::path& app_data, const InstallRecord& record);

// Whether the keyring holds the item; never unlocks the keyring or reads the secret.
Result<bool> key_exists(SecretStore& store, const std::string& service, const std::string& account);

// The check itself, on the calling thread.
Provisioned ensure_provisioned_in(const fs::path& app_data, SecretStore& store, const std::string& service,
                                  const std::string& account);

// ensure_provisioned_in on a worker thread of its own, waited for at most `limit`; the worker is not
// joined. When the limit passes before the worker began storing a new key, the worker stores
// nothing and the answer is KeychainTimeout. When it passes while a new key and its record are
// being stored, the wait goes on until both are in place or both are gone, so a time-out never
// leaves a key without its record. The worker shares ownership of `store`.
Provisioned ensure_provisioned_within(const fs::path& app_data, std::shared_ptr<SecretStore> store,
                                      const std::string& service, const std::string& account,
                                      std::chrono::milliseconds limit);

// Start-up's call: the signing key's item (signing::key_service, signing::key_account), 10 seconds.
Provisioned ensure_provisioned(const fs::path& app_data, std::shared_ptr<SecretStore> store);

// The check before a build, with the key pair the build read: nullopt when the build may go on
// (also when there is no record), else KeyMismatch or CouldNotCheck.
std::optional<ProvisionError> verify_key_matches_record(const fs::path& app_data, const signing::KeyPair& pair);

// RFC 3339 in UTC with "+00:00", a fraction only when non-zero (3, 6 or 9 digits).
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace murn::provisioning
