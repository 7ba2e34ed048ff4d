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

// The lock other processes see: an flock on ".murn/build.lock" in the project folder, held while
// this object lives. A build holds it for its whole run, beside the mutex of this process, so a
// second Murn neither builds the same folder at once nor puts back a live build's files.
class FolderLock {
 public:
  enum class Taken { Yes, Busy, Unavailable };
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  // Tries once, without waiting. Busy: another process (or another open of it) holds it;
  // Unavailable: the lock file could not be made or opened (the folder is read-only, say).
  Taken try_take(const std::filesystem::path& folder);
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
