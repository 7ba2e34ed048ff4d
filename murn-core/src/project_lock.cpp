/*
 * Guards one project folder against concurrent builds at two levels. lock_for hands every caller
 * in this process the same mutex for the same folder, keyed by its canonical path. FolderLock
 * holds an exclusive flock on build.lock inside the per-folder state directory that
 * build_state_folder names, which also keeps other processes out. The flock is held until the
 * FolderLock is destroyed or assigned over.
 */
#include "murn/project_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <system_error>
#include <unordered_map>

#include "fd.h"
#include "murn/diag.h"
#include "murn/executor.h"
#include "murn/files.h"
#include "murn/signing.h"

namespace murn::project_lock {
namespace {

// Falls back to the path as written when it cannot be canonicalised. A folder that does not exist
// yet may therefore get a different key than it will once it exists.
std::string lock_key(const std::filesystem::path& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  return ec ? folder.string() : canonical.string();
}

constexpr const char* kLockName = "build.lock";

}  // namespace

std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& folder) {
  std::string key = lock_key(folder);
  static std::mutex table_mu;
  // Allocated once and never freed, so the table is never destroyed during exit while another
  // thread might still use it.
  static auto* table = new std::unordered_map<std::string, std::shared_ptr<std::mutex>>();
  std::lock_guard guard(table_mu);
  auto& entry = (*table)[key];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

std::filesystem::path build_state_folder(const std::filesystem::path& app_data, const std::filesystem::path& folder) {
  // The state directory name is the first 32 hex characters of the SHA-256 of the lock key.
  return app_data / "builds" / signing::sha256_hex(lock_key(folder)).substr(0, 32);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

FolderLock::Taken FolderLock::try_take(const std::filesystem::path& state) {
  // A lock already held is reported as taken without touching the file again.
  if (fd_ >= 0) return Taken::Yes;
  if (!ensure_private_dir(state)) return Taken::Unavailable;
  Fd dir(::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return Taken::Unavailable;
  // Two attempts: if the first finds something other than a plain file at the name, it is renamed
  // aside and the open is tried once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Non-blocking, so that a pipe in its place does not wait for a writer.
    Fd fd(::openat(dir.fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    struct stat st{};
    const bool plain = fd.ok() && ::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!plain) {
      // An opened non-regular file, or ELOOP, EISDIR or ENXIO, means something other than a plain
      // file sits at the name. Any other open error, or a failed rename, gives Unavailable.
      if (fd.ok() || errno == ELOOP || errno == EISDIR || errno == ENXIO) {
        const std::string aside = std::string(kLockName) + ".set-aside-" + executor::random_suffix();
        fd.reset();
        if (::renameat(dir.fd, kLockName, dir.fd, aside.c_str()) == 0) {
          diag(tag::executor, "The build lock was not a plain file; it is set aside as " + (state / aside).string());
          continue;
        }
      }
      return Taken::Unavailable;
    }
    // LOCK_NB returns at once: a lock held elsewhere gives Busy, an interrupted call is retried,
    // and any other failure gives Unavailable.
    while (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? Taken::Busy : Taken::Unavailable;
    }
    // Ownership moves from the local Fd to fd_, so the descriptor, and with it the lock, outlives
    // this call.
    fd_ = std::exchange(fd.fd, -1);
    return Taken::Yes;
  }
  return Taken::Unavailable;
}

}  // namespace murn::project_lock
