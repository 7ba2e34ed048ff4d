/*
 * Saves given bytes into a project's git history without touching its working files.
 * commit_with_checked builds the new tree in a fresh in-memory index on top of the last commit,
 * writes the commit, reads it back, moves the branch with a check on its old target, and then
 * brings the founder's own index up to date. history_at sorts a project into four cases: its own
 * history, no history (start_history creates one with a seed .gitignore commit), a folder inside
 * another history, or unreadable. Failures carry fixed prefixes, and history_busy_message and the
 * functions after it turn them into the user's sentences.
 */
#include "murn/history.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "git_internal.h"
#include "murn/diag.h"
#include "murn/file_names.h"
#include "murn/files.h"
#include "murn/founder.h"
#include "murn/sentences.h"
#include "murn/text.h"

// Both texts end their rules alike: everything in .murn but truth, everything in truth but the four
// folders of saved records.
#define MURN_TRUTH_RULES            \
  ".murn/*\n"                       \
  "!.murn/truth/\n"                 \
  ".murn/truth/*\n"                 \
  "!.murn/truth/decisions/\n"       \
  "!.murn/truth/anti-decisions/\n"  \
  "!.murn/truth/constraints/\n"     \
  "!.murn/truth/blueprints/\n"

namespace murn::executor {

// Written only by start_history, and only when nothing at all exists at .gitignore.
const std::string_view fresh_gitignore =
    "# MURN keeps its own files in the .murn folder.\n"
    "# Saved in your project's history with each build: the plan MURN built from,\n"
    "# and MURN's record of that build.\n"
    "# Saved there on its own: each decision you confirm with your yes, when you\n"
    "# confirm it, and each note MURN makes after a build, straight after that\n"
    "# build. If MURN cannot save one there, it tells you.\n"
    "# MURN does not save these to your project's history: decisions and notes kept\n"
    "# before MURN began saving them, the things you ruled out, and the rules you\n"
    "# set. They are in .murn, and the lines below let git include them if you save\n"
    "# everything yourself.\n"
    "# Everything else in .murn stays on this computer or is rebuilt by MURN.\n"
    "#\n"
    "# `.murn/*` rather than `.murn/`: git cannot re-include a path whose parent\n"
    "# folder is excluded, so excluding the contents is what makes the lines that\n"
    "# start with ! possible. Same reason for `.murn/truth/*`.\n"
    MURN_TRUTH_RULES
    "\n"
    "node_modules/\n";

// Appended to a founder's existing .gitignore by ensure_truth_rules_in_gitignore. Its banner line,
// or its decisions rule, is how a later run sees it is already there.
const std::string_view truth_rules_block =
    "\n"
    "# \u2500\u2500 Added by MURN "
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n"
    "# Lets your project's history hold the plan MURN built from, with each build;\n"
    "# each decision you confirm with your yes, on its own when you confirm it; and\n"
    "# each note MURN makes after a build, on its own straight after that build.\n"
    "# If MURN cannot save one there, it tells you.\n"
    "# MURN does not save decisions and notes kept before it began saving them, the\n"
    "# things you ruled out, or the rules you set there. They are in .murn, and\n"
    "# these lines let git include them if you save everything yourself.\n"
    "# Everything else in .murn stays on this computer or is rebuilt by MURN.\n"
    "#\n"
    "# `!.murn/` comes first on purpose: git will not look inside a folder it has\n"
    "# been told to ignore, so the folder has to be re-included before anything\n"
    "# in it can be.\n"
    "!.murn/\n"
    MURN_TRUTH_RULES
    "# \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n";

void RepositoryFree::operator()(git_repository* repo) const { git_repository_free(repo); }

namespace detail {
// When set, it is called just before the branch is moved, after the commit object exists.
std::function<void()> before_branch_move;
}

namespace {

using git::Owned;
using Index = Owned<git_index, git_index_free>;
using Tree = Owned<git_tree, git_tree_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Object = Owned<git_object, git_object_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Config = Owned<git_config, git_config_free>;
using Diff = Owned<git_diff, git_diff_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;

// The mode of an ordinary, non-executable file, in octal.
constexpr std::uint32_t ordinary_mode = 0100644;

std::string git_text() { return git::last_error_text(); }

// libgit2 often fails a write on a full disk without a message of its own ("unknown git error"):
// the full disk is named then, so that the build can say so.
Failure git_fail(std::string_view what) {
  // errno is saved first because the calls below can change it. Text already classed as
  // StorageFull is returned unchanged; otherwise the system's full-disk wording is added when
  // errno was ENOSPC or EDQUOT, or when libgit2's message already contains those words.
  const int err = errno;
  std::string text = std::string(what) + git_text();
  if (error_kind_of(text) == "StorageFull") return fail(text);
  const std::string full = os_error_text(ENOSPC);
  const std::string words = full.substr(0, full.find(" (os error"));  // libgit2 adds the system's words
  if (err == ENOSPC || err == EDQUOT || text.find(words) != std::string::npos) text += ": " + full;
  return fail(text);
}

// Writes all of `bytes` and closes `fd`; 0, or the errno of the first failure.
int write_all_and_close(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return err;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 ? 0 : errno;
}

std::string oid_hex(const git_oid& id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

// Drops empty parts and any root after the first part, keeping a leading root, so "/a/b/" and
// "/a/b" compare equal.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (!s.empty() && s != "/") out.push_back(s);
    else if (s == "/" && out.empty()) out.push_back(s);
  }
  return out;
}

using git::config_string;

// The name must be usable once trimmed; the email must be non-blank and accepted by git beside the
// placeholder name "x". Errors are cleared either way.
bool identity_in(git_config* cfg) {
  auto name = config_string(cfg, "user.name");
  if (!name || !founder::usable_name(text::trim(*name))) return false;
  auto email = config_string(cfg, "user.email");
  if (!email || text::blank(*email)) return false;
  git_signature* sig = nullptr;
  int rc = git_signature_new(&sig, "x", email->c_str(), static_cast<git_time_t>(std::time(nullptr)), 0);
  git_signature_free(sig);
  git_error_clear();
  return rc == 0;
}

Result<Repository> start_history(const fs::path& project) {
  // Refuses before creating anything on disk when neither the default git settings nor the
  // founder's file supply a name.
  if (!can_sign(nullptr) && !founder::given_name()) {
    return fail(std::string(no_git_name_prefix) + std::string(no_identity_anywhere));
  }
  git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  // MKPATH creates missing parent folders, and the first branch is main.
  opts.flags = GIT_REPOSITORY_INIT_MKPATH;
  opts.initial_head = "main";
  git_repository* raw = nullptr;
  if (git_repository_init_ext(&raw, project.c_str(), &opts) != 0) {
    return git_fail("Failed to git-init project folder: ");
  }
  Repository repo(raw);
  if (auto id = founder::ensure_identity(repo.get()); !id) return fail(std::string(no_git_name_prefix) + id.error());

  std::error_code ec;
  fs::path ignore = project / ".gitignore";
  // Whatever stands there (a file, a folder, a link, or something that cannot be examined) is the
  // founder's, and the caller's commit becomes the first one.
  if (fs::symlink_status(ignore, ec).type() != fs::file_type::not_found) return repo;
  // O_EXCL keeps a file that appeared after the check above from being overwritten.
  int fd = ::open(ignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("Failed to write .gitignore: " + os_error_text(errno));
  if (int err = write_all_and_close(fd, fresh_gitignore)) return fail("Failed to write .gitignore: " + os_error_text(err));

  // The seed commit is staged through the repository's own on-disk index, so .gitignore also shows
  // as staged there.
  git_index* idx_raw = nullptr;
  if (git_repository_index(&idx_raw, repo.get()) != 0) return git_fail("Failed to open index for seed: ");
  Index idx(idx_raw);
  if (git_index_add_bypath(idx.get(), ".gitignore") != 0) return git_fail("Failed to stage .gitignore: ");
  if (git_index_write(idx.get()) != 0) return git_fail("Failed to write seed index: ");
  git_oid tree_id;
  if (git_index_write_tree(&tree_id, idx.get()) != 0) return git_fail("Failed to write seed tree: ");
  git_tree* tree_raw = nullptr;
  if (git_tree_lookup(&tree_raw, repo.get(), &tree_id) != 0) return git_fail("Failed to find seed tree: ");
  Tree tree(tree_raw);
  git_signature* sig_raw = nullptr;
  if (git_signature_default(&sig_raw, repo.get()) != 0) return git_fail("Failed to create signature for seed: ");
  Signature sig(sig_raw);
  git_oid seed;
  if (git_commit_create(&seed, repo.get(), "HEAD", sig.get(), sig.get(), nullptr,
                        std::string(seed_commit_message).c_str(), tree.get(), 0, nullptr) != 0) {
    return git_fail("Failed to create seed commit: ");
  }
  return repo;
}

// Strips a trailing carriage return only when a newline followed it. Example: "Fix\r\nmore" gives
// "Fix".
std::string first_line(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (message.find('\n') != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

HistoryAt history_at(const fs::path& project) {
  git::ensure_init();
  git_repository* raw = nullptr;
  // With flags 0 the open searches parent folders, so a history found above the project gives
  // InsideAnother rather than NoHistory.
  int rc = git_repository_open_ext(&raw, project.c_str(), 0, nullptr);
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return HistoryAt{HistoryAt::NoHistory{}};
  }
  if (rc != 0) {
    git_error_clear();
    return HistoryAt{HistoryAt::Unreadable{}};
  }
  Repository repo(raw);
  const char* work = git_repository_workdir(repo.get());
  // A bare repository has no working folder, so its git folder is compared instead.
  fs::path folder = work ? work : git_repository_path(repo.get());
  if (same_place(folder, project)) return HistoryAt{HistoryAt::Here{std::move(repo)}};
  // libgit2 gives folders with a trailing separator; the founder reads the folder's own name.
  std::string shown = folder.string();
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return HistoryAt{HistoryAt::InsideAnother{fs::path(shown)}};
}

// Compares canonical paths, which resolve links and dot parts, when both resolve; otherwise it
// compares the paths as written.
bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  if (!ea && !eb) return components(ca) == components(cb);
  return components(a) == components(b);
}

// Turns backslashes into slashes and drops empty and "." segments, but keeps "..". Example:
// "./a\\b//c" gives "a/b/c".
std::string index_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view seg(p.data() + start, end - start);
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    start = end + 1;
  }
  return out;
}

