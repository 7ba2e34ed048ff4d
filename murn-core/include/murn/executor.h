// The build executor: one saved plan built into its project folder under the project lock, from
// the first folder check to written files, a commit, a signed receipt and the result the interface
// shows, or to one sentence that says why the build stopped and what it left.
//
// The page check, the project history and the design engine join the pipeline through BuildParts,
// so each can be replaced by a fake in tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "murn/findings.h"
#include "murn/json.h"
#include "murn/message_check.h"
#include "murn/project_read.h"
#include "murn/receipts.h"
#include "murn/result.h"
#include "murn/signing.h"

namespace murn::executor {
namespace fs = std::filesystem;

inline constexpr std::string_view kSharedNothingSaved =
    "None of your files were changed, and nothing was saved to your project's history.";

// ---- the service's answers ----

struct ExecutorFile {
  std::string path;
  std::string content;
  std::string action;  // "create" or "modify"; other values are not examined
};

struct ExecutorFileError {
  std::string path;
  std::string reason;
  bool operator==(const ExecutorFileError&) const = default;
};
ordered_json to_json(const ExecutorFileError& note);

struct ExecutorGenerateResponse {
  std::optional<std::vector<ExecutorFile>> files;
  std::optional<std::string> error;
  std::optional<std::vector<ExecutorFileError>> file_errors;
  std::optional<std::vector<ExecutorFileError>> corrections;
};

struct ExecutorTestResponse {
  std::string status;
  std::int32_t passed = 0;
  std::int32_t failed = 0;
  std::string output;
};
ordered_json to_json(const ExecutorTestResponse& response);

// Strict reading: unknown keys skipped, a repeated key, a missing required key, a wrong type or an
// integer outside 32 bits fails the whole answer. The failure is the reader's own description.
Result<ExecutorGenerateResponse> read_generate_response(std::string_view body);
Result<ExecutorTestResponse> read_test_response(std::string_view body);

// Where the service is: its port (none when never set) and bearer token.
struct Service {
  std::optional<std::uint16_t> port;
  std::string token;
};
// The process-wide port with `token`.
Service service_for(std::string token);

struct GenerateRequest {
  std::string provider, model, blueprint_id, project_id, api_key;
  std::optional<std::string> retry_context;
  std::optional<std::string> thread_id;
  std::map<std::string, std::string> current_files;
};
// The request body, keys in alphabetical order, absent options left out.
json generate_body(const GenerateRequest& request);

// POST /executor/generate (41 minutes) and POST /executor/test (90 seconds).
Result<ExecutorGenerateResponse> generate_code(const Service& service, const GenerateRequest& request);
Result<ExecutorTestResponse> run_tests(const Service& service, const std::string& project_id,
                                       const std::string& test_command);

// Nothing when the build may go on to its commit, else the sentence that ends it.
std::optional<std::string> classify_test_status(const ExecutorTestResponse& response);
receipts::TestResults to_test_results(const ExecutorTestResponse& response);

// ---- snapshots ----

struct OnDisk {
  enum class Kind { Refused, Absent, Present, Unreadable };
  Kind kind = Kind::Absent;
  std::string bytes;  // Present only
  static OnDisk refused() { return {Kind::Refused, {}}; }
  static OnDisk absent() { return {Kind::Absent, {}}; }
  static OnDisk present(std::string b) { return {Kind::Present, std::move(b)}; }
  static OnDisk unreadable() { return {Kind::Unreadable, {}}; }
};

enum class Changed { SavedAgain, Created, Deleted, WouldNotOpen };
using ChangeReport = std::vector<std::pair<std::string, Changed>>;
using Baseline = std::vector<std::pair<std::string, OnDisk>>;

struct PlannedPaths {
  std::vector<std::string> to_modify;
  std::vector<std::string> to_create;
};
PlannedPaths planned_paths(const fs::path& root, std::string_view plan_path);
// Every planned path in disk spelling with its state now; nullopt when the plan cannot be read or
// names no file.
std::optional<Baseline> take_baseline(const fs::path& root, std::string_view plan_path);
OnDisk read_path(const fs::path& root, std::string_view path);
std::vector<OnDisk> snapshot(const fs::path& root, const std::vector<ExecutorFile>& files);
std::vector<ExecutorFile> files_to_write(const std::vector<ExecutorFile>& kept, const std::vector<OnDisk>& states);
ChangeReport changed_since_shown(const std::vector<ExecutorFile>& files, const Baseline& baseline, const fs::path& root);
std::vector<std::pair<std::string, std::string>> written_with_contents(const std::vector<ExecutorFile>& to_write,
                                                                       const std::vector<std::string>& written);
ChangeReport changed_after_write(const std::vector<std::pair<std::string, std::string>>& written,
                                 const fs::path& root);

// ---- write safety ----

std::string disk_spelling(const fs::path& folder, std::string_view rel);
bool listed_for_deletion(const json& plan, const fs::path& canonical_root, std::string_view rel);
std::optional<std::string> reaches_protected(const fs::path& canonical_root, const fs::path& target);
Result<fs::path> validate_file_path(std::string_view rel, std::string_view action, const fs::path& root);
bool keep_returned_file(std::vector<ExecutorFileError>& notes, const fs::path& canonical_root, const json& plan,
                        const fs::path& root, const ExecutorFile& file);

// Writes `bytes` at `rel` under `root` without following a link on any part of the way: each folder
// is opened below the one before it, the file goes to a temporary name in its own folder and is
// renamed over the old one, so a failed write leaves the old file whole. Missing folders are made.
// Fails with "Failed to create parent dir for {}: {}" or "Failed to write {}: {}".
// The temporary name is "." + leaf + ".murn-" + `suffix`, a random one when `suffix` is empty.
Status write_file_under(const fs::path& root, std::string_view rel, std::string_view bytes,
                        std::string_view suffix = {});
// Removes `rel` under `root` the same way; a missing file is no failure. Fails with the error kind.
Status remove_file_under(const fs::path& root, std::string_view rel);

// 12 random lowercase hexadecimal characters, for the temporary names of the build's own files.
std::string random_suffix();
// No bound on a read: the file is taken whole, as large as it is.
inline constexpr std::size_t kNoReadLimit = static_cast<std::size_t>(-1) - 1;
// The whole regular file at `rel` under `root`, walked the same way; `err` is the errno of a failure,
// EFBIG when the file holds more than `limit` bytes (sized before it is read).
Result<std::string> read_file_under(const fs::path& root, std::string_view rel, int& err,
                                    std::size_t limit = kNoReadLimit);
// The same for the regular file `name` in the open folder `dir`, its link not followed.
Result<std::string> read_file_at(int dir, const std::string& name, std::size_t limit, int& err);
// The names in the open folder `dir` (without "." and "..") that `keep` accepts.
std::vector<std::string> names_in_folder(int dir, const std::function<bool(std::string_view)>& keep);
// Removes the temporary file a write of `rel` with `suffix` left beside it when the process died
// mid-write; any other file, even one named like a temporary file, stays.
void remove_write_leftovers_under(const fs::path& root, std::string_view rel, std::string_view suffix);
// Removes the folder `rel` under `root` when it is empty; quiet.
void remove_empty_folder_under(const fs::path& root, std::string_view rel);

// For fault tests: called with the relative path once half of a file's bytes are written; a
// non-zero errno makes that write fail there, as a full disk would.
std::function<int(std::string_view)>& write_fault_hook();

struct WriteStopped {
  std::string text;
  std::size_t written_before = 0;
};
// `suffix` names the temporary files of this write (see write_file_under), so that a later
// clean-up removes only those.
std::variant<std::vector<std::string>, WriteStopped> write_files_until_stopped(const std::vector<ExecutorFile>& files,
                                                                                const fs::path& root,
                                                                                std::string_view suffix = {});

struct Left {
  std::vector<std::string> changed_since;
  std::vector<std::string> not_put_back;
  bool empty() const { return changed_since.empty() && not_put_back.empty(); }
};

struct Held {
  std::string path;
  fs::path absolute;
  std::optional<std::string> before;
  std::string written;
  std::size_t order = 0;
};

// Files larger than this are not written: no planned change is that big, and the history would keep it.
inline constexpr std::size_t kLargestWrittenFile = 8u << 20;

struct RestorePoint {
  std::vector<Held> held;
  std::vector<fs::path> new_folders;
  fs::path root;  // the canonical project folder the held files lie under
  std::string write_suffix;  // names the temporary files of the write this point protects
  // Puts every held file back as it was, leaving files that changed since the build wrote them.
  Left put_back(bool partial, std::size_t stopped_at) &&;
};
std::optional<RestorePoint> take_restore_point(const std::vector<ExecutorFile>& to_write,
                                               const std::vector<ExecutorFile>& kept,
                                               const std::vector<OnDisk>& states, const fs::path& root);

// ---- messages ----

enum class LeftOutKind {
  NotInPlan, AlreadyExists, Outside, HidesText, LooksLikeKey, Protected, Unusable, CannotDelete, TooLarge, NameTooLong
};
// The reasons of a returned file too large to write, and of one whose name the file system refuses.
inline constexpr std::string_view kTooLargeReason = "The returned file is larger than a build writes";
inline constexpr std::string_view kNameTooLongReason = "The returned file's name is longer than the file system allows";
LeftOutKind left_out_kind(const ExecutorFileError& note);
void log_left_out(const std::vector<ExecutorFileError>& notes);
std::string left_out_message(const std::vector<ExecutorFileError>& notes, bool saved);
std::string what_changed(const ChangeReport& changes);
std::string changed_during_build_message_for(const ChangeReport& changes, std::size_t count, bool signer);
std::string changed_after_write_message(const ChangeReport& changes, std::size_t count, bool rest_unchanged,
                                        bool repo_notice);
std::string page_undone_message(bool signer);
std::string page_undo_incomplete_message(const Left& left);
std::string write_failed_put_back_message(bool signer);
std::string write_failed_incomplete_message(const Left& left);
// A write stopped by a full disk, undone completely (an empty `left`) or not.
std::string write_failed_disk_full_message(bool signer, const Left& left);
std::string left_sentences(const Left& left);
ExecutorFileError founder_correction(const ExecutorFileError& correction);
std::optional<std::vector<ExecutorFileError>> shown_corrections(
    const std::optional<std::vector<ExecutorFileError>>& corrections, const std::vector<ExecutorFileError>& notes);
std::string nothing_written(std::string_view text);
std::optional<std::string> validate_project_root(const std::string& path);

// ---- the plan key guard ----

inline constexpr std::string_view kPlansFolder = ".murn/truth/blueprints";
// 1 to 128 letters, digits, "-" and "_": the only plan ids that become paths or commit messages.
bool valid_plan_id(std::string_view id);
// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
std::string plan_path_for(std::string_view blueprint_id);

std::optional<std::vector<findings::Finding>> plan_key_that_cannot_be_removed(
    const fs::path& project, const std::optional<std::string>& preferred);
// Whether a saved plan's text holds a key a build stops for (a certain shape or a stored provider
// key), as written or in one of its decoded texts; nullopt when the key check cannot run. Probable
// shapes never count.
std::optional<bool> plan_holds_key(std::string_view text, const message_check::KeyChecker& check);
findings::PlanOutcome remove_key_from_plan(const fs::path& plan_file, std::string_view bytes, std::string_view shown);
// The same, also cutting the stored provider keys `check` holds. The keys are cut out of the
// plan's decoded texts and the plan is written again in its own layout.
findings::PlanOutcome remove_keys_from_plan(const fs::path& plan_file, std::string_view bytes, std::string_view shown,
                                            const message_check::KeyChecker& check);
std::optional<std::string> plan_build_refusal(const fs::path& project, std::string_view blueprint_id,
                                              const message_check::KeyChecker& check);
// The text with each of `places` (sorted, merged byte ranges) replaced by "[REDACTED]".
std::string cut_places(std::string_view text, const std::vector<project_read::ByteRange>& places);
// The test results as a receipt may hold them: every key the key checker finds in the output, the
// provider keys held here included, cut out; when the check cannot run, the output is left out.
receipts::TestResults tests_for_the_record(receipts::TestResults tests, const message_check::KeyChecker& check);

// ---- what joins the pipeline from outside ----

// The page check of one build: the pages chosen, two passes on one clock, the verdict and the
// lines it adds to messages. The default checks nothing.
class BuildPages {
 public:
  virtual ~BuildPages() = default;
  // Step 19: with `files` to write (path, new content) and whether there is a restore point.
  virtual void choose(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files,
                      bool restore_point) = 0;
  virtual std::optional<std::string> stopped_line() const = 0;
  // Page pass 1, before the write.
  virtual void before() = 0;
  // Page pass 2 and the verdict; true when the change broke a page and must be put back.
  virtual bool after_broke() = 0;
  // The page line of a write that stopped partway.
  virtual std::optional<std::string> stopped_write_line() = 0;
  virtual std::optional<std::string> failed_save_page_line(bool changed_after_write) const = 0;
  virtual std::string trailer_value(bool nothing_written) const = 0;
  // The page check's record, which stands in for tests that did not run.
  virtual std::optional<receipts::TestResults> recorded() const = 0;
};
std::unique_ptr<BuildPages> no_page_check();

// The project history as a build uses it.
class BuildHistory {
 public:
  virtual ~BuildHistory() = default;
  // Whether the project sits inside another folder's history.
  virtual bool inside_another(const fs::path& root) = 0;
  // Adds the history rules block to .gitignore; true when it was added.
  virtual Result<bool> ensure_truth_rules(const fs::path& root) = 0;
  // The build commit of exactly these files (bytes as written) and extra paths; its id.
  virtual Result<std::string> commit_exact(const std::string& message,
                                           const std::vector<std::pair<std::string, std::string>>& files,
                                           const std::vector<std::string>& extra, const fs::path& root) = 0;
  virtual Result<std::string> commit_changes(const std::string& message, const std::vector<std::string>& paths,
                                             const fs::path& root) = 0;
  virtual std::string history_busy_message(const std::string& failure, bool repo_notice) = 0;
  virtual std::string inside_other_history_message(bool repo_notice) = 0;
  virtual std::string commit_failed_message(bool repo_notice) = 0;
};
std::unique_ptr<BuildHistory> project_history();

// The design engine's findings for the kept files: the colours near a decided colour.
using DesignFindings = std::function<std::vector<findings::ReportedFinding>(
    const Service& service, const std::string& project_id, const std::vector<ExecutorFile>& kept)>;
DesignFindings decided_colours();

struct BuildParts {
  std::function<std::unique_ptr<BuildPages>()> pages = no_page_check;
  std::function<std::unique_ptr<BuildHistory>()> history = project_history;
  DesignFindings design = decided_colours();
  // Reads the installation's signing key (the keyring in the application).
  std::function<Result<signing::KeyPair>()> signing_key;
  // The registered projects (id, folder), or the failure text.
  std::function<Result<std::vector<std::pair<std::string, std::string>>>(const Service&)> registry;
  // Called between named steps with the step's name; the overhead bench and fault tests use it.
  std::function<void(std::string_view step)> at_step;
  // The application-data folder, where each project's lock and restore point are kept; empty: the
  // one the environment names (app_data_path).
  fs::path app_data;
};

// ---- the build ----

// What a build or an opening found of an earlier build that never ended: the sentence that tells
// the founder, the thread and plan of that build, and whether it may be built again.
struct PutBackNote {
  std::string sentence;
  std::optional<std::string> thread_id;
  std::optional<std::string> blueprint_id;
  bool build_again = true;
  bool operator==(const PutBackNote&) const = default;
};
// {"sentence","thread_id","blueprint_id","build_again"}, absent ids as null.
ordered_json to_json(const PutBackNote& note);

struct ExecutorRunResult {
  std::vector<std::string> files_written;
  ExecutorTestResponse test_results;
  std::string git_commit;
  ordered_json receipt;
  std::optional<std::string> error;
  std::optional<std::vector<ExecutorFileError>> corrections;
  std::optional<std::string> repo_notice;
  std::vector<findings::ReportedFinding> findings;
  std::optional<std::string> page_check_stopped;
  std::optional<PutBackNote> put_back;  // what was put back of an earlier, interrupted build
};
// The fixed key order; "findings" and "page_check_stopped" left out when absent.
ordered_json to_json(const ExecutorRunResult& result);

struct BuildRequest {
  Service service;
  std::string provider, model, blueprint_id, project_id, api_key;
  std::string test_command;
  std::optional<std::string> retry_context;
  std::string call_context = "interactive";
  std::string project_root;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<std::string> thread_id;
  message_check::KeyChecker key_checker;
};

// A build's ending, and apart from it the sentence about an interrupted build's files it put back
// first (also carried in the result's `put_back`).
struct BuildReply {
  Result<ExecutorRunResult> result;
  std::optional<PutBackNote> put_back;
};
BuildReply run_build(const BuildRequest& request, const BuildParts& parts);
Result<ExecutorRunResult> execute_blueprint(const BuildRequest& request, const BuildParts& parts);

// The registered projects from GET /projects.
Result<std::vector<std::pair<std::string, std::string>>> registered_projects(const Service& service);

}  // namespace murn::executor
