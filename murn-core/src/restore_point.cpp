// The restore point on disk: saved before a build writes, removed when it ends, and put back by
// the next build when a build died in between.
//
// Everything inside ".murn" is reached from an open descriptor of the project folder without
// following a link; the project's files are put back through the same walking reads and writes as
// the build's own write.
#include "murn/restore_point.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "git_internal.h"
#include "murn/diag.h"
#include "murn/file_names.h"
#include "murn/files.h"
#include "murn/json.h"
#include "murn/sentences.h"
#include "murn/signing.h"
#include "murn/text.h"

namespace murn::executor {
namespace {

namespace s = sentences::build;

constexpr std::string_view kSchema = "murn.restore-point/v1";
constexpr std::string_view kFolderName = "restore-point";
constexpr std::string_view kTempPrefix = "restore-point.tmp-";
constexpr std::string_view kDamagedName = "restore-point.damaged";
constexpr std::string_view kManifest = "manifest.json";
constexpr std::size_t kLargestManifest = 16u << 20;
constexpr std::size_t kMostFiles = 100000;
constexpr std::size_t kLongestPath = 4096;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

fs::path canonical_or_given(const fs::path& root) {
  std::error_code ec;
  auto canonical = fs::canonical(root, ec);
  return ec ? root : canonical;
}

// The project's ".murn" folder, opened without following a link; made when `create` and missing.
Fd open_murn(const fs::path& root, bool create, int& err) {
  err = 0;
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok()) {
    err = errno;
    return Fd();
  }
  int fd = ::openat(top.fd, ".murn", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(top.fd, ".murn", 0755) != 0 && errno != EEXIST) {
      err = errno;
      return Fd();
    }
    ::fsync(top.fd);
    fd = ::openat(top.fd, ".murn", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) err = errno;
  return Fd(fd);
}

Status write_synced(int dir, const std::string& name, std::string_view bytes) {
  Fd f(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.ok()) return fail(name + ": " + os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(name + ": " + os_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return fail(name + ": " + os_error_text(errno));
  return {};
}

Result<std::string> read_in(int dir, const std::string& name, std::size_t limit) {
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f.ok()) return fail(name + ": " + std::string(error_kind(errno)));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(name + ": not a regular file");
  if (static_cast<std::size_t>(st.st_size) > limit) return fail(name + ": too large");
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(name + ": " + std::string(error_kind(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != out.size()) return fail(name + ": shorter than it said");
  return out;
}

// Removes the folder `name` in `dir` with the plain files in it; anything else in it stays.
void remove_flat_folder(int dir, const std::string& name) {
  int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner < 0) {
    ::unlinkat(dir, name.c_str(), 0);  // a file or a link where the folder was
    return;
  }
  for (const auto& n : names_in_folder(inner, [](std::string_view) { return true; })) ::unlinkat(inner, n.c_str(), 0);
  ::close(inner);
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// Half-made or half-removed points of a process that died while saving or dropping one.
void remove_temporary_points(int murn) {
  for (const auto& n : names_in_folder(murn, [](std::string_view n) { return n.starts_with(kTempPrefix); }))
    remove_flat_folder(murn, n);
}

// A project-relative path as a build writes it: no root, no "..", no empty part, no protected
// folder, UTF-8, and not absurdly long.
bool plain_project_path(const std::string& rel) {
  if (rel.empty() || rel.size() > kLongestPath || rel.find('\0') != std::string::npos || !text::valid_utf8(rel))
    return false;
  std::size_t start = 0;
  while (true) {
    auto slash = rel.find('/', start);
    std::string_view part(rel.data() + start, (slash == std::string::npos ? rel.size() : slash) - start);
    if (part.empty() || part == ".." || file_names::protected_folder_name(part)) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

bool sha_text(const json& v) {
  if (!v.is_string()) return false;
  const auto& t = v.get_ref<const std::string&>();
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct SavedFile {
  std::string path;
  std::optional<std::string> before;
  std::string written_sha;
};

struct Saved {
  std::string head;
  std::vector<SavedFile> files;
  std::vector<std::string> new_folders;
};

// The whole point as read back, or why it cannot be trusted.
Result<Saved> read_saved(int point) {
  auto text = read_in(point, std::string(kManifest), kLargestManifest);
  if (!text) return fail(text.error());
  auto doc = parse_strict(*text);
  if (!doc) return fail("the manifest is not JSON");
  const json& m = *doc;
  if (!m.is_object() || m.value("schema", json()) != kSchema) return fail("the manifest is not one this version writes");
  Saved saved;
  auto head = m.find("head");
  if (head == m.end() || !head->is_string() || head->get_ref<const std::string&>().size() > 64)
    return fail("the manifest names no history state");
  saved.head = head->get<std::string>();
  auto files = m.find("files");
  auto folders = m.find("new_folders");
  if (files == m.end() || !files->is_array() || files->size() > kMostFiles) return fail("the manifest lists no files");
  if (folders == m.end() || !folders->is_array() || folders->size() > kMostFiles)
    return fail("the manifest lists no folders");
  for (std::size_t i = 0; i < files->size(); ++i) {
    const json& f = (*files)[i];
    if (!f.is_object()) return fail("an entry is not an object");
    auto path = f.find("path");
    auto had = f.find("before");
    auto written = f.find("written_sha256");
    if (path == f.end() || !path->is_string() || !plain_project_path(path->get<std::string>()))
      return fail("an entry's path is not a plain path inside the project");
    if (had == f.end() || !had->is_boolean() || written == f.end() || !sha_text(*written))
      return fail("an entry is incomplete");
    SavedFile file{path->get<std::string>(), std::nullopt, written->get<std::string>()};
    if (had->get<bool>()) {
      auto want = f.find("before_sha256");
      if (want == f.end() || !sha_text(*want)) return fail("an entry is incomplete");
      auto bytes = read_in(point, std::to_string(i), std::size_t(1) << 40);
      if (!bytes) return fail("a held file is missing (" + bytes.error() + ")");
      if (signing::sha256_hex(*bytes) != want->get<std::string>()) return fail("a held file does not match its hash");
      file.before = std::move(*bytes);
    }
    saved.files.push_back(std::move(file));
  }
  for (const auto& d : *folders) {
    if (!d.is_string() || !plain_project_path(d.get<std::string>())) return fail("a folder is not a plain path inside the project");
    saved.new_folders.push_back(d.get<std::string>());
  }
  return saved;
}

// Whether HEAD's tree holds every file as the build wrote it: the build's own commit was made. A
// commit of something else since (a decision saved in between) does not count.
bool written_files_in_history(const fs::path& root, const std::vector<SavedFile>& files) {
  git::ensure_init();
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, root.c_str()) != 0) {
    git_error_clear();
    return false;
  }
  git::Owned<git_repository, git_repository_free> repo(raw);
  git_object* head = nullptr;
  if (git_revparse_single(&head, repo.get(), "HEAD^{tree}") != 0) {
    git_error_clear();
    return false;
  }
  git::Owned<git_object, git_object_free> tree(head);
  for (const auto& f : files) {
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, reinterpret_cast<git_tree*>(tree.get()), f.path.c_str()) != 0) {
      git_error_clear();
      return false;
    }
    git::Owned<git_tree_entry, git_tree_entry_free> entry(raw_entry);
    git_blob* raw_blob = nullptr;
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB ||
        git_blob_lookup(&raw_blob, repo.get(), git_tree_entry_id(entry.get())) != 0) {
      git_error_clear();
      return false;
    }
    git::Owned<git_blob, git_blob_free> blob(raw_blob);
    std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                           static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    if (signing::sha256_hex(bytes) != f.written_sha) return false;
  }
  return true;
}

// Moves a point that cannot be trusted out of the way, keeping it for a person to look at.
void set_aside(int murn) {
  remove_flat_folder(murn, std::string(kDamagedName));
  if (::renameat(murn, std::string(kFolderName).c_str(), murn, std::string(kDamagedName).c_str()) != 0)
    remove_flat_folder(murn, std::string(kFolderName));
  ::fsync(murn);
}

}  // namespace

std::string history_head(const fs::path& root) {
  git::ensure_init();
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, root.c_str()) != 0) {
    git_error_clear();
    return "";
  }
  git::Owned<git_repository, git_repository_free> repo(raw);
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo.get(), "HEAD") != 0) {
    git_error_clear();
    return "";
  }
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &oid);
  return hex;
}