// With a repository, git must build a default signature and the layered settings must hold a full
// identity. Without one, only the default settings outside any project are read.
bool can_sign(git_repository* repo) {
  git::ensure_init();
  git_config* raw = nullptr;
  if (repo) {
    git_signature* sig = nullptr;
    int rc = git_signature_default(&sig, repo);
    git_signature_free(sig);
    if (rc != 0) {
      git_error_clear();
      return false;
    }
    if (git_repository_config(&raw, repo) != 0) {
      git_error_clear();
      return false;
    }
  } else if (git_config_open_default(&raw) != 0) {
    git_error_clear();
    return false;
  }
  Config cfg(raw);
  return identity_in(cfg.get());
}

// Reports the first lock file found, in list order, with its age in seconds; a modification time
// in the future gives age 0. When HEAD holds "ref: refs/heads/main", "refs/heads/main.lock" is
// checked too.
std::optional<LockReport> held_lock(git_repository* repo) {
  fs::path git_dir = git_repository_path(repo);
  std::vector<std::string> candidates = {"index.lock", "HEAD.lock", "packed-refs.lock"};
  if (auto head = read_file(git_dir / "HEAD", 1 << 16)) {
    std::string_view t = text::trim(*head);
    if (t.size() > 4 && t.substr(0, 5) == "ref: ") candidates.push_back(std::string(t.substr(5)) + ".lock");
  }
  for (const auto& name : candidates) {
    struct stat st{};
    if (::lstat((git_dir / name).c_str(), &st) != 0) continue;
    std::uint64_t age = 0;
    std::time_t now = std::time(nullptr);
    if (st.st_mtim.tv_sec <= now) age = static_cast<std::uint64_t>(now - st.st_mtim.tv_sec);
    return LockReport{".git/" + name, age};
  }
  return std::nullopt;
}

