// A project's git history: where it is, starting one, and saving exact bytes into it with libgit2.
// Saving never writes a project file (only the fresh ".gitignore" of a history it starts), never
// scans the working folder, moves the branch with a compare-and-swap against the commit it started
// from, and touches the founder's own index only for the paths it saved. Nothing here takes the
// project lock: every caller holds it for the whole save. Nothing keeps state between calls.
#pragma once

#include <git2/oid.h>
#include <git2/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "murn/result.h"

namespace murn::executor {

namespace fs = std::filesystem;

// Error texts callers tell apart begin with one of these; every other failure is a technical line
// beginning "Failed to " or "Could not ".
inline constexpr std::string_view history_busy_prefix = "history busy: ";
inline constexpr std::string_view inside_another_prefix = "inside another history: ";
inline constexpr std::string_view unreadable_prefix = "history unreadable: ";
inline constexpr std::string_view no_git_name_prefix = "no git name: ";
inline constexpr std::string_view not_exactly_one_prefix = "not exactly one file: ";
inline constexpr std::string_view not_ordinary_prefix = "not an ordinary file: ";
inline constexpr std::string_view already_saved_prefix = "already saved: ";
// After unreadable_prefix and no_git_name_prefix respectively.
inline constexpr std::string_view could_not_open_history = "the history could not be opened";
inline constexpr std::string_view no_identity_anywhere = "no name and email are set for this computer";

inline constexpr std::string_view seed_commit_message = "chore: initialize project (MURN)";

// The ".gitignore" a new history starts with (1058 bytes), and the block added once to a project's
// own ".gitignore" (1285 bytes).
extern const std::string_view fresh_gitignore;
extern const std::string_view truth_rules_block;

struct RepositoryFree {
  void operator()(git_repository* repo) const;
};
using Repository = std::unique_ptr<git_repository, RepositoryFree>;

// Where a project's history is.
struct HistoryAt {
  // The project folder is the working folder of a history (a bare one: its git folder).
  struct Here {
    Repository repo;
  };
  // No history in the project folder or above it.
  struct NoHistory {};
  // A history was found, but its working folder is another folder.
  struct InsideAnother {
    fs::path folder;
  };
  // A history may be there, but opening it failed.
  struct Unreadable {};

  std::variant<Here, NoHistory, InsideAnother, Unreadable> where;

  Here* here() { return std::get_if<Here>(&where); }
  const InsideAnother* inside_another() const { return std::get_if<InsideAnother>(&where); }
  bool no_history() const { return std::holds_alternative<NoHistory>(where); }
  bool unreadable() const { return std::holds_alternative<Unreadable>(where); }
};

// A file to save: a repository-relative path and the exact bytes to store.
struct FileToCommit {
  std::string path;
  std::string bytes;
};

// A saved entry, kept for the index update.
struct CommittedEntry {
  std::string path;  // normalised by index_path
  git_oid blob{};
  std::uint32_t mode = 0;
};

// A lock file of another git program: ".git/{name inside the git folder}" and its age.
struct LockReport {
  std::string name;
  std::uint64_t age_seconds = 0;
};

// A save that stands: the commit id (40 lowercase hex) and whether every index entry the update
// set out to change was written and read back (true also when there was nothing to change).
struct CommitMade {
  std::string id;
  bool index_updated = false;
};

// A libgit2 failure as the library reported it.
struct GitError {
  int code = 0;
  std::string message;
};

// Opens the history holding `project` (searching upwards) and says where it is. Never fails.
HistoryAt history_at(const fs::path& project);

// Saves `files` (in order), then the `paths` read from the project folder now (in order). A path
// that cannot be read fails with "Failed to stage {path}: {error}" before anything is committed.
Result<CommitMade> commit_exact(std::string_view message, std::span<const FileToCommit> files,
                                std::span<const std::string> paths, const fs::path& project);
// commit_exact with paths read from disk only.
Result<CommitMade> commit_changes(std::string_view message, std::span<const std::string> paths,
                                  const fs::path& project);
// Saves exactly one file and nothing else. Fails with a prefixed text ("history busy: ",
// "inside another history: ", "history unreadable: ", "no git name: ", "not exactly one file: ",
// "not an ordinary file: ", "already saved: ") or a technical "Failed to ..." line.
Result<CommitMade> commit_one_file(std::string_view message, std::string_view path, std::string_view bytes,
                                   const fs::path& project);
// The common body of the three above. With `one_file`, the commit must change exactly that path
// (already normalised) and nothing else.
Result<CommitMade> commit_with_checked(std::string_view message, const fs::path& project,
                                       std::span<const FileToCommit> files,
                                       const std::optional<std::string>& one_file);

// Whether git can sign a commit with the configured identity: in `repo`, or with none in the
// user's default git configuration. Never fails.
bool can_sign(git_repository* repo);
// The first lock file present in the git folder: index.lock, HEAD.lock, packed-refs.lock, then
// the lock of the branch HEAD names.
std::optional<LockReport> held_lock(git_repository* repo);
// "history busy: {name}\t{seconds}"; with no report "history busy: \t0".
std::string history_busy(const std::optional<LockReport>& report);
// Forward slashes, no empty or "." segments; ".." stays.
std::string index_path(std::string_view path);
// Same folder: canonical paths compared when both resolve, else the paths as given, by component.
bool same_place(const fs::path& a, const fs::path& b);
// Moves the branch HEAD names (a detached HEAD itself) to `commit`: only from `parent` when there
// is one, only when it does not exist yet when there is none.
std::optional<GitError> move_branch(git_repository* repo, const git_oid* parent, const git_oid& commit,
                                    std::string_view message);
// Brings the founder's own index up to date for `entries` whose index entry still matches
// `last_tree`; true when every updated path read back. Up to 12 attempts, 40 ms apart.
bool sync_his_index(git_repository* repo, git_tree* last_tree, std::span<const CommittedEntry> entries);

// Appends truth_rules_block to the project's ".gitignore" when it is a regular file that does not
// hold the rules yet; never creates the file. True when the block was added.
Result<bool> ensure_truth_rules_in_gitignore(const fs::path& project);

// The founder's sentences for a build change written but not saved. `gitignore_added`: whether
// ensure_truth_rules_in_gitignore added the block in this build.
std::string history_busy_message(std::string_view error, bool gitignore_added);
std::string inside_other_history_message(bool gitignore_added);
std::string commit_failed_message(bool gitignore_added);
// The same when the disk is full.
std::string disk_full_message(bool gitignore_added);

namespace detail {
// Called just before the branch moves, so tests can play another program that moves it first.
extern std::function<void()> before_branch_move;
}  // namespace detail

}  // namespace murn::executor
