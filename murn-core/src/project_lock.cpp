#include "murn/project_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <system_error>
#include <unordered_map>

namespace murn::project_lock {

std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  std::string key = ec ? folder.string() : canonical.string();

  static std::mutex table_mu;
  static auto* table = new std::unordered_map<std::string, std::shared_ptr<std::mutex>>();
  std::lock_guard guard(table_mu);
  auto& entry = (*table)[key];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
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

FolderLock::Taken FolderLock::try_take(const std::filesystem::path& folder) {
  if (fd_ >= 0) return Taken::Yes;
  int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return Taken::Unavailable;
  if (::mkdirat(top, ".murn", 0755) != 0 && errno != EEXIST) {
    ::close(top);
    return Taken::Unavailable;
  }
  int murn = ::openat(top, ".murn", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(top);
  if (murn < 0) return Taken::Unavailable;
  int fd = ::openat(murn, "build.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  ::close(murn);
  if (fd < 0) return Taken::Unavailable;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Taken::Unavailable;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? Taken::Busy : Taken::Unavailable;
  }
  fd_ = fd;
  return Taken::Yes;
}

}  // namespace murn::project_lock
