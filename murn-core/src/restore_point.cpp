// The restore point on disk: saved before a build writes, removed when it ends, and put back by
// the next build or opening when a build died in between.
//
// Everything of a point is reached from an open descriptor of the folder holding it without
// following a link; the project's files are put back through the same walking reads and writes as
// the build's own write.
#include "murn/restore_point.h"

#include <fcntl.h>
#include <git2.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>

#include "fd.h"
#include "git_internal.h"
#include "murn/diag.h"
#include "murn/file_names.h"
#include "murn/files.h"
#include "murn/history.h"
#include "murn/json.h"
#include "murn/sentences.h"
#include "murn/signing.h"
#include "murn/text.h"
#include "test_settings.h"

namespace murn::executor {

namespace detail {
std::function<void()> before_point_drop;
}  // namespace detail

namespace {

namespace s = sentences::build;

constexpr std::string_view kSchema = "murn.restore-point/v2";
constexpr const char* kFolderName = "restore-point";
constexpr std::string_view kTempPrefix = "restore-point.tmp-";
// Points that are not put back, each under a name of its own: in the folder of build state, and
// beside the point where older versions kept it.
constexpr const char* kSetAside = "set-aside";
constexpr std::string_view kLegacySetAsidePrefix = "restore-point.set-aside-";
// A keeping folder while its files are linked in, named by the point's suffix.
constexpr std::string_view kPartialPrefix = ".partial-";
constexpr const char* kManifest = "manifest.json";
constexpr const char* kMac = "manifest.mac";
constexpr std::size_t kLargestManifest = 16u << 20;
constexpr std::size_t kMostFiles = 100000;
constexpr std::size_t kLongestPath = 4096;
constexpr int kMostCommitsSince = 10000;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

fs::path canonical_or_given(const fs::path& root) {
  std::error_code ec;
  auto canonical = fs::canonical(root, ec);
  return ec ? root : canonical;
}

Fd open_folder_at(int dir, const char* name) { return Fd(::openat(dir, name, kFolderFlags)); }

// The project's ".murn" folder, opened without following a link; made when `create` and missing.
Fd open_murn(const fs::path& root, bool create) {
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok()) return Fd();
  Fd murn = open_folder_at(top.fd, ".murn");
  if (!murn.ok() && errno == ENOENT && create) {
    if (::mkdirat(top.fd, ".murn", 0755) != 0 && errno != EEXIST) return Fd();
    ::fsync(top.fd);
    murn = open_folder_at(top.fd, ".murn");
  }
  return murn;
}

// The folder `name` in `dir`, made (mode 0700) when missing.
Fd made_folder_at(int dir, const char* name) {
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return Fd();
  return open_folder_at(dir, name);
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

// A file of the point, sized before it is read.
Result<std::string> read_in(int dir, const std::string& name, std::size_t limit) {
  int err = 0;
  auto bytes = read_file_at(dir, name, limit, err);
  if (bytes) return bytes;
  std::string why = err == EFBIG ? "too large" : err == EINVAL || err == EISDIR ? "not a regular file"
                                                                                 : std::string(error_kind(err));
  return fail(name + ": " + why);
}

// Removes `name` in `dir` with everything under it; links are removed, never followed.
void remove_tree(int dir, const std::string& name, int depth = 0) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
  Fd inner = open_folder_at(dir, name.c_str());
  if (!inner.ok() || depth > 64) return;
  for (const auto& n : names_in_folder(inner.fd, [](std::string_view) { return true; })) remove_tree(inner.fd, n, depth + 1);
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// Half-made or half-removed points of a process that died while saving or dropping one.
void remove_temporary_points(int dir) {
  for (const auto& n : names_in_folder(dir, [](std::string_view n) { return n.starts_with(kTempPrefix); }))
    remove_tree(dir, n);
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

// "20260101-120000": the UTC time of a folder set aside.
std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return stamp;
}

// Renames `from` in `dir` to `prefix` + the time, or with "-2", "-3", ... after it when that name
// is taken: nothing is ever renamed over. The name given, or nothing.
std::optional<std::string> rename_to_own_name(int dir, const std::string& from, int to_dir, const std::string& prefix) {
  const std::string stamp = prefix + utc_stamp();
  for (int n = 1; n < 1000; ++n) {
    std::string name = n == 1 ? stamp : stamp + "-" + std::to_string(n);
    int moved = ::renameat2(dir, from.c_str(), to_dir, name.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system without the no-replace rename: look first, under the lock that keeps others out.
      struct stat st{};
      if (::fstatat(to_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      moved = ::renameat(dir, from.c_str(), to_dir, name.c_str());
    }
    if (moved == 0) {
      ::fsync(to_dir);
      if (to_dir != dir) ::fsync(dir);
      return name;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The folder a point lives in: the folder of build state, or the project's ".murn" for a point an
// older version left there.
struct Slot {
  Fd dir;
  bool legacy = false;
  fs::path place;  // the folder `dir` is, for the log and the founder
};

// Moves a point that is not put back out of the slot, under a name of its own; the point is never
// deleted. Where it went (absolute, or project-relative for one in the project), or nothing.
std::optional<std::string> set_aside(const Slot& slot, const fs::path& root) {
  if (slot.legacy) {
    auto name = rename_to_own_name(slot.dir.fd, kFolderName, slot.dir.fd, std::string(kLegacySetAsidePrefix));
    if (!name) return std::nullopt;
    return (slot.place / *name).lexically_relative(root).generic_string();
  }
  Fd aside = made_folder_at(slot.dir.fd, kSetAside);
  if (!aside.ok()) return std::nullopt;
  auto name = rename_to_own_name(slot.dir.fd, kFolderName, aside.fd, "");
  if (!name) return std::nullopt;
  return (slot.place / kSetAside / *name).string();
}

void set_aside_and_log(const Slot& slot, const fs::path& root) {
  if (auto where = set_aside(slot, root)) diag(tag::executor, "The restore point is set aside in " + *where);
  else diag(tag::executor, "The restore point could not be set aside; it stays where it is (" + os_error_text(errno) + ")");
}

// Whether the history holds anything of the point older versions kept in the project: such a
// point came with the files, not from a build here.
bool legacy_point_tracked(const fs::path& canonical) {
  HistoryAt at = history_at(canonical);
  fs::path top = canonical;
  if (auto* other = at.inside_another()) {
    top = other->folder;
    at = history_at(top);
  }
  auto* here = at.here();
  if (!here) return false;
  std::error_code ec;
  auto rel = canonical.lexically_relative(canonical_or_given(top)).generic_string();
  const std::string prefix = (rel.empty() || rel == "." ? "" : rel + "/") + std::string(kLegacyRestorePoint);
  bool tracked = false;
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, here->repo.get()) == 0) {
    git::Owned<git_index, git_index_free> index(raw_index);
    std::size_t pos = 0;
    if (git_index_find_prefix(&pos, index.get(), (prefix + "/").c_str()) == 0) tracked = true;
  }
  git_object* head = nullptr;
  if (!tracked && git_revparse_single(&head, here->repo.get(), "HEAD^{tree}") == 0) {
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
  auto mac = read_in(point, kMac, 256);
  if (!mac) return fail("it carries no seal of this computer (" + mac.error() + ")");
  auto text = read_in(point, kManifest, kLargestManifest);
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
    if (had == f.end() || !had->is_boolean() || written == f.end() || !hex_of(*written, 64))
      return fail("an entry is incomplete");
    SavedFile file{path->get<std::string>(), std::nullopt, written->get<std::string>()};
    if (had->get<bool>()) {
      auto want = f.find("before_sha256");
      if (want == f.end() || !hex_of(*want, 64)) return fail("an entry is incomplete");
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

std::string_view subject_of(const git_commit* commit) {
  const char* message = git_commit_message(commit);
  std::string_view text = message ? message : "";
  return text.substr(0, text.find('\n'));
}

// Whether `commit` changed any of `paths` against its first parent (against nothing for a first commit).
bool changes_any(git_commit* commit, const std::vector<SavedFile>& files) {
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, commit) != 0) return true;
  git::Owned<git_tree, git_tree_free> tree(raw_tree);
  git::Owned<git_tree, git_tree_free> parent_tree;
  if (git_commit_parentcount(commit) > 0) {
    git_commit* raw_parent = nullptr;
    if (git_commit_parent(&raw_parent, commit, 0) != 0) return true;
    git::Owned<git_commit, git_commit_free> parent(raw_parent);
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, parent.get()) != 0) return true;
    parent_tree.reset(raw);
  }
  auto blob_at = [](git_tree* t, const std::string& path) -> std::optional<git_oid> {
    if (!t) return std::nullopt;
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, t, path.c_str()) != 0) return std::nullopt;
    git::Owned<git_tree_entry, git_tree_entry_free> entry(raw);
    return *git_tree_entry_id(entry.get());
  };
  for (const auto& f : files) {
    auto now = blob_at(tree.get(), f.path);
    auto then = blob_at(parent_tree.get(), f.path);
    if (now.has_value() != then.has_value() || (now && !git_oid_equal(&*now, &*then))) return true;
  }
  return false;
}

// What the history did after the point was made on `head`.
enum class Since {
  Same,       // nothing that bears on the point
  OwnCommit,  // the build's own commit ("executor: {plan}") came, and no other build's
  MovedOn,    // another build's commit, a commit of a held file, or a history that no longer holds `head`
};
Since history_since(const fs::path& root, const Saved& saved) {
  HistoryAt at = history_at(root);
  auto* here = at.here();
  if (!here) return saved.head.empty() ? Since::Same : Since::MovedOn;
  git_repository* repo = here->repo.get();
  git_oid now;
  if (git_reference_name_to_id(&now, repo, "HEAD") != 0) {
    git_error_clear();
    return saved.head.empty() ? Since::Same : Since::MovedOn;
  }
  git_revwalk* raw_walk = nullptr;
  if (git_revwalk_new(&raw_walk, repo) != 0 || git_revwalk_push(raw_walk, &now) != 0) {
    git_revwalk_free(raw_walk);
    git_error_clear();
    return Since::MovedOn;
  }
  git::Owned<git_revwalk, git_revwalk_free> walk(raw_walk);
  if (!saved.head.empty()) {
    git_oid before;
    if (git_oid_fromstr(&before, saved.head.c_str()) != 0) return Since::MovedOn;
    if (git_oid_equal(&before, &now)) return Since::Same;
    if (git_graph_descendant_of(repo, &now, &before) != 1 || git_revwalk_hide(walk.get(), &before) != 0) {
      git_error_clear();
      return Since::MovedOn;
    }
  }
  const std::string own = "executor: " + saved.blueprint_id;
  bool own_commit = false, moved = false;
  git_oid oid;
  int seen = 0;
  for (; git_revwalk_next(&oid, walk.get()) == 0; ++seen) {
    if (seen == kMostCommitsSince) return Since::MovedOn;
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup(&raw_commit, repo, &oid) != 0) return Since::MovedOn;
    git::Owned<git_commit, git_commit_free> commit(raw_commit);
    std::string_view subject = subject_of(commit.get());
    if (subject.starts_with("executor: ")) {
      if (subject == own && !own_commit) own_commit = true;
      else moved = true;
    } else if (subject != seed_commit_message && changes_any(commit.get(), saved.files)) {
      moved = true;
    }
  }
  git_error_clear();
  if (own_commit && !moved) return Since::OwnCommit;
  return own_commit || moved ? Since::MovedOn : Since::Same;
}

Status save_in(const Slot& slot, const RestorePoint& point, const fs::path& canonical, const PointOwner& owner,
               const PointKey& key) {
  struct stat st{};
  if (::fstatat(slot.dir.fd, kFolderName, &st, AT_SYMLINK_NOFOLLOW) == 0) return fail("an earlier restore point is still there");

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
  if (::mkdirat(slot.dir.fd, temp.c_str(), 0700) != 0) return fail(temp + ": " + os_error_text(errno));
  auto give_up = [&](std::string why) -> Status {
    remove_tree(slot.dir.fd, temp);
    return fail("the restore point could not be saved: " + why);
  };
  Fd dir = open_folder_at(slot.dir.fd, temp.c_str());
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
  if (auto ok = write_synced(dir.fd, kManifest, text); !ok) return give_up(ok.error());
  if (auto ok = write_synced(dir.fd, kMac, manifest_mac(key, canonical, text)); !ok) return give_up(ok.error());
  if (::fsync(dir.fd) != 0) return give_up(os_error_text(errno));
  if (::renameat(slot.dir.fd, temp.c_str(), slot.dir.fd, kFolderName) != 0) return give_up(os_error_text(errno));
  if (::fsync(slot.dir.fd) != 0) return fail("the restore point could not be saved: " + os_error_text(errno));
  return {};
}

void drop_in(const Slot& slot) {
  if (detail::before_point_drop) detail::before_point_drop();
  const std::string away = std::string(kTempPrefix) + random_suffix();
  if (::renameat(slot.dir.fd, kFolderName, slot.dir.fd, away.c_str()) != 0) return;
  ::fsync(slot.dir.fd);
  remove_tree(slot.dir.fd, away);
}

// ---- keeping the earlier bytes of files that could not go back ----

// The folder `path`'s last part goes into, made part by part below `top` (0700), and that part.
Fd keeping_parent(int top, const std::string& path, std::string& leaf) {
  Fd dir(::dup(top));
  std::size_t start = 0;
  while (dir.ok()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) break;
    dir = made_folder_at(dir.fd, path.substr(start, slash - start).c_str());
    start = slash + 1;
  }
  leaf = path.substr(start);
  return dir;
}

