// One lock per project folder, keyed by the folder's canonical path (or the path as written when
// it cannot be resolved). A build holds it for its whole run and a decision save around its commit,
// so the two never interleave on one project. The table only grows; the lock is not re-entrant.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

namespace murn::project_lock {

// The shared mutex of `folder`, made on first use. C++ mutexes do not poison: a holder that threw
// has released it on unwinding, and the next holder takes it normally.
std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& folder);

// Runs `work` on this thread while holding the folder's lock, waiting for it as long as it takes.
template <class Work>
auto with_project_lock(const std::filesystem::path& folder, Work&& work) -> decltype(work()) {
  auto mutex = lock_for(folder);
  std::lock_guard guard(*mutex);
  return std::forward<Work>(work)();
}

}  // namespace murn::project_lock