// Formats the report as prefix, name, tab, age. With no report the name is empty, and
// history_busy_message then reads it as a momentary busy state.
std::string history_busy(const std::optional<LockReport>& report) {
  if (!report) return std::string(history_busy_prefix) + "\t0";
  return std::string(history_busy_prefix) + report->name + "\t" + std::to_string(report->age_seconds);
}

// Moves the branch HEAD names, or HEAD itself when it is detached. With a parent, the move
// succeeds only while the reference still points at that parent, so a commit made meanwhile by
// another program is not overwritten. Without a parent, force 0 refuses a reference that already
// exists.
std::optional<GitError> move_branch(git_repository* repo, const git_oid* parent, const git_oid& commit,
                                    std::string_view message) {
  auto error = [](int code) { return GitError{code, git_text()}; };
  git_reference* head_raw = nullptr;
  if (int rc = git_reference_lookup(&head_raw, repo, "HEAD"); rc != 0) return error(rc);
  Reference head(head_raw);
  std::string name = git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC
                         ? std::string(git_reference_symbolic_target(head.get()))
                         : std::string("HEAD");
  std::string line = first_line(message);
  git_reference* moved = nullptr;
  int rc;
  if (parent) {
    std::string log = "commit: " + line;
    rc = git_reference_create_matching(&moved, repo, name.c_str(), &commit, 1, parent, log.c_str());
  } else {
    std::string log = "commit (initial): " + line;
    rc = git_reference_create(&moved, repo, name.c_str(), &commit, 0, log.c_str());
  }
  git_reference_free(moved);
  if (rc != 0) return error(rc);
  return std::nullopt;
}