// Puts the held bytes of the files at `indices` (with their project paths) into a new folder
// under kNotPutBack, each under its own path: linked when the point is on the project's disk,
// copied when not. The folder is filled under a name of the point's own and renamed into place
// whole, so what a cut-short keeping left is found and removed. Its project-relative path, or
// nothing (then nothing of it is left).
std::optional<std::string> keep_in_project(const fs::path& root, int point, const std::string& suffix,
                                           const std::vector<std::pair<std::string, std::size_t>>& files) {
  Fd murn = open_murn(root, true);
  if (!murn.ok()) return std::nullopt;
  const std::string parent_name = fs::path(kNotPutBack).filename().string();
  Fd parent = made_folder_at(murn.fd, parent_name.c_str());
  if (!parent.ok()) return std::nullopt;
  const std::string partial = std::string(kPartialPrefix) + suffix;
  remove_tree(parent.fd, partial);
  Fd keep = made_folder_at(parent.fd, partial.c_str());
  auto give_up = [&](std::string_view why) -> std::optional<std::string> {
    diag(tag::executor, "could not keep a file's earlier bytes in the project: " + std::string(why));
    keep.reset();
    remove_tree(parent.fd, partial);
    return std::nullopt;
  };
  if (!keep.ok()) return give_up(error_kind(errno));
  for (const auto& [path, index] : files) {
    std::string leaf;
    Fd dir = keeping_parent(keep.fd, path, leaf);
    if (!dir.ok()) return give_up(error_kind(errno));
    const std::string held = std::to_string(index);
    if (::linkat(point, held.c_str(), dir.fd, leaf.c_str(), 0) != 0) {
      if (errno == EEXIST || errno == ENOSPC || errno == EDQUOT) return give_up(error_kind(errno));
      auto bytes = read_in(point, held, kLargestWrittenFile);
      if (!bytes) return give_up(bytes.error());
      if (auto copied = write_synced(dir.fd, leaf, *bytes); !copied) return give_up(copied.error());
    }
    ::fsync(dir.fd);
    kill_at_step_for_build("keep_aside");
  }
  ::fsync(keep.fd);
  auto name = rename_to_own_name(parent.fd, partial, parent.fd, "");
  if (!name) return give_up(error_kind(errno));
  return std::string(kNotPutBack) + "/" + *name;
}

