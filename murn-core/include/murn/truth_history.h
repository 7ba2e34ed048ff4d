// Decision history: each decision or note file the background service writes into a project
// (".murn/truth/decisions/{name}.json") is committed alone into the project's git history with a
// fixed message and trailers, then read back; a later status change is committed the same way when
// the file differs from its committed version in its status alone. The file itself is never written.
//
// Nothing here fails outward: every outcome, refusals included, is a HistorySave that the decision
// commands add to their answers. The checks, the commit and the read-back of one save run under
// the project lock, so a save never interleaves with a build of the same project.
#pragma once

#include <git2/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "murn/command.h"
#include "murn/json.h"
#include "murn/result.h"
#include "murn/state.h"
#include "murn/truth.h"

namespace murn::truth_history {

namespace fs = std::filesystem;

// The outcome of one save. Shapes: saved with its commit; saved with its commit and the code
// "index_behind" (the founder's own index still holds the old file); not saved with the code
// "already_saved" (the history held exactly these bytes); not saved with a code and its sentence
// ("unconfirmed" also names the commit that was made but did not read back as built).
struct HistorySave {
  bool saved = false;
  std::optional<std::string> commit;
  std::optional<std::string> code;
  std::optional<std::string> reason;
  friend bool operator==(const HistorySave&, const HistorySave&) = default;
};

// {"saved","commit","code","reason"}, absent values as null.
ordered_json to_json(const HistorySave& save);

// The not-saved outcome of `code` with its sentence (the empty reason for an unknown code).
HistorySave not_saved(std::string_view code);

// What one commit saves.
struct MessageFor {
  struct Decision {
    std::string id, title, confirmed_at;  // confirmed_at: the yes's time as the interface recorded it
  };
  struct Note {
    std::optional<std::string> build;  // the build's commit as the interface passed it
    std::string id, title;
  };
  struct Change {
    bool note = false;
    std::string id, title, status;
  };
  std::variant<Decision, Note, Change> what;
};

// The commit message, ending with a line feed; trailers whose value is no token are left out.
std::string message(const MessageFor& what);
// A trailer value: the text trimmed, when it is not empty and only ASCII letters, digits and
// "-", "_", ".", ":", "+"; none otherwise.
std::optional<std::string> token(std::string_view text);
// The title on one line, white space runs as single spaces, other control characters and the
// bidirectional controls left out, at most 100 characters ("..." after 97).
std::string one_line(std::string_view title);

// An absolute decision file path split into its project folder and ".murn/truth/decisions/{name}";
// none when its last parts are not ".murn/truth/decisions/{name}.json". No file system access.
struct Located {
  fs::path project;
  std::string relative;
};
std::optional<Located> locate(std::string_view path);

// Whether the repository at exactly `project` (no search upward) has a head commit whose tree holds
// `relative`; false when anything cannot be read.
bool in_history(const fs::path& project, std::string_view relative);
// Whether another git program holds a lock in the repository's git folder.
bool lock_held(git_repository* repo);
// Whether `build` is the last save of the history: the previous head itself, or the parent of a
// receipt commit that only added one file under ".murn/receipts".
bool build_is_just_saved(const fs::path& project, std::string_view build,
                         const std::optional<std::string>& previous_head);
// The read-back of a commit just made; fails with the reason it is not as built.
Status verify(const fs::path& project, std::string_view commit_id, const std::optional<std::string>& previous_head,
              std::string_view relative, std::string_view bytes, std::string_view message);

// Takes a save that did not read back out again: when the branch still ends at `commit_id`, it is
// moved back onto that commit's one parent and the index entry of `relative` back to the parent's.
// True when the history is then as it was before the save.
bool take_back(const fs::path& project, std::string_view commit_id, std::string_view relative);

// The checks, commit and read-back of one save. Call only while holding the project lock.
HistorySave save_after_locked(const fs::path& project, std::string_view relative, std::string_view message,
                              const std::optional<std::string>& build);

// After the service created a decision or note at `path`; the project folder is the one that path
// lies in ("no_folder" when it is no decision file's path). Of the draft only the title, the status
// and the confirmation's time are read; `build` counts only for a note.
HistorySave save_created(std::string_view path, const truth::DecisionDraft& draft,
                         const std::optional<std::string>& build);
// After the service changed a decision's status. None when the path is no decision file's path or
// the file was never committed.
std::optional<HistorySave> save_changed(const truth::DecisionPromoteResponse& response);

namespace detail {
// Tests only: runs after the commit and before its read-back.
extern std::function<void()> before_verify;
}  // namespace detail

}  // namespace murn::truth_history

namespace murn {

// Command bodies. Each sends to the service first (its failure is the command's, unchanged), then
// commits the file into the history of the project registered under `project_id`; the answer is
// the service's record with "history" added. A save that did not happen never fails the command.
// Run on a worker: the save waits for the project lock.
Reply truth_create_decision(const DaemonState& state, const std::string& project_id,
                            const truth::DecisionDraft& draft, const std::optional<std::string>& build_save);
Reply truth_promote_decision(const DaemonState& state, const std::string& project_id,
                             const std::string& decision_id, const std::string& status);

}  // namespace murn