// Updates the founder's index only for paths whose entry still matches the last commit (or is
// absent from both), so anything the founder staged is kept. It makes up to 12 tries, 40 ms apart,
// and checks the result through a freshly opened repository so the index is read back from disk.
bool sync_his_index(git_repository* repo, git_tree* last_tree, std::span<const CommittedEntry> entries) {
  // A history without a working folder has no index of the founder's to bring up to date.
  if (git_repository_is_bare(repo)) return true;
  std::string git_dir = git_repository_path(repo);
  for (int attempt = 1; attempt <= 12; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) != 0) continue;
    Index idx(raw);
    if (git_index_read(idx.get(), 1) != 0) continue;
    std::vector<const CommittedEntry*> updated;
    bool failed = false;
    for (const auto& c : entries) {
      std::optional<git_oid> old;
      if (last_tree) {
        git_tree_entry* te = nullptr;
        if (git_tree_entry_bypath(&te, last_tree, c.path.c_str()) == 0) {
          old = *git_tree_entry_id(te);
          git_tree_entry_free(te);
        }
      }
      const git_index_entry* cur = git_index_get_bypath(idx.get(), c.path.c_str(), 0);
      // Example: an entry staged by the founder with a different blob is left alone, and that path
      // is not checked afterwards.
      bool untouched = (!old && !cur) || (old && cur && git_oid_equal(&*old, &cur->id));
      if (!untouched) continue;
      git_index_entry e{};
      e.mode = c.mode;
      e.id = c.blob;
      e.path = c.path.c_str();
      if (git_index_add(idx.get(), &e) != 0) {
        failed = true;
        break;
      }
      updated.push_back(&c);
    }
    if (failed) continue;
    if (git_index_write(idx.get()) != 0) continue;
    git_repository* fresh_raw = nullptr;
    if (git_repository_open(&fresh_raw, git_dir.c_str()) != 0) continue;
    Repository fresh(fresh_raw);
    git_index* check_raw = nullptr;
    if (git_repository_index(&check_raw, fresh.get()) != 0) continue;
    Index check(check_raw);
    bool all = true;
    for (const CommittedEntry* c : updated) {
      const git_index_entry* got = git_index_get_bypath(check.get(), c->path.c_str(), 0);
      if (!got || !git_oid_equal(&got->id, &c->blob)) all = false;
    }
    if (all) {
      git_error_clear();
      return true;
    }
  }
  git_error_clear();
  return false;
}

