// What a build reads and writes in the project folder: the planned paths, the snapshots and their
// comparisons, the returned-file filter, the path checks, the write and the way back.
//
// Every read and write walks the path from an open descriptor of the project folder, one part at a
// time, without following a link: checking a path and then using it by name would let a link
// planted in between send the build elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>

#include "fd.h"
#include "murn/diag.h"
#include "murn/executor.h"
#include "murn/file_names.h"
#include "murn/files.h"
#include "murn/text.h"
#include "test_settings.h"

namespace murn::executor {
namespace {

// Splits on every '/', keeping empty parts. For example, "a//b/" gives ["a", "", "b", ""] and ""
// gives [""]. The result is never empty; callers drop or keep the empty parts as they need.
std::vector<std::string> split_parts(std::string_view rel) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = rel.find('/', start);
    parts.emplace_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The folder holding `rel`'s last part, opened part by part below `root` with no link followed,
// and that last part. `create` makes missing folders (0777 before the mask). errno on failure.
struct Walked {
  Fd dir;
  std::string leaf;
  // Zero means the walk succeeded and `dir` and `leaf` are usable. Otherwise it holds the errno of
  // the step that failed.
  int err = 0;
};
// Empty and "." parts are dropped first, so "a//./b" walks like "a/b". A path made only of those
// gives EISDIR. A ".." anywhere, including the last part, gives EACCES, because the walk never
// climbs.
Walked walk_to_parent(const fs::path& root, std::string_view rel, bool create) {
  Walked w;
  w.dir = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!w.dir.ok()) {
    w.err = errno;
    return w;
  }
  std::vector<std::string> parts;
  for (auto& p : split_parts(rel))
    if (!p.empty() && p != ".") parts.push_back(std::move(p));
  if (parts.empty()) {
    w.err = EISDIR;
    return w;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      w.err = EACCES;
      return w;
    }
    // `O_NOFOLLOW` together with `O_DIRECTORY` makes a link in place of a folder fail to open
    // instead of being entered.
    int next = ::openat(w.dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is tolerated because the folder may appear between the failed open and the mkdir.
      // The second open then still refuses a link or a non-folder.
      if (::mkdirat(w.dir.fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        w.err = errno;
        return w;
      }
      next = ::openat(w.dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // A link where a folder should be reads as "not a directory" to the caller.
      w.err = errno == ELOOP ? ENOTDIR : errno;
      return w;
    }
    w.dir = Fd(next);
  }
  w.leaf = parts.back();
  // The loop checks only the folder parts, so a ".." leaf is caught here.
  if (w.leaf == "..") w.err = EACCES;
  return w;
}

// The whole regular file open at `fd`, or errno in `err`: EFBIG when it holds more than `limit`
// bytes, sized before it is read and counted while it is.
Result<std::string> read_open_file(int fd, std::size_t limit, int& err) {
  auto failed = [&](int e) -> Result<std::string> {
    err = e;
    return fail(std::string(error_kind(e)));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return failed(errno);
  // Only regular files are read. A folder gives EISDIR; a FIFO, device or socket gives EINVAL, so
  // no read can block on one.
  if (!S_ISREG(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return failed(EFBIG);
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (true) {
    // The file may have grown since `fstat`. The buffer grows in 64 KiB steps but never past limit
    // + 1, so reading one byte beyond the limit proves the file too large. With limit 10 and a
    // 10-byte file, the buffer grows to 11, the read returns 0, and 10 bytes come back. If the
    // file grew to 12, `got` reaches 11, and the next pass fails with EFBIG.
    if (got == out.size()) {
      if (got > limit) return failed(EFBIG);
      out.resize(std::min(out.size() + 65536, limit + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return failed(EFBIG);
  // Trims the buffer in case the file shrank after `fstat`.
  out.resize(got);
  return out;
}

// The whole file at `rel` under `root`, or errno. A link anywhere on the way is not followed.
Result<std::string> read_under(const fs::path& root, std::string_view rel, int& err, std::size_t limit) {
  err = 0;
  auto w = walk_to_parent(root, rel, false);
  if (w.err) {
    err = w.err;
    return fail(std::string(error_kind(err)));
  }
  // `O_NONBLOCK` keeps the open from waiting on a FIFO left at the path; `read_open_file` then
  // refuses it. `O_NOFOLLOW` makes a link as the last part fail with ELOOP, which callers treat as
  // unreadable, not absent.
  Fd f(::openat(w.dir.fd, w.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f.ok()) {
    err = errno;
    return fail(std::string(error_kind(err)));
  }
  return read_open_file(f.fd, limit, err);
}

// Compares path elements rather than strings, so textual differences that `fs::path` splits away
// do not matter.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Compares element by element, so "/p/ab" does not count as starting with "/p/a", although the
// string does.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

std::string lossy(const fs::path& p) {
  std::string s = p.string();
  // A name that is not valid UTF-8 is replaced whole by a fixed placeholder, so it can never match
  // a protected folder name.
  return text::valid_utf8(s) ? s : std::string("\xEF\xBF\xBD");
}

// Device and inode identify a file whatever name or link reaches it. Protected folders are matched
// this way, not by spelling.
struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno&) const = default;
};

// Any read or parse failure gives null. Callers treat that the same as a plan with no usable
// steps, except `take_baseline`, which returns nothing on null.
json read_plan_json(const fs::path& root, std::string_view plan_path) {
  auto text = read_file(root / std::string(plan_path));
  if (!text) return nullptr;
  auto doc = parse_strict(*text, StrictLimits{64, false});
  if (!doc) return nullptr;
  return std::move(*doc);
}

// A linear search that keeps the first occurrence in first-seen order. The cost grows with the
// square of the list size.
void add_unique(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

}  // namespace

// Twelve hex digits taken from the low 48 bits of one 64-bit draw, lowest nibble first; v = 0xabc
// gives "cba000000000". Each thread seeds its own generator once.
std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  auto v = gen();
  for (int i = 0; i < 12; ++i) s += hex[(v >> (i * 4)) & 15];
  return s;
}

// Hook for fault tests: called with the relative path once half the bytes of a file are written;
// a non-zero errno makes that write fail there.
std::function<int(std::string_view)>& write_fault_hook() {
  // Empty by default, so `write_file_under` skips it unless a test sets it.
  static std::function<int(std::string_view)> hook;
  return hook;
}

// ---- planned paths and snapshots ----

PlannedPaths planned_paths(const fs::path& root, std::string_view plan_path) {
  // A missing or unparseable plan, or one without a `steps` array, gives empty lists. Non-string
  // and blank entries are skipped. Each list holds a path once, but the same path can appear in
  // both. Names are kept exactly as the plan spells them.
  PlannedPaths out;
  json plan = read_plan_json(root, plan_path);
  if (!plan.is_object() || !plan.contains("steps") || !plan["steps"].is_array()) return out;
  for (const auto& step : plan["steps"]) {
    if (!step.is_object()) continue;
    for (auto [key, list] : {std::pair{"files_to_modify", &out.to_modify}, std::pair{"files_to_create", &out.to_create}}) {
      if (!step.contains(key) || !step[key].is_array()) continue;
      for (const auto& v : step[key]) {
        if (!v.is_string()) continue;
        auto s = v.get<std::string>();
        if (text::blank(s)) continue;
        add_unique(*list, s);
      }
    }
  }
  return out;
}

// Returns nothing when the plan cannot be read or names no paths at all, so callers can tell "no
// baseline" from "a baseline of missing files". Within each step, created paths are listed before
// modified ones.
std::optional<Baseline> take_baseline(const fs::path& root, std::string_view plan_path) {
  json plan = read_plan_json(root, plan_path);
  if (plan.is_null()) return std::nullopt;
  std::vector<std::string> paths;
  if (plan.is_object() && plan.contains("steps") && plan["steps"].is_array()) {
    for (const auto& step : plan["steps"]) {
      if (!step.is_object()) continue;
      for (const char* key : {"files_to_create", "files_to_modify"}) {
        if (!step.contains(key) || !step[key].is_array()) continue;
        for (const auto& v : step[key]) {
          if (!v.is_string()) continue;
          auto s = v.get<std::string>();
          // Each path is respelled as the folder actually names it. A plan's "readme.md" is then
          // recorded as "README.md" when the two are the same file, for example on a file system
          // that ignores case.
          std::string spelled = text::blank(s) ? s : disk_spelling(root, s);
          if (!text::blank(spelled)) add_unique(paths, spelled);
        }
      }
    }
  }
  if (paths.empty()) return std::nullopt;
  Baseline baseline;
  for (auto& p : paths) baseline.emplace_back(p, read_path(root, p));
  return baseline;
}

// Returns one state per file at the same index, which `files_to_write` and `take_restore_point`
// rely on. A path that `validate_file_path` refuses becomes Refused. With action "create", that
// includes a file that already exists.
std::vector<OnDisk> snapshot(const fs::path& root, const std::vector<ExecutorFile>& files) {
  std::vector<OnDisk> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    auto checked = validate_file_path(f.path, f.action, root);
    if (!checked) {
      out.push_back(OnDisk::refused());
      continue;
    }
    std::error_code ec;
    auto canonical_root = fs::canonical(root, ec);
    int err = 0;
    // Reads go through the resolved root when it resolves, and through `root` as given otherwise.
    // No read limit applies.
    auto bytes = read_under(ec ? root : canonical_root, f.path, err, kNoReadLimit);
    if (bytes) out.push_back(OnDisk::present(std::move(*bytes)));
    else if (err == ENOENT || err == ENOTDIR) out.push_back(OnDisk::absent());
    else out.push_back(OnDisk::unreadable());
  }
  return out;
}

OnDisk read_path(const fs::path& root, std::string_view path) {
  struct stat st{};
  // The action is chosen from whether the path exists, so the create-on-existing refusal in
  // `validate_file_path` never fires for this probe. `stat` follows links, but the read itself
  // does not.
  bool exists = ::stat((root / std::string(path)).c_str(), &st) == 0;
  ExecutorFile probe{std::string(path), {}, exists ? "modify" : "create"};
  return snapshot(root, {probe}).front();
}

std::vector<ExecutorFile> files_to_write(const std::vector<ExecutorFile>& kept, const std::vector<OnDisk>& states) {
  std::vector<ExecutorFile> out;
  // `states` must be index-parallel to `kept`. Only a file already holding exactly the new bytes
  // is skipped. Absent, unreadable and refused files are all passed on.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& s = states[i];
    if (s.kind == OnDisk::Kind::Present && s.bytes == kept[i].content) continue;
    out.push_back(kept[i]);
  }
  return out;
}

ChangeReport changed_since_shown(const std::vector<ExecutorFile>& files, const Baseline& baseline, const fs::path& root) {
  ChangeReport out;
  using K = OnDisk::Kind;
  // Reports what changed on disk between the baseline and now, for the returned files only. A file
  // missing from the baseline, or refused at either time, is not reported. The baseline uses disk
  // spelling, so a file matches only when the returned path is spelled the same way.
  for (const auto& f : files) {
    auto now = read_path(root, f.path);
    auto it = std::find_if(baseline.begin(), baseline.end(), [&](const auto& e) { return e.first == f.path; });
    if (it == baseline.end()) continue;
    const auto& then = it->second;
    if (then.kind == K::Refused || now.kind == K::Refused) continue;
    // Unreadable at either time wins over any content comparison. Absent at both times and
    // unchanged bytes report nothing.
    if (then.kind == K::Unreadable || now.kind == K::Unreadable) out.emplace_back(f.path, Changed::WouldNotOpen);
    else if (then.kind == K::Present && now.kind == K::Present) {
      if (then.bytes != now.bytes) out.emplace_back(f.path, Changed::SavedAgain);
    } else if (then.kind == K::Absent && now.kind == K::Present) out.emplace_back(f.path, Changed::Created);
    else if (then.kind == K::Present && now.kind == K::Absent) out.emplace_back(f.path, Changed::Deleted);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> written_with_contents(const std::vector<ExecutorFile>& to_write,
                                                                       const std::vector<std::string>& written) {
  std::vector<std::pair<std::string, std::string>> out;
  // Keeps the order of `to_write` and pairs each path that was actually written with the content
  // the build gave it.
  for (const auto& f : to_write)
    if (std::find(written.begin(), written.end(), f.path) != written.end()) out.emplace_back(f.path, f.content);
  return out;
}

ChangeReport changed_after_write(const std::vector<std::pair<std::string, std::string>>& written, const fs::path& root) {
  ChangeReport out;
  // Checks that each written file still holds exactly what was written. A file that is now refused
  // by the path checks is skipped.
  for (const auto& [path, bytes] : written) {
    auto now = read_path(root, path);
    switch (now.kind) {
      case OnDisk::Kind::Refused: break;
      case OnDisk::Kind::Absent: out.emplace_back(path, Changed::Deleted); break;
      case OnDisk::Kind::Present:
        if (now.bytes != bytes) out.emplace_back(path, Changed::SavedAgain);
        break;
      case OnDisk::Kind::Unreadable: out.emplace_back(path, Changed::WouldNotOpen); break;
    }
  }
  return out;
}

// ---- spelling and path checks ----

std::string disk_spelling(const fs::path& folder, std::string_view rel) {
  // Walks the folders part by part. Where a part exists but no entry carries that exact name, it
  // takes the first valid UTF-8 entry that is the same file by device and inode. Missing, empty,
  // "." and ".." parts are kept as given, and so is a part whose folder scan fails.
  fs::path current = folder;
  std::string out;
  bool first = true;
  for (auto& part : split_parts(rel)) {
    std::string chosen = part;
    if (!part.empty() && part != "." && part != "..") {
      struct stat st{};
      // `lstat` compares a link as itself, not as what it points to. `current` is built from the
      // chosen spellings, so deeper parts are looked up in the real folder.
      if (::lstat((current / part).c_str(), &st) == 0) {
        std::error_code ec;
        bool exact = false;
        std::optional<std::string> same;
        for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
          std::string name = it->path().filename().string();
          if (name == part) {
            exact = true;
            break;
          }
          if (!same) {
            struct stat other{};
            if (::lstat(it->path().c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino &&
                text::valid_utf8(name))
              same = name;
          }
        }
        if (!exact && same) chosen = *same;
      }
    }
    current /= chosen;
    if (!first) out += '/';
    out += chosen;
    first = false;
  }
  return out;
}

// Compares both the raw string and the disk spelling, so a plan entry spelled with different case
// still matches when it names the same file. A missing or malformed `founder_deletes` list gives
// false.
bool listed_for_deletion(const json& plan, const fs::path& canonical_root, std::string_view rel) {
  std::string spelled = disk_spelling(canonical_root, rel);
  if (!plan.is_object() || !plan.contains("founder_deletes") || !plan["founder_deletes"].is_array()) return false;
  for (const auto& v : plan["founder_deletes"]) {
    if (!v.is_string()) continue;
    auto s = v.get<std::string>();
    if (s == rel || disk_spelling(canonical_root, s) == spelled) return true;
  }
  return false;
}

std::optional<std::string> reaches_protected(const fs::path& canonical_root, const fs::path& target) {
  std::vector<DevIno> protected_ids;
  // `stat` follows links, so a protected name that is itself a link records the identity of what
  // it leads to. Names that do not exist are left out.
  for (const char* name : {".murn", ".git", "node_modules"}) {
    struct stat st{};
    if (::stat((canonical_root / name).c_str(), &st) == 0) protected_ids.push_back({st.st_dev, st.st_ino});
  }
  auto is_protected = [&](const struct stat& st) {
    return std::find(protected_ids.begin(), protected_ids.end(), DevIno{st.st_dev, st.st_ino}) != protected_ids.end();
  };
  struct stat own{};
  if (::lstat(target.c_str(), &own) == 0) {
    // A regular file with a second hard link, or a link at the target itself, would let a write
    // reach content stored under another name.
    if (S_ISREG(own.st_mode) && own.st_nlink >= 2) return "the target has another name on disk";
    if (S_ISLNK(own.st_mode)) return "the target is a link";
  }
  // Climbs the target's own path up to the root, checking each existing ancestor against the
  // protected identities. That catches one of those folders reached under another spelling.
  for (fs::path p = target;;) {
    if (same_components(p, canonical_root)) break;
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && is_protected(st)) return "a folder on the way is one MURN protects";
    if (!p.has_relative_path()) break;
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  // `fs::canonical` needs an existing path, so the climb first finds the nearest ancestor that
  // exists.
  fs::path existing = target;
  while (true) {
    struct stat st{};
    if (::stat(existing.c_str(), &st) == 0) break;
    fs::path parent = existing.parent_path();
    if (parent == existing) break;
    existing = parent;
  }
  std::error_code ec;
  auto canonical = fs::canonical(existing, ec);
  if (!ec) {
    // After links are resolved, any ancestor up to the file system root that is a protected folder
    // means a link on the way leads inside one.
    for (fs::path p = canonical;;) {
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0 && is_protected(st)) return "a link on the way leads inside a folder MURN protects";
      fs::path parent = p.parent_path();
      if (parent == p) break;
      p = parent;
    }
  }
  return std::nullopt;
}

Result<fs::path> validate_file_path(std::string_view rel, std::string_view action, const fs::path& root) {
  // The checks run in a fixed order, and the first failure wins: absolute parts or "..", root
  // resolution, escape through links, protected folder names, `reaches_protected`, then the
  // action. On success it returns the canonical root joined with `rel`, which is not itself
  // resolved.
  std::string r(rel);
  fs::path relative(r);
  for (const auto& part : relative) {
    // A leading slash shows up as a "/" element, which is caught here before the whole-path check
    // below.
    if (part.has_root_directory() || part.has_root_name() || part == "/") return fail("Absolute path rejected: " + r);
    if (part == "..") return fail("Path traversal ('..') rejected: " + r);
  }
  if (relative.is_absolute()) return fail("Absolute path rejected: " + r);
  std::error_code ec;
  auto canonical_root = fs::canonical(root, ec);
  if (ec) return fail("Cannot resolve project root: " + os_error_text(ec.value()));
  fs::path joined = canonical_root / relative;
  fs::path existing = joined;
  while (true) {
    struct stat st{};
    if (::stat(existing.c_str(), &st) == 0) break;
    // When nothing below the root exists, the root itself is used, so a brand-new path deep in
    // missing folders still passes the escape check.
    if (same_components(existing, canonical_root) || !existing.has_parent_path() || existing.parent_path() == existing) {
      existing = canonical_root;
      break;
    }
    existing = existing.parent_path();
  }
  auto canonical_existing = fs::canonical(existing, ec);
  if (ec) return fail("Cannot resolve ancestor for " + r + ": " + os_error_text(ec.value()));
  // A link in an existing ancestor that leads outside the project makes the resolved ancestor fall
  // outside the resolved root.
  if (!starts_with_components(canonical_existing, canonical_root)) return fail("Path escapes project root: " + r);
  for (const auto& part : relative) {
    std::string s = lossy(part);
    if (s.empty() || s == "." || s == "..") continue;
    if (file_names::protected_folder_name(s)) return fail("Path includes banned directory '" + s + "': " + r);
  }
  if (auto reason = reaches_protected(canonical_root, joined))
    return fail("Path reaches a protected folder (" + *reason + "): " + r);
  struct stat st{};
  bool exists = ::stat(joined.c_str(), &st) == 0;
  if (action == "create" && exists) return fail("Action is 'create' but file already exists: " + r);
  // A "modify" of a missing file is only logged. It goes ahead and creates the file.
  if (action == "modify" && !exists) diag(tag::executor, "modify→create correction: " + r + " (file did not exist)");
  return joined;
}

// Whether a part of `rel` is longer than the project's file system takes in one name, or the
// whole path longer than it takes at all.
static bool name_too_long(const fs::path& canonical_root, std::string_view rel) {
  long name_max = ::pathconf(canonical_root.c_str(), _PC_NAME_MAX);
  // `pathconf` gives -1 when it has no limit or fails; the system's NAME_MAX is used instead.
  if (name_max <= 0) name_max = NAME_MAX;
  // `>=` because PATH_MAX counts the terminating null byte.
  if ((canonical_root / std::string(rel)).native().size() >= PATH_MAX) return true;
  for (const auto& part : fs::path(std::string(rel)))
    if (part.native().size() > static_cast<std::size_t>(name_max)) return true;
  return false;
}

bool keep_returned_file(std::vector<ExecutorFileError>& notes, const fs::path& canonical_root, const json& plan,
                        const fs::path& root, const ExecutorFile& file) {
  // Every refusal appends a note with the reason and returns false. The checks run in order, and
  // only the first failing one is recorded.
  auto refuse = [&](std::string_view reason) {
    notes.push_back({file.path, std::string(reason)});
    return false;
  };
  if (!file_names::hidden_text_free(file.path)) return refuse("MURN does not write a file whose name could hide text");
  if (file_names::key_shaped(file.path)) return refuse("MURN does not write a file whose name looks like a key");
  for (const auto& part : fs::path(file.path)) {
    std::string s = lossy(part);
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    if (file_names::protected_folder_name(s)) return refuse("Path is inside a folder a build may not change");
  }
  if (reaches_protected(canonical_root, canonical_root / file.path))
    return refuse("Path is inside a folder a build may not change");
  if (name_too_long(canonical_root, file.path)) return refuse(kNameTooLongReason);
  if (listed_for_deletion(plan, canonical_root, file.path)) return refuse("MURN cannot delete files");
  // Blank content sent for a file that has non-blank bytes on disk counts as deleting it. An
  // absent file, or one holding only whitespace, may still receive blank content. For example,
  // "x\n" on disk with "  \n" returned is refused.
  auto now = read_path(root, file.path);
  // Only tab, newline, form feed, carriage return and space count as blank bytes on disk here.
  if (now.kind == OnDisk::Kind::Present &&
      std::any_of(now.bytes.begin(), now.bytes.end(), [](char c) { return !(c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '); }) &&
      text::blank(file.content))
    return refuse("MURN cannot delete files");
  if (file.content.size() > kLargestWrittenFile) return refuse(kTooLargeReason);
  return true;
}

// ---- writing ----

Status write_file_under(const fs::path& root, std::string_view rel, std::string_view bytes, std::string_view suffix) {
  // The content goes to a temporary file in the same folder and is then renamed over the target,
  // so readers see either the old file or the whole new one.
  std::string r(rel);
  auto w = walk_to_parent(root, rel, true);
  if (w.err) return fail("Failed to create parent dir for " + r + ": " + os_error_text(w.err));
  mode_t mode = 0666;
  bool had_mode = false;
  struct stat st{};
  if (::fstatat(w.dir.fd, w.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail("Failed to write " + r + ": the target is a link");
    if (!S_ISREG(st.st_mode)) return fail("Failed to write " + r + ": " + os_error_text(EISDIR));
    if (st.st_nlink > 1) return fail("Failed to write " + r + ": the target has another name on disk");
    // An existing file keeps its permission bits. A new file gets 0666 less the umask, applied
    // when the temporary file is created.
    mode = st.st_mode & 07777;
    had_mode = true;
    // A file its owner made read-only stays unwritten, as a direct write would have found it.
    if (::faccessat(w.dir.fd, w.leaf.c_str(), W_OK, AT_EACCESS) != 0)
      return fail("Failed to write " + r + ": " + os_error_text(errno));
  }
  // The leaf is cut to 100 bytes so the temporary name stays short. With "app.js" and suffix "abc"
  // the name is ".app.js.murn-abc". A given suffix lets `remove_write_leftovers_under` find the
  // file again.
  std::string temp = "." + w.leaf.substr(0, 100) + ".murn-" + (suffix.empty() ? random_suffix() : std::string(suffix));
  // `O_EXCL` fails on a temporary file that already exists, so a leftover is never reused or
  // followed.
  Fd f(::openat(w.dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!f.ok()) return fail("Failed to write " + r + ": " + os_error_text(errno));
  auto give_up = [&](int err) -> Status {
    f.reset();
    ::unlinkat(w.dir.fd, temp.c_str(), 0);
    return fail("Failed to write " + r + ": " + os_error_text(err));
  };
  // The mode is set explicitly because the mode passed to `openat` is masked by the umask.
  if (had_mode && ::fchmod(f.fd, mode) != 0) return give_up(errno);
  std::size_t done = 0;
  bool hooked = false;
  // Writes the first half, calls the hook exactly once, then writes the rest, retrying short
  // writes. With 10 bytes it writes up to 5, runs the hook, then writes to 10. Empty content still
  // runs the hook once.
  while (done < bytes.size() || !hooked) {
    if (!hooked && done >= bytes.size() / 2) {
      hooked = true;
      if (auto& hook = write_fault_hook()) {
        if (int err = hook(rel)) return give_up(err);
      }
      continue;
    }
    std::size_t limit = hooked ? bytes.size() : bytes.size() / 2;
    ssize_t n = ::write(f.fd, bytes.data() + done, limit - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Close errors count, because they can report a write that failed late. The descriptor is marked
  // closed before `give_up` runs.
  if (::close(f.fd) != 0) {
    int err = errno;
    f.fd = -1;
    return give_up(err);
  }
  f.fd = -1;
  kill_at_step_for_build("rename");
  // The rename stays within one folder, so it replaces the leaf in a single step. On failure the
  // temporary file is removed.
  if (::renameat(w.dir.fd, temp.c_str(), w.dir.fd, w.leaf.c_str()) != 0) return give_up(errno);
  return {};
}

Status remove_file_under(const fs::path& root, std::string_view rel) {
  auto w = walk_to_parent(root, rel, false);
  // A missing parent counts as already removed. Other walk errors become failures.
  if (w.err) return w.err == ENOENT ? Status{} : Status(fail(std::string(error_kind(w.err))));
  // A file already gone counts as removed.
  if (::unlinkat(w.dir.fd, w.leaf.c_str(), 0) != 0 && errno != ENOENT) return fail(std::string(error_kind(errno)));
  return {};
}

Result<std::string> read_file_under(const fs::path& root, std::string_view rel, int& err, std::size_t limit) {
  return read_under(root, rel, err, limit);
}

// Opens `name` directly in the open folder `dir`, with the same no-link, non-blocking and size
// rules as `read_under`.
Result<std::string> read_file_at(int dir, const std::string& name, std::size_t limit, int& err) {
  err = 0;
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f.ok()) {
    err = errno;
    return fail(std::string(error_kind(err)));
  }
  return read_open_file(f.fd, limit, err);
}

std::vector<std::string> names_in_folder(int dir, const std::function<bool(std::string_view)>& keep) {
  std::vector<std::string> names;
  // `fdopendir` takes over the descriptor it is given and `closedir` closes it. Opening "." gives
  // a fresh one, so the caller's `dir` stays open.
  int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be listed gives an empty list, the same as an empty folder.
  if (listing < 0) return names;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return names;
  }
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != ".." && keep(name)) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

void remove_write_leftovers_under(const fs::path& root, std::string_view rel, std::string_view suffix) {
  // Without a suffix the temporary name was random and cannot be rebuilt, so nothing is done.
  if (suffix.empty()) return;
  auto w = walk_to_parent(root, rel, false);
  if (w.err) return;
  // The temporary name write_file_under gave: "." + leaf (at most 100 bytes) + ".murn-" + suffix.
  const std::string name = "." + w.leaf.substr(0, 100) + ".murn-" + std::string(suffix);
  struct stat st{};
  // Only a regular file is removed. A link or folder that happens to carry the name is left alone.
  if (::fstatat(w.dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    ::unlinkat(w.dir.fd, name.c_str(), 0);
}

void remove_empty_folder_under(const fs::path& root, std::string_view rel) {
  auto w = walk_to_parent(root, rel, false);
  // `AT_REMOVEDIR` fails on a folder that is not empty, so only an empty folder goes. Errors are
  // ignored.
  if (!w.err) ::unlinkat(w.dir.fd, w.leaf.c_str(), AT_REMOVEDIR);
}

std::variant<std::vector<std::string>, WriteStopped> write_files_until_stopped(const std::vector<ExecutorFile>& files,
                                                                                const fs::path& root,
                                                                                std::string_view suffix) {
  // Each file is checked again just before it is written. The first check or write failure stops
  // the loop, and the count reported is the index of the failed file. Earlier files stay written.
  std::vector<std::string> written;
  std::error_code ec;
  auto canonical_root = fs::canonical(root, ec);
  for (const auto& f : files) {
    auto checked = validate_file_path(f.path, f.action, root);
    if (!checked) return WriteStopped{checked.error(), written.size()};
    auto ok = write_file_under(ec ? root : canonical_root, f.path, f.content, suffix);
    if (!ok) return WriteStopped{ok.error(), written.size()};
    written.push_back(f.path);
  }
  diag(tag::executor, "Wrote " + std::to_string(written.size()) + " files");
  return written;
}

// ---- the restore point ----

std::optional<RestorePoint> take_restore_point(const std::vector<ExecutorFile>& to_write,
                                               const std::vector<ExecutorFile>& kept,
                                               const std::vector<OnDisk>& states, const fs::path& root) {
  // Records, for each file to be written, its previous bytes (or none), the new content and its
  // position in `to_write`, so that `put_back` can undo the write. It returns nothing when a file
  // cannot be matched in `kept`, or when its earlier state could not be read.
  RestorePoint point;
  point.write_suffix = random_suffix();
  std::error_code ec;
  point.root = fs::canonical(root, ec);
  if (ec) point.root = root;
  for (std::size_t order = 0; order < to_write.size(); ++order) {
    const auto& f = to_write[order];
    auto it = std::find_if(kept.begin(), kept.end(), [&](const ExecutorFile& k) { return k.path == f.path; });
    if (it == kept.end()) return std::nullopt;
    const OnDisk& state = states[static_cast<std::size_t>(it - kept.begin())];
    auto checked = validate_file_path(f.path, f.action, root);
    // A path that no longer passes the checks, or that was refused at snapshot time, is left out.
    // It will not be written, so there is nothing to undo.
    if (!checked) continue;
    Held held{f.path, *checked, std::nullopt, f.content, order};
    switch (state.kind) {
      case OnDisk::Kind::Refused: continue;
      case OnDisk::Kind::Unreadable: return std::nullopt;
      case OnDisk::Kind::Present: held.before = state.bytes; break;
      case OnDisk::Kind::Absent:
        for (fs::path dir = checked->parent_path(); !same_components(dir, point.root);) {
          struct stat st{};
          if (::stat(dir.c_str(), &st) == 0) break;
          if (std::none_of(point.new_folders.begin(), point.new_folders.end(),
                           [&](const fs::path& p) { return same_components(p, dir); }))
            point.new_folders.push_back(dir);
          fs::path parent = dir.parent_path();
          if (parent == dir) break;
          dir = parent;
        }
        break;
    }
    point.held.push_back(std::move(held));
  }
  auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  // Deepest folders come first, so `rmdir` empties children before their parents. The stable sort
  // keeps the found order among folders of equal depth.
  std::stable_sort(point.new_folders.begin(), point.new_folders.end(),
                   [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
  return point;
}

Left RestorePoint::put_back(bool partial, std::size_t stopped_at) && {
  Left left;
  auto changed = [&](const Held& h) {
    diag(tag::page_check, "a file changed after the build wrote it; left as it is");
    left.changed_since.push_back(h.path);
  };
  for (const auto& h : held) {
    // In a partial write, files after `stopped_at` were never written. The file at `stopped_at`
    // may hold either the old bytes or the new ones. With three files and `stopped_at` 1, file 0
    // is restored, file 1 is judged, and file 2 is skipped.
    if (partial && h.order > stopped_at) continue;
    bool stop_file = partial && h.order == stopped_at;
    int err = 0;
    // Nothing larger than a build writes can be its own bytes: such a file changed since.
    auto now = read_under(root, h.path, err, kLargestWrittenFile);
    if (!now) {
      // A missing file that had earlier bytes was deleted by someone else. A missing file that had
      // none is simply left missing.
      if (err == ENOENT || err == ENOTDIR) {
        if (h.before) changed(h);
      } else if (err == EFBIG) {
        changed(h);
      } else {
        diag(tag::page_check, "could not read a file to put it back: " + std::string(error_kind(err)));
        left.not_put_back.push_back(h.path);
      }
      continue;
    }
    // Bytes equal to the previous content need no restore. That also covers a stop file the write
    // never replaced.
    if (h.before && *now == *h.before) continue;
    // The write goes through a temporary file and a rename, so the stop file holds either the
    // build's whole content or what someone else put there: an empty one is not judged.
    if (stop_file && now->empty()) {
      diag(tag::page_check, "a file the write stopped at is empty; left as it is");
      left.not_put_back.push_back(h.path);
      continue;
    }
    // Content that differs from what the build wrote means someone changed the file since, and it
    // is left as it is.
    if (*now != h.written) {
      changed(h);
      continue;
    }
    // Under the point's own suffix, so that the temporary file of a put-back cut short is found.
    Status restored =
        h.before ? write_file_under(root, h.path, *h.before, write_suffix) : remove_file_under(root, h.path);
    if (!restored) {
      diag(tag::page_check, "could not put a file back: " + restored.error());
      left.not_put_back.push_back(h.path);
    }
  }
  // `rmdir` fails on a folder that is not empty, so a new folder that someone else put files in
  // stays. Errors are ignored.
  for (const auto& dir : new_folders) ::rmdir(dir.c_str());
  return left;
}

}  // namespace murn::executor