// Whatever a keeping cut short left in the project.
void remove_partial_keeping(const fs::path& root) {
  Fd murn = open_murn(root, false);
  if (!murn.ok()) return;
  Fd parent = open_folder_at(murn.fd, fs::path(kNotPutBack).filename().c_str());
  if (!parent.ok()) return;
  for (const auto& n : names_in_folder(parent.fd, [](std::string_view n) { return n.starts_with(kPartialPrefix); }))
    remove_tree(parent.fd, n);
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

// Where the point in `slot` is, as the founder is told: absolute, or project-relative in the project.
std::string point_place(const Slot& slot, const fs::path& root) {
  fs::path place = slot.place / kFolderName;
  return slot.legacy ? place.lexically_relative(root).generic_string() : place.string();
}

// Keeps the earlier bytes of `files` in the project and drops the point; when they cannot all go
// there, the whole point is set aside, holding them, and when even that fails it stays in its
// slot. Where the bytes are; `dropped` says whether the point left its slot.
std::string keep_and_drop(const Slot& slot, const fs::path& root, const std::string& suffix,
                          const std::vector<std::pair<std::string, std::size_t>>& files, bool& dropped) {
  dropped = false;
  Fd point = open_folder_at(slot.dir.fd, kFolderName);
  if (point.ok()) {
    if (auto kept = keep_in_project(root, point.fd, suffix, files)) {
      drop_in(slot);
      dropped = true;
      return *kept;
    }
  }
  point.reset();
  if (auto aside = set_aside(slot, root)) {
    diag(tag::executor, "The earlier bytes of the files not put back stay with the restore point, set aside in " + *aside);
    dropped = true;
    return *aside;
  }
  diag(tag::executor, "The earlier bytes of the files not put back stay with the restore point where it is");
  return point_place(slot, root);
}

Slot state_slot(const BuildState& state, bool create) {
  Slot slot;
  slot.place = state.folder;
  if (create && !ensure_private_dir(state.folder)) return slot;
  slot.dir = Fd(::open(state.folder.c_str(), kFolderFlags));
  return slot;
}

Slot legacy_slot(const BuildState& state) {
  Slot slot;
  slot.legacy = true;
  slot.place = state.root / ".murn";
  slot.dir = open_murn(state.root, false);
  return slot;
}

std::optional<Interrupted> recover_from(const Slot& slot, const BuildState& state, const PointKey& key,
                                        const std::function<void()>& on_committed) {
  const fs::path& canonical = state.root;
  auto damaged = [&](const std::string& why) {
    diag(tag::executor, "The last build was interrupted, but its restore point is damaged (" + why +
                            "); no file was put back, and the files are left as they are");
    set_aside_and_log(slot, canonical);
    Interrupted found;
    found.kind = Interrupted::Kind::Damaged;
    return found;
  };
  try {
    remove_temporary_points(slot.dir.fd);
    Fd point = open_folder_at(slot.dir.fd, kFolderName);
    if (!point.ok() && errno == ENOENT) return std::nullopt;
    if (slot.legacy && legacy_point_tracked(canonical)) {
      diag(tag::executor, "A restore point in the project's history came with its files; it is left as it is and not used");
      return std::nullopt;
    }
    if (!point.ok()) return damaged("it is not a folder");
    auto saved = read_saved(point.fd, canonical, key);
    if (!saved) return damaged(saved.error());

    Interrupted found;
    found.thread_id = saved->thread_id;
    found.blueprint_id = saved->blueprint_id;
    switch (history_since(canonical, *saved)) {
      case Since::OwnCommit:
        diag(tag::executor, "The last build was interrupted after its change was saved to the history; its files stay");
        // Its record goes into the history before the point goes: a kill in between comes back here.
        if (on_committed) on_committed();
        drop_in(slot);
        found.kind = Interrupted::Kind::Committed;
        return found;
      case Since::MovedOn:
        diag(tag::executor, "A restore point was found whose history has moved on since it was made (another build or "
                            "a commit of its files came after it); no file was put back");
        set_aside_and_log(slot, canonical);
        found.kind = Interrupted::Kind::Stale;
        return found;
      case Since::Same: break;
    }

    for (const auto& f : saved->files) {
      remove_write_leftovers_under(canonical, f.path, saved->write_suffix);
      if (auto reason = reaches_protected(canonical, canonical / f.path)) {
        diag(tag::executor, "could not put a file back: " + *reason);
        found.left.not_put_back.push_back(f.path);
        continue;
      }
      int read_err = 0;
      // Nothing larger than a build writes can hold the build's bytes: such a file changed since.
      auto now = read_file_under(canonical, f.path, read_err, kLargestWrittenFile);
      if (!now) {
        if (read_err == ENOENT || read_err == ENOTDIR) {
          if (f.before) found.left.changed_since.push_back(f.path);
        } else if (read_err == EFBIG) {
          found.left.changed_since.push_back(f.path);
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
      Status restored = f.before ? write_file_under(canonical, f.path, *f.before, saved->write_suffix)
                                 : remove_file_under(canonical, f.path);
      if (!restored) {
        diag(tag::executor, "could not put a file back: " + restored.error());
        found.left.not_put_back.push_back(f.path);
        continue;
      }
      ++found.put_back;
      kill_at_step_for_build("put_back_file");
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
    point.reset();
    if (unrestored.empty()) {
      drop_in(slot);
    } else {
      bool dropped = false;
      found.kept = unrestored.size();
      found.kept_in = keep_and_drop(slot, canonical, saved->write_suffix, unrestored, dropped);
    }
    return found;
  } catch (const std::exception& e) {
    return damaged(std::string("it could not be read: ") + e.what());
  } catch (...) {
    return damaged("it could not be read");
  }
}

}  // namespace

BuildState build_state_of(const fs::path& app_data, const fs::path& root) {
  return BuildState{canonical_or_given(root), project_lock::build_state_folder(app_data, root)};
}

std::string history_head(const fs::path& root) {
  HistoryAt at = history_at(root);
  auto* here = at.here();
  if (!here) return "";
  git_oid oid;
  if (git_reference_name_to_id(&oid, here->repo.get(), "HEAD") != 0) {
    git_error_clear();
    return "";
  }
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &oid);
  return hex;
}

Status save_restore_point(const RestorePoint& point, const BuildState& state, const PointOwner& owner,
                          const PointKey& key) {
  Slot slot = state_slot(state, true);
  if (!slot.dir.ok()) return fail("the project's folder of build state could not be opened: " + os_error_text(errno));
  return save_in(slot, point, state.root, owner, key);
}

void drop_restore_point(const BuildState& state) {
  Slot slot = state_slot(state, false);
  if (slot.dir.ok()) drop_in(slot);
}

bool may_hold_a_point(const BuildState& state) {
  struct stat st{};
  return ::lstat(state.folder.c_str(), &st) == 0 || ::lstat((state.root / kLegacyRestorePoint).c_str(), &st) == 0;
}

std::optional<Interrupted> recover_interrupted_build(const BuildState& state, const PointKey& key,
                                                     const std::function<void()>& on_committed) {
  remove_partial_keeping(state.root);
  if (Slot slot = state_slot(state, false); slot.dir.ok()) {
    if (auto found = recover_from(slot, state, key, on_committed)) return found;
  }
  if (Slot slot = legacy_slot(state); slot.dir.ok()) return recover_from(slot, state, key, on_committed);
  return std::nullopt;
}

ProjectHold::ProjectHold(ProjectHold&& other) noexcept
    : state_(std::move(other.state_)),
      key_(other.key_),
      lock_(std::move(other.lock_)),
      saved_(std::exchange(other.saved_, false)),
      held_(std::move(other.held_)),
      suffix_(std::move(other.suffix_)) {}

Status ProjectHold::save(const RestorePoint& point, const PointOwner& owner) {
  auto saved = save_restore_point(point, state_, owner, key_);
  saved_ = saved.ok();
  held_.clear();
  for (const auto& h : point.held) held_.emplace_back(h.path, h.before.has_value());
  suffix_ = owner.write_suffix;
  return saved;
}

void ProjectHold::drop() {
  if (saved_) drop_restore_point(state_);
  saved_ = false;
}

std::string ProjectHold::keep_unrestored(const std::vector<std::string>& paths) {
  if (!saved_) return "";
  auto files = held_among(held_, paths);
  if (files.empty()) return "";  // nothing of the founder's to keep
  Slot slot = state_slot(state_, false);
  if (!slot.dir.ok()) return point_place(slot, state_.root);
  bool dropped = false;
  auto kept = keep_and_drop(slot, state_.root, suffix_, files, dropped);
  // A point that could not leave its slot is never dropped: it holds the only copy of those bytes.
  saved_ = false;
  return kept;
}

std::string kept_before_sentence(std::size_t count, std::string_view place) {
  const std::string_view who = count == 1 ? "it" : "they";
  if (!place.empty() && place.front() == '/') return sentences::format(s::kept_before_elsewhere, {std::string(who), std::string(place)});
  return sentences::format(s::kept_before, {std::string(who), std::string(place)});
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
    case Interrupted::Kind::Committed: return std::string(s::interrupted_committed);
    case Interrupted::Kind::Stale: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PutBackNote> put_back_note(const Interrupted& found) {
  auto sentence = interrupted_sentence(found);
  if (!sentence) return std::nullopt;
  return PutBackNote{*sentence, found.thread_id, found.blueprint_id, found.kind != Interrupted::Kind::Committed};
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