// Every path is staged from the given bytes, never from the working folder. one_file, when set,
// demands that the save changes exactly that one regular file.
Result<CommitMade> commit_with_checked(std::string_view message, const fs::path& project,
                                       std::span<const FileToCommit> files,
                                       const std::optional<std::string>& one_file) {
  git::ensure_init();
  HistoryAt at = history_at(project);
  if (at.unreadable()) return fail(std::string(unreadable_prefix) + std::string(could_not_open_history));
  if (auto* other = at.inside_another()) return fail(std::string(inside_another_prefix) + other->folder.string());
  Repository repo;
  if (at.no_history()) {
    auto started = start_history(project);
    if (!started) return fail(started.error());
    repo = std::move(*started);
  } else {
    repo = std::move(at.here()->repo);
  }

  // Refuses before any object is written while another program holds a git lock.
  if (auto lock = held_lock(repo.get())) return fail(history_busy(lock));

  std::optional<git_oid> parent;
  Tree start;
  {
    git_object* head = nullptr;
    if (git_revparse_single(&head, repo.get(), "HEAD") == 0) {
      Object head_obj(head);
      git_object* peeled = nullptr;
      if (git_object_peel(&peeled, head_obj.get(), GIT_OBJECT_COMMIT) == 0) {
        Commit c(reinterpret_cast<git_commit*>(peeled));
        parent = *git_commit_id(c.get());
        git_tree* tree = nullptr;
        // A last commit whose tree cannot be read must not become an empty start, which would
        // record every other file as removed.
        if (git_commit_tree(&tree, c.get()) != 0) return git_fail("Failed to read the last commit: ");
        start.reset(tree);
      }
    }
    // An unborn HEAD fails revparse, which leaves parent and start empty; the error it leaves is
    // cleared.
    git_error_clear();
  }

  git_index* idx_raw = nullptr;
  // A new in-memory index, not the project's, so the founder's staged changes and working files
  // stay out of the commit.
  if (git_index_new(&idx_raw) != 0) return git_fail("Failed to make an index: ");
  Index idx(idx_raw);
  if (start && git_index_read_tree(idx.get(), start.get()) != 0) return git_fail("Failed to read the last commit: ");

  std::vector<CommittedEntry> committed;
  committed.reserve(files.size());
  for (const auto& file : files) {
    std::string path = index_path(file.path);
    std::uint32_t mode = ordinary_mode;
    if (const git_index_entry* existing = git_index_get_bypath(idx.get(), path.c_str(), 0)) {
      // Keeps an existing entry's mode, such as executable; a one-file save refuses any path that
      // is not an ordinary file.
      mode = existing->mode;
      if (one_file && mode != ordinary_mode) return fail(std::string(not_ordinary_prefix) + path);
    }
    git_oid blob;
    if (git_blob_create_from_buffer(&blob, repo.get(), file.bytes.data(), file.bytes.size()) != 0) {
      return git_fail("Failed to stage " + path + ": ");
    }
    git_index_entry e{};
    e.mode = mode;
    e.id = blob;
    // Only the low 32 bits of the size are stored here.
    e.file_size = static_cast<std::uint32_t>(file.bytes.size());
    e.path = path.c_str();
    if (git_index_add(idx.get(), &e) != 0) return git_fail("Failed to stage " + path + ": ");
    committed.push_back(CommittedEntry{path, blob, mode});
  }

  git_oid tree_id;
  if (git_index_write_tree_to(&tree_id, idx.get(), repo.get()) != 0) return git_fail("Failed to write git tree: ");
  git_tree* tree_raw = nullptr;
  if (git_tree_lookup(&tree_raw, repo.get(), &tree_id) != 0) return git_fail("Failed to find git tree: ");
  Tree tree(tree_raw);

  // The diff against the last tree must hold exactly one added or modified regular file, at the
  // same normalized path. Zero deltas means the bytes were already saved.
  if (one_file) {
    git_diff* diff_raw = nullptr;
    if (git_diff_tree_to_tree(&diff_raw, repo.get(), start.get(), tree.get(), nullptr) != 0) {
      return git_fail("Failed to compare the save with the last one: ");
    }
    Diff diff(diff_raw);
    std::size_t n = git_diff_num_deltas(diff.get());
    if (n == 0) return fail(std::string(already_saved_prefix) + *one_file);
    const git_diff_delta* d = n == 1 ? git_diff_get_delta(diff.get(), 0) : nullptr;
    bool exact = d && (d->status == GIT_DELTA_ADDED || d->status == GIT_DELTA_MODIFIED) && d->new_file.path &&
                 index_path(d->new_file.path) == index_path(*one_file) && d->new_file.mode == GIT_FILEMODE_BLOB;
    if (!exact) return fail(std::string(not_exactly_one_prefix) + std::to_string(n) + " changes");
  }

  // Runs after all checks so that settings are written only for a save that will go ahead.
  if (auto id = founder::ensure_identity(repo.get()); !id) return fail(std::string(no_git_name_prefix) + id.error());

  git_signature* sig_raw = nullptr;
  if (git_signature_default(&sig_raw, repo.get()) != 0) return git_fail("Failed to create git signature: ");
  Signature sig(sig_raw);

  git_commit* parent_commit_raw = nullptr;
  Commit parent_commit;
  if (parent) {
    if (git_commit_lookup(&parent_commit_raw, repo.get(), &*parent) != 0) return git_fail("Failed to create git commit: ");
    parent_commit.reset(parent_commit_raw);
  }
  const git_commit* parents[1] = {parent_commit.get()};
  git_oid commit_id;
  std::string msg(message);
  // No reference is named, so only the commit object is written; the branch moves later in
  // move_branch, under its own check.
  if (git_commit_create(&commit_id, repo.get(), nullptr, sig.get(), sig.get(), nullptr, msg.c_str(), tree.get(),
                        parent ? 1 : 0, parent ? parents : nullptr) != 0) {
    return git_fail("Failed to create git commit: ");
  }

  {
    // Reads the commit back and confirms its tree and parent before the branch points at it.
    git_commit* back_raw = nullptr;
    bool as_built = git_commit_lookup(&back_raw, repo.get(), &commit_id) == 0;
    Commit back(back_raw);
    as_built = as_built && git_oid_equal(git_commit_tree_id(back.get()), &tree_id) &&
               git_commit_parentcount(back.get()) == (parent ? 1u : 0u) &&
               (!parent || git_oid_equal(git_commit_parent_id(back.get(), 0), &*parent));
    git_error_clear();
    if (!as_built) return fail("Failed to create git commit: the save did not read back as built");
  }

  if (detail::before_branch_move) detail::before_branch_move();
  if (auto moved = move_branch(repo.get(), parent ? &*parent : nullptr, commit_id, message)) {
    // A lock met while moving the branch is reported as busy, with a fresh lock report.
    if (moved->code == GIT_ELOCKED) return fail(history_busy(held_lock(repo.get())));
    return fail("Failed to create git commit: " + moved->message);
  }

  // A failure to update the index does not fail the save; it shows up as synced being false.
  bool synced = sync_his_index(repo.get(), start.get(), committed);
  if (!synced) {
    diag(tag::executor, "commit made; the git index could not be updated for " + std::to_string(files.size()) +
                            " path(s)");
  }
  std::string id = oid_hex(commit_id);
  diag(tag::executor, "Git commit " + id);
  return CommitMade{id, synced};
}

