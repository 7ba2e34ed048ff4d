// Key checkers for project-reading tests: the real outgoing-text check over an in-memory keyring
// (optionally holding one provider key), and checkers that cannot run or report given places.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "murn/keychain.h"
#include "murn/keyring.h"
#include "murn/message_check.h"
#include "murn/project_read.h"

namespace murn::testing {

inline project_read::KeyChecker shape_checker(std::string held = {}) {
  auto store = std::make_shared<MemorySecretStore>();
  if (!held.empty()) (void)store->store(std::string(keychain::service), "openai", held, "test key");
  return message_check::key_checker(std::make_shared<HeldKeys>(store));
}

inline project_read::KeyChecker broken_checker() {
  return [](std::string_view) {
    project_read::KeyVerdict v;
    v.kind = project_read::KeyVerdict::Kind::could_not_check;
    return v;
  };
}

inline project_read::KeyVerdict found_at(std::vector<project_read::Place> at) {
  project_read::KeyVerdict v;
  v.kind = project_read::KeyVerdict::Kind::key_found;
  v.at = std::move(at);
  return v;
}

}  // namespace murn::testing