Status save_restore_point(const RestorePoint& point, const fs::path& root, const std::string& head) {
  const fs::path canonical = canonical_or_given(root);
  int err = 0;
  Fd murn = open_murn(canonical, true, err);
  if (!murn.ok()) return fail("the project's .murn folder could not be opened: " + os_error_text(err));
  struct stat st{};
  if (::fstatat(murn.fd, std::string(kFolderName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail("an earlier restore point is still there");

  ordered_json files = ordered_json::array();
  for (const auto& h : point.held) {
    ordered_json entry;
    entry["path"] = h.path;
    entry["before"] = h.before.has_value();
    if (h.before) entry["before_sha256"] = signing::sha256_hex(*h.before);
    entry["written_sha256"] = signing::sha256_hex(h.written);
    files.push_back(std::move(entry));
  }
  ordered_json folders = ordered_json::array();
  for (const auto& dir : point.new_folders) {
    auto rel = dir.lexically_relative(point.root).generic_string();
    if (plain_project_path(rel)) folders.push_back(rel);
  }
  ordered_json manifest;
  manifest["schema"] = kSchema;
  manifest["head"] = head;
  manifest["files"] = std::move(files);
  manifest["new_folders"] = std::move(folders);

  const std::string temp = std::string(kTempPrefix) + random_suffix();
  if (::mkdirat(murn.fd, temp.c_str(), 0700) != 0) return fail(temp + ": " + os_error_text(errno));
  auto give_up = [&](std::string why) -> Status {
    remove_flat_folder(murn.fd, temp);
    return fail("the restore point could not be saved: " + why);
  };
  Fd dir(::openat(murn.fd, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return give_up(os_error_text(errno));
  for (std::size_t i = 0; i < point.held.size(); ++i) {
    if (!point.held[i].before) continue;
    if (auto ok = write_synced(dir.fd, std::to_string(i), *point.held[i].before); !ok) return give_up(ok.error());
  }
  std::string text;
  try {
    text = manifest.dump();
  } catch (const json::exception& e) {
    return give_up(e.what());
  }
  if (auto ok = write_synced(dir.fd, std::string(kManifest), text); !ok) return give_up(ok.error());
  if (::fsync(dir.fd) != 0) return give_up(os_error_text(errno));
  if (::renameat(murn.fd, temp.c_str(), murn.fd, std::string(kFolderName).c_str()) != 0)
    return give_up(os_error_text(errno));
  if (::fsync(murn.fd) != 0) {
    int e = errno;
    drop_restore_point(canonical);
    return fail("the restore point could not be saved: " + os_error_text(e));
  }
  return {};
}

void drop_restore_point(const fs::path& root) {
  int err = 0;
  Fd murn = open_murn(canonical_or_given(root), false, err);
  if (!murn.ok()) return;
  const std::string away = std::string(kTempPrefix) + random_suffix();
  if (::renameat(murn.fd, std::string(kFolderName).c_str(), murn.fd, away.c_str()) != 0) return;
  ::fsync(murn.fd);
  remove_flat_folder(murn.fd, away);
}

std::optional<Interrupted> recover_interrupted_build(const fs::path& root) {
  const fs::path canonical = canonical_or_given(root);
  int err = 0;
  Fd murn = open_murn(canonical, false, err);
  if (!murn.ok()) return std::nullopt;
  remove_temporary_points(murn.fd);
  Fd point(::openat(murn.fd, std::string(kFolderName).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!point.ok() && errno == ENOENT) return std::nullopt;

  auto damaged = [&](const std::string& why) {
    diag(tag::executor, "The last build was interrupted, but its restore point is damaged (" + why +
                            "); no file was put back, and the files are left as they are");
    set_aside(murn.fd);
    return Interrupted{Interrupted::Kind::Damaged, 0, {}};
  };
  if (!point.ok()) return damaged("it is not a folder");
  auto saved = read_saved(point.fd);
  if (!saved) return damaged(saved.error());

  if (saved->head != history_head(canonical) && written_files_in_history(canonical, saved->files)) {
    diag(tag::executor, "The last build was interrupted after its change was saved to the history; its files stay");
    drop_restore_point(canonical);
    return Interrupted{Interrupted::Kind::Committed, 0, {}};
  }

  Interrupted found;
  for (const auto& f : saved->files) {
    remove_write_leftovers_under(canonical, f.path);
    if (auto reason = reaches_protected(canonical, canonical / f.path)) {
      diag(tag::executor, "could not put a file back: " + *reason);
      found.left.not_put_back.push_back(f.path);
      continue;
    }
    int read_err = 0;
    auto now = read_file_under(canonical, f.path, read_err);
    if (!now) {
      if (read_err == ENOENT || read_err == ENOTDIR) {
        if (f.before) found.left.changed_since.push_back(f.path);
      } else {
        diag(tag::executor, "could not read a file to put it back: " + std::string(error_kind(read_err)));
        found.left.not_put_back.push_back(f.path);
      }
      continue;
    }
    if (f.before && *now == *f.before) continue;
    if (signing::sha256_hex(*now) != f.written_sha) {
      found.left.changed_since.push_back(f.path);
      continue;
    }
    Status restored = f.before ? write_file_under(canonical, f.path, *f.before) : remove_file_under(canonical, f.path);
    if (!restored) {
      diag(tag::executor, "could not put a file back: " + restored.error());
      found.left.not_put_back.push_back(f.path);
      continue;
    }
    ++found.put_back;
  }
  for (const auto& dir : saved->new_folders) remove_empty_folder_under(canonical, dir);
  found.kind = found.left.empty() ? Interrupted::Kind::PutBack : Interrupted::Kind::Partly;
  diag(tag::executor, "The last build was interrupted; put back " + std::to_string(found.put_back) + " of " +
                          std::to_string(saved->files.size()) + " file(s), " +
                          std::to_string(found.left.changed_since.size()) + " changed since, " +
                          std::to_string(found.left.not_put_back.size()) + " could not be put back");
  drop_restore_point(canonical);
  return found;
}

std::optional<std::string> interrupted_sentence(const Interrupted& found) {
  switch (found.kind) {
    case Interrupted::Kind::PutBack:
      if (found.put_back == 0) return std::nullopt;  // it ended before writing anything
      return std::string(s::interrupted_put_back);
    case Interrupted::Kind::Partly: return std::string(s::interrupted_partly);
    case Interrupted::Kind::Damaged: return std::string(s::interrupted_unreadable);
    case Interrupted::Kind::Committed: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace murn::executor