Result<CommitMade> commit_exact(std::string_view message, std::span<const FileToCommit> files,
                                std::span<const std::string> paths, const fs::path& project) {
  // The given files come first, followed by each path read from the project folder; a read failure
  // stops the save before git is opened.
  std::vector<FileToCommit> all(files.begin(), files.end());
  for (const auto& path : paths) {
    auto bytes = read_file(project / path);
    if (!bytes) return fail("Failed to stage " + path + ": " + bytes.error());
    all.push_back(FileToCommit{path, std::move(*bytes)});
  }
  return commit_with_checked(message, project, all, std::nullopt);
}

Result<CommitMade> commit_changes(std::string_view message, std::span<const std::string> paths,
                                  const fs::path& project) {
  return commit_exact(message, {}, paths, project);
}

Result<CommitMade> commit_one_file(std::string_view message, std::string_view path, std::string_view bytes,
                                   const fs::path& project) {
  // The stored path is normalized once, so the staged entry and the one-file check compare the
  // same text.
  std::string stored = index_path(path);
  FileToCommit file{stored, std::string(bytes)};
  return commit_with_checked(message, project, std::span<const FileToCommit>(&file, 1), stored);
}

// Returns false without writing when .gitignore is not a regular file (missing or a link) or
// already holds the rules, and true after appending them. Text that is not valid UTF-8 is refused
// rather than changed.
Result<bool> ensure_truth_rules_in_gitignore(const fs::path& project) {
  fs::path path = project / ".gitignore";
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return false;
  auto text = read_file(path);
  if (!text) return fail("Could not read " + path.string() + ": " + text.error());
  if (!text::valid_utf8(*text)) return fail("Could not read " + path.string() + ": stream did not contain valid UTF-8");
  if (text->find("# \u2500\u2500 Added by MURN \u2500\u2500") != std::string::npos ||
      text->find("!.murn/truth/decisions/") != std::string::npos) {
    return false;
  }
  std::string addition;
  // Adds a newline first when the file does not end with one, so the block starts on its own line.
  if (!text->empty() && text->back() != '\n') addition += '\n';
  addition += truth_rules_block;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail("Could not open " + path.string() + " to add to it: " + os_error_text(errno));
  if (int err = write_all_and_close(fd, addition)) {
    return fail("Could not write " + path.string() + ": " + os_error_text(err));
  }
  return true;
}

