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

// The folder where this installation keeps one project's build state (its lock and its restore
// point): "builds/{key}" in the application-data folder, the key the first 32 hex characters of the
// SHA-256 of the project folder's canonical path (the path as written when it cannot be resolved).
// No clone, archive or project test can plant or change anything there.
std::filesystem::path build_state_folder(const std::filesystem::path& app_data, const std::filesystem::path& folder);

// The lock other processes see: an flock on "build.lock" in a project's folder of build state,
// held while this object lives. A build holds it for its whole run, beside the mutex of this
// process, so a second Murn neither builds the same folder at once nor puts back a live build's
// files.
class FolderLock {
 public:
  enum class Taken { Yes, Busy, Unavailable };
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  // Tries once, without waiting, in the folder of build state `state` (made, mode 0700, when
  // missing). Busy: another process (or another open of it) holds it; Unavailable: the folder or
  // the lock file could not be made or opened. An entry in the lock's place that is not a plain
  // file is set aside under a name of its own, and the lock made afresh.
  Taken try_take(const std::filesystem::path& state);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Runs `work` on this thread while holding the folder's lock, waiting for it as long as it takes.
template <class Work>
auto with_project_lock(const std::filesystem::path& folder, Work&& work) -> decltype(work()) {
  auto mutex = lock_for(folder);
  std::lock_guard guard(*mutex);
  return std::forward<Work>(work)();
}

}  // namespace murn::project_lock
