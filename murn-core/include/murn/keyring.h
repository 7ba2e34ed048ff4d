// The keyring: generic secrets named by a service and an account, as the Secret Service stores them.
// Failures are technical lines (the library's message); callers turn them into founder sentences.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murn/result.h"

namespace murn {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Whether the keyring answers and its default collection is open. A locked one is offered the
  // keyring's own unlock prompt first. Fails with the reason ("the default keyring is locked" when
  // the founder declines, the prompt gets no answer in time or cannot be shown).
  virtual Status ready() { return {}; }

  // Whether an item exists, without unlocking the keyring or reading the secret.
  virtual Result<bool> exists(const std::string& service, const std::string& account) = 0;
  // The secret, or nullopt when no item exists. A locked item is offered the unlock prompt.
  virtual Result<std::optional<std::string>> read(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the item; a locked default keyring is offered the unlock prompt.
  virtual Status store(const std::string& service, const std::string& account, const std::string& secret,
                       const std::string& label) = 0;
  // Removes the item; true when one was there. Locked items are offered the unlock prompt.
  virtual Result<bool> remove(const std::string& service, const std::string& account) = 0;
  // The accounts that hold an item for `service`, without reading secrets or prompting; fails when
  // a match is locked.
  virtual Result<std::vector<std::string>> accounts(const std::string& service) = 0;
};

// How long the keyring's unlock prompt waits for the founder's answer (typing a password).
inline constexpr std::chrono::milliseconds keyring_unlock_limit = std::chrono::seconds(60);

// The user's default keyring through libsecret. Each call to the service gives up after `timeout`
// (an absent or hung Secret Service must not freeze the caller); an unlock prompt after
// keyring_unlock_limit. The prompt is never awaited on the thread of the GTK main loop: there a
// locked keyring fails at once. Test builds take the unlock limit from MURN_TEST_KEYRING_UNLOCK_MS.
std::unique_ptr<SecretStore> make_system_secret_store(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// An in-memory store for tests; `unavailable` makes every call fail like an unreachable service.
class MemorySecretStore : public SecretStore {
 public:
  Status ready() override;
  Result<bool> exists(const std::string& service, const std::string& account) override;
  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override;
  Status store(const std::string& service, const std::string& account, const std::string& secret,
               const std::string& label) override;
  Result<bool> remove(const std::string& service, const std::string& account) override;
  Result<std::vector<std::string>> accounts(const std::string& service) override;

  void set_unavailable(bool value);
  int reads() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool unavailable_ = false;
  int reads_ = 0;
};

}  // namespace murn
