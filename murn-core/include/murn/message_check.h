// The outgoing-text check: every text that leaves for an AI gets one verdict, "clear",
// "key_found" (level and places) or "could_not_check". Keys are found by shape and by comparison
// with the founder's stored provider keys, which HeldKeys reads from the keyring once and holds.
// The keys are never logged, printed or copied anywhere but into the held list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/command.h"
#include "murn/json.h"
#include "murn/keyring.h"
#include "murn/velmor.h"

namespace murn {

struct DaemonState;

namespace message_check {

// A place in the text in UTF-16 code units, end exclusive.
struct Place {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Place&, const Place&) = default;
};

enum class Level { certain, probable };

struct Verdict {
  enum class Kind { clear, key_found, could_not_check };
  Kind kind = Kind::clear;
  Level level = Level::certain;  // key_found only
  std::vector<Place> at;         // key_found only: sorted, never overlapping or touching
  // key_found only: the places among `at` that hold one of the stored provider keys, sorted.
  std::vector<Place> held;
};

// {"verdict":"clear"} | {"verdict":"key_found","level":"certain","at":[{"start":4,"end":44}]} |
// {"verdict":"could_not_check"}
ordered_json to_json(const Verdict& verdict);
// The same answer as text, written without a tree: a message full of keys has hundreds of thousands
// of places, whose tree would cost several times the check itself.
std::string to_json_text(const Verdict& verdict);
// The same text as bytes, for a raw answer (which then needs no copy).
std::vector<std::uint8_t> to_json_bytes(const Verdict& verdict);

// Byte spans to places: empty spans dropped, sorted, touching spans merged, offsets in UTF-16.
std::vector<Place> places(std::string_view text, std::vector<velmor::Span> spans);

// The log lines of a load (they carry counts and provider ids, never keys).
std::string holding_line(std::size_t count);
std::string read_failed_line(std::string_view provider);

// The six providers, in the order their keys are read.
const std::vector<std::string>& provider_order();

// One stored key as the keyring gives it.
struct KeyRead {
  enum class Kind { key, none, failed };
  Kind kind = Kind::none;
  std::string key;
};
KeyRead read_from_keychain(SecretStore& store, const std::string& provider);

}  // namespace message_check

// The stored provider keys, held for comparison with outgoing text. One mutex serialises loading,
// comparison, preload and invalidation; the shape finders run outside it. Shared by reference
// counting between the shell state, the preload thread, the command and every key checker.
class HeldKeys {
 public:
  explicit HeldKeys(std::shared_ptr<SecretStore> store);

  // The verdict on `text`. Loads the keys first when they are not loaded (the shapes are sought on
  // a second thread meanwhile); with the keyring unreachable the verdict is "could_not_check"
  // unless a certain shape is found.
  message_check::Verdict check(std::string_view text);
  // Loads the keys when they are not loaded; whether they are loaded afterwards.
  bool preload();
  // Forgets the keys, so the next check reads the keyring again.
  void invalidate();

 private:
  bool ensure_loaded();  // mu_ held

  std::shared_ptr<SecretStore> store_;
  std::mutex mu_;
  // C++ mutexes are not poisoned by a thread that dies holding them, so there is no broken state.
  std::optional<std::vector<std::string>> keys_;
};

namespace message_check {

// A function from a text to its verdict, bound to shared held keys (a null pointer means the
// keys are never available).
using KeyChecker = std::function<Verdict(std::string_view)>;
KeyChecker key_checker(std::shared_ptr<HeldKeys> held);

// The verdict's JSON when the check itself could not run (the command's worker failed).
ordered_json could_not_check_json();

}  // namespace message_check

// Command body: the verdict on `message` as JSON. Never fails: anything that goes wrong while
// checking answers {"verdict":"could_not_check"}. Blocks on the keyring; run it on a worker.
Reply check_message_for_key(const DaemonState& state, std::string_view message);

}  // namespace murn