namespace {

std::string with_added_lines(std::string first, bool gitignore_added) {
  if (gitignore_added) first += " " + std::string(sentences::history::added_lines);
  return first;
}

// An unsigned decimal, a leading "+" allowed.
std::optional<std::uint64_t> read_age(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would overflow: v*10+d must fit, so v may be at most (max−d)/10.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Reads "prefix name<TAB>age"; any other error leaves the name empty and gives the momentary-busy
// sentences. A named lock at least 600 seconds old gets the old-lock text instead.
std::string history_busy_message(std::string_view error, bool gitignore_added) {
  std::string_view rest;
  if (error.substr(0, history_busy_prefix.size()) == history_busy_prefix) rest = error.substr(history_busy_prefix.size());
  std::string_view name, age_text = "0";
  if (auto tab = rest.find('\t'); tab != std::string_view::npos) {
    name = rest.substr(0, tab);
    age_text = rest.substr(tab + 1);
  }
  auto age = read_age(age_text);
  if (!name.empty() && age && *age >= 600) {
    std::uint64_t count;
    std::string_view unit;
    // Minutes below 7200 s, hours below 172800 s, days otherwise. Example: 5400 gives 90 minutes
    // and 7200 gives 2 hours. The count is at least 10 minutes, 2 hours or 2 days, so the plural
    // "s" always fits.
    if (*age < 7200) count = *age / 60, unit = "minute";
    else if (*age < 172800) count = *age / 3600, unit = "hour";
    else count = *age / 86400, unit = "day";
    std::string duration = file_names::count_word(count) + " " + std::string(unit) + "s";
    diag(tag::executor, "The history lock is old: " + std::string(name));
    return with_added_lines(sentences::format(sentences::history::locked_for, {duration}), gitignore_added) + " " +
           std::string(sentences::history::old_lock_advice);
  }
  return with_added_lines(std::string(sentences::history::busy_at_that_moment), gitignore_added) + " " +
         std::string(sentences::history::close_other_program);
}

std::string inside_other_history_message(bool gitignore_added) {
  return with_added_lines(std::string(sentences::history::inside_another_history), gitignore_added);
}

std::string disk_full_message(bool gitignore_added) {
  return with_added_lines(std::string(sentences::history::disk_full), gitignore_added) + " " +
         std::string(sentences::history::free_space_then_ask);
}

std::string commit_failed_message(bool gitignore_added) {
  return with_added_lines(std::string(sentences::history::could_not_save), gitignore_added) + " " +
         std::string(sentences::history::ask_again_to_save);
}

}  // namespace murn::executor
