#include "murn/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

namespace murn {

Result<fs::path> app_data_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg) / bundle_id;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".local" / "share" / bundle_id;
  return fail("Could not find the data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
}

Status ensure_private_dir(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("Failed to create " + partial.string() + ": " + os_error_text(errno));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail("Failed to create " + dir.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("Failed to create " + dir.string() + ": " + os_error_text(ENOTDIR));
  return {};
}

void narrow_to_owner(const fs::path& root) {
  auto narrow = [](const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return;
    (void)::chmod(p.c_str(), st.st_mode & 07700);
  };
  narrow(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    narrow(it->path());
  }
}

Result<fs::path> app_data_dir() {
  auto path = app_data_path();
  if (!path) return path;
  if (auto made = ensure_private_dir(*path); !made) return fail(made.error());
  return path;
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno ? errno : EINVAL;
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : os_error_text(err));
  }
  // Read straight into a string sized from the file, so a large file is neither copied nor grown
  // step by step; a file that grows meanwhile is still read to its end.
  std::string out;
  std::size_t have = 0;
  const std::size_t expected = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  out.resize(std::min(expected, max_bytes) + 1);
  for (;;) {
    if (have == out.size()) out.resize(std::min(out.size() * 2, max_bytes + 1));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > max_bytes) {
      ::close(fd);
      return fail("file is larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  out.resize(have);
  ::close(fd);
  return out;
}

Status write_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = target;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() & 0xffffffffu);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail("Failed to write " + target.string() + ": " + os_error_text(errno));
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("Failed to write " + target.string() + ": " + os_error_text(err));
  };
  // The mode given to open() is narrowed by the umask; set it exactly.
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("Failed to write " + target.string() + ": " + os_error_text(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("Failed to write " + target.string() + ": " + os_error_text(err));
  }
  return {};
}

FolderEntry read_folder_entry(DIR* dir) {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) return {errno == 0 ? FolderEntry::Kind::end : FolderEntry::Kind::unreadable, {}};
    std::string_view name = e->d_name;
    if (name != "." && name != "..") return {FolderEntry::Kind::name, std::string(name)};
  }
}

std::vector<std::string> folder_names(const fs::path& folder, const std::function<FolderEntry(DIR*)>& next) {
  // A stream that keeps failing at one place would otherwise be read for ever.
  constexpr int failures_in_a_row = 8;
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return out;
  for (int failed = 0; failed < failures_in_a_row;) {
    FolderEntry entry = next(dir.get());
    if (entry.kind == FolderEntry::Kind::end) break;
    if (entry.kind == FolderEntry::Kind::unreadable) {
      ++failed;
      continue;
    }
    failed = 0;
    out.push_back(std::move(entry.name));
  }
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string_view error_kind_of(std::string_view failure) {
  constexpr std::string_view mark = "(os error ";
  auto at = failure.rfind(mark);
  if (at == std::string_view::npos || !failure.ends_with(")")) return error_kind(0);
  int err = 0;
  for (char c : failure.substr(at + mark.size(), failure.size() - 1 - at - mark.size())) {
    if (c < '0' || c > '9' || err > 100000) return error_kind(0);
    err = err * 10 + (c - '0');
  }
  return error_kind(err);
}

std::string_view error_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    default: return "Other";
  }
}

}  // namespace murn
