// The restore point on disk: saved before a build writes, removed when it ends, and put back by
// the next build when a build died in between.
//
// Everything inside ".murn" is reached from an open descriptor of the project folder without
// following a link; the project's files are put back through the same walking reads and writes as
// the build's own write.
#include "murn/restore_point.h"

#include <fcntl.h>
#include <git2.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>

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

constexpr std::string_view kSchema = "murn.restore-point/v2";
constexpr std::string_view kFolderName = "restore-point";
constexpr std::string_view kTempPrefix = "restore-point.tmp-";
constexpr std::string_view kDamagedName = "restore-point.damaged";
constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kMac = "manifest.mac";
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

bool hex_of(const json& v, std::size_t size) {
  if (!v.is_string()) return false;
  const auto& t = v.get_ref<const std::string&>();
  return t.size() == size && std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The MAC of a manifest: over the canonical project folder and the manifest's exact bytes.
std::string manifest_mac(const PointKey& key, const fs::path& canonical, std::string_view manifest) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  const std::string& folder = canonical.native();
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(folder.data()), folder.size() + 1);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size());
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, out);
  char hex[crypto_auth_hmacsha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, out, sizeof out);
  sodium_memzero(&st, sizeof st);
  return hex;
}

// Whether the history (the index or HEAD) holds anything of the project's saved point: such a
// point came with the files, not from a build here.
bool point_tracked_in_history(const fs::path& canonical) {
  git::ensure_init();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, canonical.c_str(), 0, nullptr) != 0) {
    git_error_clear();
    return false;
  }
  git::Owned<git_repository, git_repository_free> repo(raw);
  const char* workdir = git_repository_workdir(repo.get());
  if (!workdir) return false;
  std::error_code ec;
  auto top = fs::canonical(workdir, ec);
  if (ec) return false;
  auto rel = canonical.lexically_relative(top).generic_string();
  const std::string prefix = (rel.empty() || rel == "." ? "" : rel + "/") + std::string(kSavedRestorePoint);
  bool tracked = false;
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo.get()) == 0) {
    git::Owned<git_index, git_index_free> index(raw_index);
    std::size_t pos = 0;
    if (git_index_find_prefix(&pos, index.get(), (prefix + "/").c_str()) == 0) tracked = true;
  }
  git_object* head = nullptr;
  if (!tracked && git_revparse_single(&head, repo.get(), "HEAD^{tree}") == 0) {
    git::Owned<git_object, git_object_free> tree(head);
    git_tree_entry* entry = nullptr;
    if (git_tree_entry_bypath(&entry, reinterpret_cast<git_tree*>(tree.get()), prefix.c_str()) == 0) {
      tracked = true;
      git_tree_entry_free(entry);
    }
  }
  git_error_clear();
  return tracked;
}

struct SavedFile {
  std::string path;
  std::optional<std::string> before;
  std::string written_sha;
};

struct Saved {
  std::string head;
  std::string blueprint_id;
  std::optional<std::string> thread_id;
  std::string write_suffix;
  std::vector<SavedFile> files;
  std::vector<std::string> new_folders;
};

// The whole point as read back, or why it cannot be trusted: it must carry this installation's MAC
// for this folder before any of it is believed.
Result<Saved> read_saved(int point, const fs::path& canonical, const PointKey& key) {
  auto mac = read_in(point, std::string(kMac), 256);
  if (!mac) return fail("it carries no seal of this computer (" + mac.error() + ")");
  auto text = read_in(point, std::string(kManifest), kLargestManifest);
  if (!text) return fail(text.error());
  const std::string want = manifest_mac(key, canonical, *text);
  if (mac->size() != want.size() || sodium_memcmp(mac->data(), want.data(), want.size()) != 0)
    return fail("it was not made by this computer for this folder");
  auto doc = parse_strict(*text);
  if (!doc) return fail("the manifest is not JSON");
  const json& m = *doc;
  if (!m.is_object() || m.value("schema", json()) != kSchema) return fail("the manifest is not one this version writes");
  if (m.value("folder", json()) != canonical.string()) return fail("it was made for another folder");
  Saved saved;
  auto head = m.find("head");
  if (head == m.end() || !head->is_string() || head->get_ref<const std::string&>().size() > 64)
    return fail("the manifest names no history state");
  auto plan = m.find("blueprint_id");
  auto thread = m.find("thread_id");
  auto suffix = m.find("write_suffix");
  if (plan == m.end() || !plan->is_string() || plan->get_ref<const std::string&>().size() > 200 ||
      thread == m.end() || !(thread->is_null() || (thread->is_string() && thread->get_ref<const std::string&>().size() <= 200)) ||
      suffix == m.end() || !hex_of(*suffix, 12))
    return fail("the manifest does not name its build");
  saved.blueprint_id = plan->get<std::string>();
  if (thread->is_string()) saved.thread_id = thread->get<std::string>();
  saved.write_suffix = suffix->get<std::string>();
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
      // Sized before it is read: nothing larger than a build writes was ever held.
      auto bytes = read_in(point, std::to_string(i), kLargestWrittenFile);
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

// Whether the build's own commit ("executor: {plan}") was made after `head`, the history state
// the point recorded before the write: then its change is in the history.
bool build_commit_after(const fs::path& root, const std::string& head, const std::string& blueprint_id) {
  git::ensure_init();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    git_error_clear();
    return false;
  }
  git::Owned<git_repository, git_repository_free> repo(raw);
  git_revwalk* raw_walk = nullptr;
  if (git_revwalk_new(&raw_walk, repo.get()) != 0) {
    git_error_clear();
    return false;
  }
  git::Owned<git_revwalk, git_revwalk_free> walk(raw_walk);
  if (git_revwalk_push_head(walk.get()) != 0) {
    git_error_clear();
    return false;
  }
  git_oid before;
  if (!head.empty()) {
    if (git_oid_fromstr(&before, head.c_str()) != 0 || git_revwalk_hide(walk.get(), &before) != 0) {
      git_error_clear();
      return false;  // the recorded state is gone from the history: nothing to tell by
    }
  }
  const std::string subject = "executor: " + blueprint_id;
  git_oid oid;
  for (int seen = 0; seen < 10000 && git_revwalk_next(&oid, walk.get()) == 0; ++seen) {
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup(&raw_commit, repo.get(), &oid) != 0) continue;
    git::Owned<git_commit, git_commit_free> commit(raw_commit);
    std::string_view message = git_commit_message(commit.get()) ? git_commit_message(commit.get()) : "";
    if (message.starts_with(subject) && (message.size() == subject.size() || message[subject.size()] == '\n'))
      return true;
  }
  git_error_clear();
  return false;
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

Status save_restore_point(const RestorePoint& point, const fs::path& root, const PointOwner& owner,
                          const PointKey& key) {
  const fs::path canonical = canonical_or_given(root);
  int err = 0;
  Fd murn = open_murn(canonical, true, err);
  if (!murn.ok()) return fail("the project's .murn folder could not be opened: " + os_error_text(err));
  struct stat st{};
  if (::fstatat(murn.fd, std::string(kFolderName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail("an earlier restore point is still there");

  ordered_json files = ordered_json::array();
  for (const auto& h : point.held) {
    if (h.before && h.before->size() > kLargestWrittenFile) return fail("a file to put back is larger than a build writes");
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
  manifest["folder"] = canonical.string();
  manifest["head"] = owner.head;
  manifest["blueprint_id"] = owner.blueprint_id;
  manifest["thread_id"] = owner.thread_id ? ordered_json(*owner.thread_id) : ordered_json(nullptr);
  manifest["write_suffix"] = owner.write_suffix;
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
  if (auto ok = write_synced(dir.fd, std::string(kMac), manifest_mac(key, canonical, text)); !ok)
    return give_up(ok.error());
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

namespace {

// A new folder ".murn/not-put-back/{UTC time}" opened, with its project-relative path.
Fd new_keeping_folder(int murn, std::string& rel) {
  const std::string parent(fs::path(kNotPutBack).filename().string());
  if (::mkdirat(murn, parent.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
  Fd top(::openat(murn, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.ok()) return Fd();
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  for (int n = 1; n < 100; ++n) {
    std::string name = n == 1 ? std::string(stamp) : std::string(stamp) + "-" + std::to_string(n);
    if (::mkdirat(top.fd, name.c_str(), 0700) == 0) {
      rel = std::string(kNotPutBack) + "/" + name;
      return Fd(::openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (errno != EEXIST) return Fd();
  }
  return Fd();
}

// Links the held bytes of the files at `indices` (with their project paths) into a new keeping
// folder, each under its own path. Links cost no room, and the point stays whole until all are
// there. The keeping folder's path, or nothing.
std::optional<std::string> link_aside(int murn, int point, const std::vector<std::pair<std::string, std::size_t>>& files) {
  if (files.empty()) return std::nullopt;
  std::string rel;
  Fd keep = new_keeping_folder(murn, rel);
  if (!keep.ok()) return std::nullopt;
  for (const auto& [path, index] : files) {
    int dir = ::dup(keep.fd);
    std::size_t start = 0;
    bool ok = dir >= 0;
    while (ok) {
      auto slash = path.find('/', start);
      if (slash == std::string::npos) break;
      std::string part = path.substr(start, slash - start);
      if (::mkdirat(dir, part.c_str(), 0700) != 0 && errno != EEXIST) ok = false;
      int next = ok ? ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      ::close(dir);
      dir = next;
      ok = dir >= 0;
      start = slash + 1;
    }
    if (ok) ok = ::linkat(point, std::to_string(index).c_str(), dir, path.substr(start).c_str(), 0) == 0;
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    if (!ok) {
      diag(tag::executor, "could not keep a file's earlier bytes: " + std::string(error_kind(errno)));
      return std::nullopt;
    }
  }
  ::fsync(keep.fd);
  return rel;
}

// The held files among `paths` that had bytes before the build, with their index in the point.
std::vector<std::pair<std::string, std::size_t>> held_among(const std::vector<std::pair<std::string, bool>>& entries,
                                                            const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].second && std::find(paths.begin(), paths.end(), entries[i].first) != paths.end())
      out.emplace_back(entries[i].first, i);
  return out;
}

}  // namespace

std::optional<std::string> move_unrestored_aside(const fs::path& root, const std::vector<std::string>& paths) {
  try {
    const fs::path canonical = canonical_or_given(root);
    int err = 0;
    Fd murn = open_murn(canonical, false, err);
    if (!murn.ok()) return std::nullopt;
    Fd point(::openat(murn.fd, std::string(kFolderName).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!point.ok()) return std::nullopt;
    // This build's own point: its manifest lists the files in the order of their held bytes.
    auto text = read_in(point.fd, std::string(kManifest), kLargestManifest);
    if (!text) return std::nullopt;
    auto doc = parse_strict(*text);
    if (!doc || !doc->is_object() || !doc->contains("files") || !(*doc)["files"].is_array()) return std::nullopt;
    std::vector<std::pair<std::string, bool>> entries;
    for (const auto& f : (*doc)["files"]) {
      if (!f.is_object() || !f.value("path", json()).is_string() || !f.value("before", json()).is_boolean())
        return std::nullopt;
      auto path = f["path"].get<std::string>();
      if (!plain_project_path(path)) return std::nullopt;
      entries.emplace_back(path, f["before"].get<bool>());
    }
    auto files = held_among(entries, paths);
    if (files.empty()) return "";  // nothing of the founder's to keep
    auto kept = link_aside(murn.fd, point.fd, files);
    if (kept) drop_restore_point(canonical);
    return kept;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Interrupted> recover_interrupted_build(const fs::path& root, const PointKey& key) {
  const fs::path canonical = canonical_or_given(root);
  int err = 0;
  Fd murn = open_murn(canonical, false, err);
  if (!murn.ok()) return std::nullopt;
  auto damaged = [&](const std::string& why) {
    diag(tag::executor, "The last build was interrupted, but its restore point is damaged (" + why +
                            "); no file was put back, and the files are left as they are");
    set_aside(murn.fd);
    Interrupted found;
    found.kind = Interrupted::Kind::Damaged;
    return found;
  };
  try {
    remove_temporary_points(murn.fd);
    Fd point(::openat(murn.fd, std::string(kFolderName).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!point.ok() && errno == ENOENT) return std::nullopt;
    if (!point.ok()) return damaged("it is not a folder");
    if (point_tracked_in_history(canonical)) return damaged("it is saved in the project's history");
    auto saved = read_saved(point.fd, canonical, key);
    if (!saved) return damaged(saved.error());

    Interrupted found;
    found.thread_id = saved->thread_id;
    found.blueprint_id = saved->blueprint_id;
    if (build_commit_after(canonical, saved->head, saved->blueprint_id)) {
      diag(tag::executor, "The last build was interrupted after its change was saved to the history; its files stay");
      drop_restore_point(canonical);
      found.kind = Interrupted::Kind::Committed;
      return found;
    }

    for (const auto& f : saved->files) {
      remove_write_leftovers_under(canonical, f.path, saved->write_suffix);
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
    std::vector<std::pair<std::string, bool>> entries;
    for (const auto& f : saved->files) entries.emplace_back(f.path, f.before.has_value());
    auto unrestored = held_among(entries, found.left.not_put_back);
    if (unrestored.empty()) {
      drop_restore_point(canonical);
    } else if (auto kept = link_aside(murn.fd, point.fd, unrestored)) {
      found.kept = unrestored.size();
      found.kept_in = *kept;
      drop_restore_point(canonical);
    } else {
      // Kept whole: the next build or opening tries again.
      found.kept = unrestored.size();
      found.kept_in = std::string(kSavedRestorePoint);
    }
    return found;
  } catch (const std::exception& e) {
    return damaged(std::string("it could not be read: ") + e.what());
  } catch (...) {
    return damaged("it could not be read");
  }
}

std::string kept_before_sentence(std::size_t count, std::string_view place) {
  return sentences::format(s::kept_before, {count == 1 ? "it" : "they", std::string(place)});
}

std::optional<std::string> interrupted_sentence(const Interrupted& found) {
  switch (found.kind) {
    case Interrupted::Kind::PutBack:
      if (found.put_back == 0) return std::nullopt;  // it ended before writing anything
      return std::string(s::interrupted_put_back);
    case Interrupted::Kind::Partly:
      if (found.kept_in) return std::string(s::interrupted_partly) + " " + kept_before_sentence(found.kept, *found.kept_in);
      return std::string(s::interrupted_partly);
    case Interrupted::Kind::Damaged: return std::string(s::interrupted_unreadable);
    case Interrupted::Kind::Committed: return std::nullopt;
  }
  return std::nullopt;
}

std::string seal_manifest(const PointKey& key, const fs::path& root, std::string_view manifest) {
  return manifest_mac(key, canonical_or_given(root), manifest);
}

PointKey restore_point_key(const signing::KeyPair& key) {
  static constexpr std::string_view context = "murn.restore-point.mac/v2";
  PointKey out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(context.data()), context.size(),
                     key.seed().data(), key.seed().size());
  return out;
}

}  // namespace murn::executor
