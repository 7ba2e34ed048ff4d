// The build pipeline: entry, the project lock, every step and its outcome code.
#include "murn/executor.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <variant>

#include "murn/daemon.h"
#include "murn/diag.h"
#include "murn/file_names.h"
#include "murn/files.h"
#include "murn/history.h"
#include "murn/page_check.h"
#include "murn/project_lock.h"
#include "murn/projects.h"
#include "murn/restore_point.h"
#include "murn/sentences.h"
#include "murn/velmor.h"
#include "murn/zub.h"
#include "test_settings.h"

namespace murn::executor {
namespace {

namespace s = sentences::build;
using Clock = std::chrono::steady_clock;

thread_local std::optional<std::string> BUILD_THREAD_ID;

// Prints the one "Build finished" line of every build that reached the pipeline, however it ends.
struct BuildTimer {
  std::string_view outcome = "error";
  std::size_t files_written = 0;
  Clock::time_point started = Clock::now();
  ~BuildTimer() {
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    char total[32];
    std::snprintf(total, sizeof total, "%.1f", elapsed);
    diag(tag::executor, "Build finished: total_s=" + std::string(total) + " outcome=" + std::string(outcome) +
                            " files_written=" + std::to_string(files_written));
  }
};

// The one message of the generation worker.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<ExecutorGenerateResponse>> value;
  bool closed = false;
};

struct Generated {
  enum class Kind { Answer, Failure, Stopped } kind;
  ExecutorGenerateResponse answer;
  std::string failure;
};

Generated generate_unless_stopped(const BuildRequest& r, const std::map<std::string, std::string>& current,
                                  const std::optional<std::string>& thread_id) {
  auto channel = std::make_shared<Channel>();
  GenerateRequest request{r.provider, r.model, r.blueprint_id, r.project_id, r.api_key, r.retry_context, thread_id, current};
  Service service = r.service;
  try {
    std::thread([channel, service, request = std::move(request)] {
      std::optional<Result<ExecutorGenerateResponse>> result;
      try {
        result.emplace(generate_code(service, request));
      } catch (...) {
        // Nothing is sent: the build reads the closed channel as a call that ended without an answer.
      }
      std::lock_guard lock(channel->mu);
      channel->value = std::move(result);
      channel->closed = true;
      channel->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {Generated::Kind::Failure, {}, std::string("the build's call to the AI could not start: ") + e.what()};
  }
  std::unique_lock lock(channel->mu);
  while (true) {
    if (channel->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return channel->closed; })) break;
    if (r.stop && r.stop->load(std::memory_order_acquire)) return {Generated::Kind::Stopped, {}, {}};
  }
  if (!channel->value) return {Generated::Kind::Failure, {}, "the build's call to the AI ended without an answer"};
  auto& result = *channel->value;
  if (!result) return {Generated::Kind::Failure, {}, result.error()};
  return {Generated::Kind::Answer, std::move(result.value()), {}};
}


// What the registry says of this build's folder: the sentence that refuses the build, and whether
// it holds this very folder for the project id (not when the list could not be read: a build goes
// on then, an opening does not).
struct RootCheck {
  std::optional<std::string> refused;
  bool confirmed = false;
};

// Which project the registry has for this id. A folder that differs from the registry's is
// refused, not only logged: the service makes the change from the plan of the registered folder
// and runs the tests there, so a build of another folder would commit files no test ran on, as if
// they had passed.
RootCheck check_project_root(const BuildRequest& r, const BuildParts& parts) {
  const std::string& root = r.project_root;
  auto unknown = [&](const std::string& why) {
    diag(tag::executor, "Project root check: unknown build=" + root + " why=" + why);
  };
  auto listed = parts.registry ? parts.registry(r.service) : registered_projects(r.service);
  if (!listed) {
    // The service is the one that answers the build as well: its own failure will tell.
    unknown("the project list could not be read (" + listed.error() + ")");
    return {};
  }
  auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& p) { return p.first == r.project_id; });
  if (it == listed->end()) {
    diag(tag::executor, "Project root check: unregistered build=" + root);
    return {std::string(s::folder_not_registered)};
  }
  std::error_code ec;
  auto registry = fs::canonical(it->second, ec);
  if (ec) {
    unknown("the registry's folder did not resolve (" + std::string(error_kind(ec.value())) + ")");
    return {std::string(s::folder_not_registered)};
  }
  auto build = fs::canonical(root, ec);
  if (ec) {
    unknown("this build's folder did not resolve (" + std::string(error_kind(ec.value())) + ")");
    return {std::string(s::folder_missing)};
  }
  if (std::equal(registry.begin(), registry.end(), build.begin(), build.end())) {
    diag(tag::executor, "Project root check: same");
    return {std::nullopt, true};
  }
  diag(tag::executor, "Project root check: differ registry=" + registry.string() + " build=" + build.string());
  return {std::string(s::folder_not_registered)};
}

// The application-data folder the parts name, or the environment's.
Result<fs::path> app_data_of(const BuildParts& parts) {
  if (!parts.app_data.empty()) return parts.app_data;
  return app_data_path();
}

// Receipts an earlier build wrote but did not commit, signed by this installation, go into the
// history, so that the next receipt chains to them there as in the folder.
void adopt_orphan_receipts(const fs::path& root, const signing::PublicKey& signer, BuildHistory& history) {
  for (const auto& orphan : receipts::receipts_to_adopt(root, signer)) {
    kill_at_step_for_build("adopt");
    if (!history.commit_changes("receipt: " + orphan, {orphan}, root)) break;
    diag(tag::executor, "Committed the receipt an earlier build left uncommitted: " + orphan);
  }
}

std::string_view refusal_words(const project_read::BuildInputRefusal& refusal) {
  return project_read::refusal_log_words(refusal.kind);
}

zub::Previous previous_of(const OnDisk& state) {
  switch (state.kind) {
    case OnDisk::Kind::Absent: return zub::Previous::none();
    case OnDisk::Kind::Present:
      if (project_read::check_utf8(state.bytes).valid) return zub::Previous::of(state.bytes);
      return zub::Previous::unreadable();
    default: return zub::Previous::unreadable();
  }
}

std::string joined_notice(std::string sentence, bool repo_notice) {
  if (!repo_notice) return sentence;
  return sentence + " " + std::string(s::repo_notice_short);
}

// A failure text that names a full disk, or a folder whose disk has no room left at all.
bool disk_full(std::string_view failure, const fs::path& folder = {}) {
  if (error_kind_of(failure) == "StorageFull") return true;
  struct statvfs st{};
  return !folder.empty() && ::statvfs(folder.c_str(), &st) == 0 && st.f_bavail == 0;
}

std::string page_line(std::string message, const std::optional<std::string>& line) {
  return page_check::with_page_line(std::move(message), line);
}

// How a build ends short of its result: the outcome code of its log line and the text it returns.
struct Ending {
  std::string_view outcome = "error";
  std::string text;
};
// A step that gives the next nothing, and may end the build.
using Ends = std::optional<Ending>;

// What one step gives the next, or how the build ends there.
template <class T>
class [[nodiscard]] Step {
 public:
  Step(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Step(Ending ending) : v_(std::in_place_index<1>, std::move(ending)) {}
  bool ended() const { return v_.index() == 1; }
  Ending& ending() { return std::get<1>(v_); }
  T& operator*() { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }

 private:
  std::variant<T, Ending> v_;
};

// What every step of one build reads: the request, the parts, the folder and the plan's path.
struct Build {
  const signing::KeyPair& key;
  const BuildRequest& r;
  const BuildParts& parts;
  fs::path root;
  std::string plan_path;

  // Tells the bench and the fault tests which step comes next.
  void at(std::string_view step) const {
    kill_at_step_for_build(step);
    if (parts.at_step) parts.at_step(step);
  }
  bool stopped() const { return r.stop && r.stop->load(std::memory_order_acquire); }
};

// The answer's files the build may write, and what it says about the others.
struct SortedAnswer {
  std::vector<ExecutorFileError> notes;
  std::vector<ExecutorFile> kept;
  std::optional<std::vector<ExecutorFileError>> corrections;
};

// The plan as the build will commit it: the bytes that passed the key scan.
struct ScannedPlan {
  bool exists = false;
  std::string bytes;
};

// The files whose content really changes, and whether this build publishes the signer file.
struct WriteList {
  std::vector<ExecutorFile> to_write;
  bool needs_seed = false;
};

// The way back and the pages both page passes open.
struct PageCheck {
  std::optional<RestorePoint> restore;
  std::unique_ptr<BuildPages> pages;
  std::optional<std::string> stopped_line;
};

// The signed receipt as the result carries it, and the note when it did not reach the history.
struct SignedRecord {
  ordered_json receipt = nullptr;
  std::optional<std::string> note;
};

// 2-3. The folder again, under the lock, and the registry's folder for this project.
Ends check_the_folder(const Build& b) {
  if (auto refused = validate_project_root(b.r.project_root)) return Ending{"error", *refused};
  b.at("registry");
  if (auto checked = check_project_root(b.r, b.parts); checked.refused) return Ending{"error", *checked.refused};
  return std::nullopt;
}

// 4. A saved plan holding a key that cannot be cut out.
Ends refuse_a_stuck_plan(const Build& b) {
  b.at("plan_guard");
  auto stuck = plan_key_that_cannot_be_removed(b.root, b.plan_path);
  if (!stuck) return std::nullopt;
  const auto& first = stuck->front();
  diag(tag::velmor, "Build refused: the saved plan " + lossy_text(fs::path(first.path).stem().string()) +
                        " still holds a key MURN cannot remove");
  std::vector<std::string> labels;
  for (const auto& f : *stuck)
    if (std::find(labels.begin(), labels.end(), f.label) == labels.end()) labels.push_back(f.label);
  return Ending{"plan_key_blocked", findings::stuck_key_message(labels, first.path, first.path == b.plan_path)};
}

// 5. The planned files as the AI will see them.
Step<project_read::BuildInputs> read_the_planned_files(const Build& b) {
  b.at("read_inputs");
  auto planned = planned_paths(b.root, b.plan_path);
  auto inputs = project_read::read_for_build(b.root, planned.to_modify, planned.to_create, b.r.key_checker);
  if (auto* refusal = std::get_if<project_read::BuildInputRefusal>(&inputs)) {
    diag(tag::executor, "Build refused before asking the AI: " + std::string(refusal_words(*refusal)));
    return Ending{"input_refused", project_read::build_refusal_message(*refusal)};
  }
  return std::get<project_read::BuildInputs>(std::move(inputs));
}

// 6. The baseline of every planned file.
Step<Baseline> take_the_baseline(const Build& b) {
  b.at("baseline");
  auto baseline = take_baseline(b.root, b.plan_path);
  if (!baseline) {
    diag(tag::executor, "No baseline: the plan could not be read or names no file; nothing asked, nothing written");
    return Ending{"cannot_protect", std::string(s::cannot_protect)};
  }
  return std::move(*baseline);
}

// 7. The AI's change, watching the stop button.
Step<ExecutorGenerateResponse> ask_the_ai(const Build& b, const project_read::BuildInputs& current) {
  b.at("generate");
  auto generated = generate_unless_stopped(b.r, current, BUILD_THREAD_ID);
  if (generated.kind == Generated::Kind::Stopped) {
    diag(tag::executor, "Stop pressed while the AI was answering; that answer will be ignored");
    return Ending{"stopped", std::string(s::stopped)};
  }
  if (generated.kind == Generated::Kind::Failure) return Ending{"error", nothing_written(generated.failure)};
  if (b.stopped()) return Ending{"stopped", std::string(s::stopped)};
  b.at("answer");
  return std::move(generated.answer);
}

// 8. The files the build may write, in their spelling on disk, and the notes on the others.
SortedAnswer sort_the_answer(const Build& b, ExecutorGenerateResponse& answer) {
  SortedAnswer sorted;
  sorted.notes = answer.file_errors.value_or(std::vector<ExecutorFileError>{});
  std::error_code ec;
  fs::path canonical_root = fs::canonical(b.root, ec);
  if (ec) canonical_root = b.root;
  json plan_json = nullptr;
  if (auto text = read_file(b.root / b.plan_path)) {
    if (auto doc = parse_strict(*text, StrictLimits{64, false})) plan_json = std::move(*doc);
  }
  if (answer.files) {
    for (auto& f : *answer.files) {
      if (!keep_returned_file(sorted.notes, canonical_root, plan_json, b.root, f)) continue;
      f.path = disk_spelling(canonical_root, f.path);
      sorted.kept.push_back(std::move(f));
    }
  }
  sorted.corrections = shown_corrections(answer.corrections, sorted.notes);
  if (!sorted.notes.empty()) log_left_out(sorted.notes);
  return sorted;
}

// 9. Nothing left to write.
Ends refuse_an_empty_answer(const ExecutorGenerateResponse& answer, const SortedAnswer& sorted) {
  if (!sorted.kept.empty()) return std::nullopt;
  if (!sorted.notes.empty()) return Ending{"error", left_out_message(sorted.notes, false)};
  if (answer.error) return Ending{"error", nothing_written(*answer.error)};
  if (answer.file_errors)
    diag(tag::executor, "No files returned; " + std::to_string(answer.file_errors->size()) + " file note(s) from the builder");
  return Ending{"error", std::string(s::no_changes_returned)};
}

// Whether a returned file holds a stored provider key that the build's own rules do not already
// name; nullopt when the held keys cannot be compared.
std::optional<bool> held_key_in(std::string_view content, const message_check::KeyChecker& check) {
  auto found = project_read::certain_keys(content, check);
  auto* keys = std::get_if<project_read::CertainKeys>(&found);
  if (!keys) return std::nullopt;
  auto named = velmor::spans_for(content, velmor::BUILD_KEY_RULES);
  return std::any_of(keys->held.begin(), keys->held.end(), [&](const project_read::ByteRange& held) {
    return std::none_of(named.begin(), named.end(),
                        [&](const auto& n) { return n.span.start <= held.start && held.end <= n.span.end; });
  });
}

// The keys of the plan's bytes: the build's own rules, and beside them every certain shape and the
// held provider keys, because the plan goes to the AI and into the history. A probable shape never
// counts. Nothing when the held keys cannot be compared.
std::optional<std::vector<findings::Finding>> keys_in_the_plan(const Build& b, const std::string& bytes) {
  std::string text = lossy_text(bytes);
  auto found = findings::scan_content(b.plan_path, text);
  auto holds = plan_holds_key(text, b.r.key_checker);
  if (!holds) return std::nullopt;
  if (*holds && found.empty()) found.push_back({b.plan_path, "an API key"});
  return found;
}

// 4-5. The service sends the saved plan to the AI, its title, steps and file names with it: a key
// in it is cut out (or the plan deleted) and the build stops before anything is asked.
Ends keep_the_plans_keys_from_the_ai(const Build& b) {
  b.at("plan_keys");
  const fs::path plan_file = b.root / b.plan_path;
  struct stat plan_st{};
  if (::stat(plan_file.c_str(), &plan_st) != 0 || !S_ISREG(plan_st.st_mode)) return std::nullopt;
  auto bytes = read_file(plan_file);
  if (!bytes) return Ending{"error", std::string(s::plan_unreadable_for_keys)};
  auto found = keys_in_the_plan(b, *bytes);
  if (!found) return Ending{"error", std::string(s::plan_not_checked_for_keys)};
  if (found->empty()) return std::nullopt;
  auto outcome = remove_keys_from_plan(plan_file, *bytes, b.r.blueprint_id, b.r.key_checker);
  diag(tag::executor, "Build refused before asking the AI: the plan holds a key");
  return Ending{"velmor_stop", findings::build_refusal({}, *found, outcome).value_or(std::string(s::plan_unreadable_for_keys))};
}

// 10. Keys in the plan and in the returned files.
Step<ScannedPlan> scan_for_keys(const Build& b, const std::vector<ExecutorFile>& kept) {
  b.at("key_scan");
  ScannedPlan scanned;
  std::vector<findings::Finding> plan_findings;
  findings::PlanOutcome plan_outcome = findings::PlanOutcome::nothing_cut;
  const fs::path plan_file = b.root / b.plan_path;
  struct stat plan_st{};
  if (::stat(plan_file.c_str(), &plan_st) == 0 && S_ISREG(plan_st.st_mode)) {
    auto bytes = read_file(plan_file);
    if (!bytes) return Ending{"error", std::string(s::plan_unreadable_for_keys)};
    auto found = keys_in_the_plan(b, *bytes);
    if (!found) return Ending{"error", std::string(s::plan_not_checked_for_keys)};
    plan_findings = std::move(*found);
    if (!plan_findings.empty())
      plan_outcome = remove_keys_from_plan(plan_file, *bytes, b.r.blueprint_id, b.r.key_checker);
    scanned = {true, std::move(*bytes)};
  }
  std::vector<findings::Finding> file_findings;
  for (const auto& f : kept) {
    for (auto& found : findings::scan_content(f.path, f.content)) file_findings.push_back(std::move(found));
    auto held = held_key_in(f.content, b.r.key_checker);
    if (!held) return Ending{"error", std::string(sentences::projects::build_input_not_checked)};
    if (*held) file_findings.push_back({f.path, "an API key"});
  }
  if (auto refusal = findings::build_refusal(file_findings, plan_findings, plan_outcome))
    return Ending{"velmor_stop", *refusal};
  return scanned;
}

// 11-13. The returned files as they are on disk now: each must be one the plan named, and none may
// have changed while the AI answered.
Step<std::vector<OnDisk>> compare_with_the_baseline(const Build& b, const std::vector<ExecutorFile>& kept,
                                                    const Baseline& baseline) {
  b.at("snapshot");
  auto states = snapshot(b.root, kept);
  std::size_t unplanned = 0;
  for (const auto& f : kept)
    if (std::none_of(baseline.begin(), baseline.end(), [&](const auto& planned) { return planned.first == f.path; }))
      ++unplanned;
  if (unplanned) {
    diag(tag::executor, std::to_string(unplanned) + " file(s) returned with no baseline; nothing written");
    return Ending{"cannot_protect", std::string(s::cannot_protect)};
  }
  if (auto changes = changed_since_shown(kept, baseline, b.root); !changes.empty()) {
    diag(tag::executor, std::to_string(changes.size()) + " file(s) changed during the model call; nothing written");
    return Ending{"changed_during_build", changed_during_build_message_for(changes, changes.size(), false)};
  }
  return states;
}

// 14. Notes the AI left in place of code.
Ends refuse_notes_in_place_of_code(const Build& b, const std::vector<ExecutorFile>& kept,
                                   const std::vector<OnDisk>& states) {
  b.at("ai_watch");
  std::vector<zub::Stop> stops;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (states[i].kind == OnDisk::Kind::Refused) continue;
    if (auto stop = zub::check(kept[i].path, kept[i].content, previous_of(states[i]))) stops.push_back(*stop);
  }
  if (auto refusal = zub::refusal(stops)) return Ending{"zub_stop", *refusal};
  return std::nullopt;
}

// 15-17. What really changes, and whether the signer file has to be published.
Step<WriteList> decide_what_to_write(const Build& b, const std::vector<ExecutorFile>& kept,
                                     const std::vector<OnDisk>& states) {
  auto to_write = files_to_write(kept, states);
  b.at("anchor");
  auto anchor = signing::verify_project_anchor(b.root, b.key.public_key());
  if (!anchor) return Ending{"error", anchor.error()};
  if (to_write.empty()) return Ending{"no_change", std::string(s::no_change)};
  return WriteList{std::move(to_write), *anchor};
}

// 18. Publish the signer file; the stop button is honoured before it.
Ends publish_the_signer_file(const Build& b, bool needs_seed) {
  if (!needs_seed) return std::nullopt;
  if (b.stopped()) return Ending{"stopped", std::string(s::stopped)};
  if (receipts::project_has_receipts(b.root))
    diag(tag::general,
         "This project has receipts but no signer file for the current key. Publishing it now; receipts signed by "
         "other keys are unaffected and keep their own signer files.");
  if (auto seeded = signing::seed_project_anchor(b.root, b.key.public_key()); !seeded)
    return Ending{"error", seeded.error()};
  return std::nullopt;
}

// 3b. The lock other processes see, with the restore point it guards, held to the end of the
// build: a second Murn building this folder is waited for, with the stop button honoured. Both live
// in the application-data folder, so nothing in the project can take the lock's place; a build
// never runs without it.
Step<ProjectHold> take_the_folder_lock(const Build& b) {
  auto app_data = app_data_of(b.parts);
  if (!app_data) {
    diag(tag::executor, "No application-data folder for the build's lock (" + app_data.error() + "); nothing written");
    return Ending{"cannot_protect", std::string(s::cannot_protect)};
  }
  ProjectHold hold(build_state_of(*app_data, b.root), restore_point_key(b.key));
  bool told = false;
  while (true) {
    auto taken = hold.try_take();
    if (taken == project_lock::FolderLock::Taken::Yes) return hold;
    if (taken == project_lock::FolderLock::Taken::Unavailable) {
      int err = errno;
      diag(tag::executor, "The build's lock could not be taken in " + hold.state().folder.string() + " (" +
                              os_error_text(err) + "); nothing written");
      return Ending{"cannot_protect", std::string(err == ENOSPC ? s::cannot_protect_disk_full : s::cannot_protect)};
    }
    if (!told) diag(tag::executor, "Another MURN is building this project; waiting for it to finish");
    told = true;
    if (b.stopped()) return Ending{"stopped", std::string(s::stopped)};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// 3c. A build of this project that died before it ended left its restore point: its files go back
// before this build reads anything. What tells the founder, if there is anything to tell.
std::optional<PutBackNote> put_back_an_interrupted_build(const Build& b, ProjectHold& hold) {
  b.at("put_back");
  auto found = hold.recover([&] {
    auto history = b.parts.history ? b.parts.history() : project_history();
    adopt_orphan_receipts(b.root, b.key.public_key(), *history);
  });
  return found ? put_back_note(*found) : std::nullopt;
}

// 19. The restore point and the pages to open.
PageCheck prepare_the_page_check(const Build& b, const std::vector<ExecutorFile>& to_write,
                                 const std::vector<ExecutorFile>& kept, const std::vector<OnDisk>& states) {
  b.at("restore_point");
  PageCheck check;
  check.restore = take_restore_point(to_write, kept, states, b.root);
  std::vector<std::pair<std::string, std::string>> planned_writes;
  for (const auto& f : to_write) planned_writes.emplace_back(f.path, f.content);
  check.pages = b.parts.pages ? b.parts.pages() : no_page_check();
  check.pages->choose(b.root, planned_writes, check.restore.has_value());
  check.stopped_line = check.pages->stopped_line();
  return check;
}

// 20-22. Page pass 1, then the files again, then the last moment a stop is honoured: nothing of
// the founder's has been written yet. A published signer file is the build's own and stays.
Ends open_the_pages_before_writing(const Build& b, PageCheck& check, const WriteList& list, const Baseline& baseline) {
  b.at("page_before");
  check.pages->before();
  if (auto changes = changed_since_shown(list.to_write, baseline, b.root); !changes.empty()) {
    diag(tag::executor, std::to_string(changes.size()) + " file(s) changed during the build; nothing written");
    return Ending{"changed_during_build", changed_during_build_message_for(changes, changes.size(), list.needs_seed)};
  }
  if (b.stopped()) return Ending{"stopped", std::string(list.needs_seed ? s::stopped_signer : s::stopped)};
  return std::nullopt;
}

// 23. The restore point goes to disk before the first file is written, so that a build that dies
// while its files are written can still be undone.
Ends save_the_restore_point(const Build& b, const PageCheck& check, ProjectHold& hold) {
  b.at("save_restore_point");
  if (!check.restore) return std::nullopt;
  PointOwner owner{history_head(b.root), b.r.blueprint_id, b.r.thread_id, check.restore->write_suffix};
  if (auto saved = hold.save(*check.restore, owner); !saved) {
    diag(tag::executor, "The restore point could not be saved before writing (" + saved.error() + "); nothing written");
    return Ending{"cannot_protect", std::string(disk_full(saved.error()) ? s::cannot_protect_disk_full : s::cannot_protect)};
  }
  return std::nullopt;
}

// 23. Write; a write that stops partway is put back.
// A put-back that left files unrestored: their earlier bytes are kept where the sentence says.
std::string with_kept_bytes(std::string message, const Left& left, ProjectHold& hold) {
  if (left.not_put_back.empty()) return message;
  auto place = hold.keep_unrestored(left.not_put_back);
  if (place.empty()) return message;
  return message + " " + kept_before_sentence(left.not_put_back.size(), place);
}

Step<std::vector<std::string>> write_the_files(const Build& b, PageCheck& check, const WriteList& list,
                                               ProjectHold& hold) {
  b.at("write");
  auto write = write_files_until_stopped(list.to_write, b.root, check.restore ? check.restore->write_suffix : "");
  if (auto* failed = std::get_if<WriteStopped>(&write)) {
    diag(tag::executor, "Writing stopped partway: " + failed->text);
    const bool full = disk_full(failed->text);
    if (!check.restore)
      return Ending{"write_failed",
                    page_line(std::string(full ? s::write_failed_no_way_back_disk_full : s::write_failed_no_way_back),
                              check.pages->stopped_write_line())};
    Left left = std::move(*check.restore).put_back(true, failed->written_before);
    if (full) {
      auto sentence = with_kept_bytes(write_failed_disk_full_message(list.needs_seed, left), left, hold);
      return Ending{"write_failed", left.empty() ? sentence : page_line(sentence, check.pages->stopped_write_line())};
    }
    if (left.empty()) return Ending{"write_failed", write_failed_put_back_message(list.needs_seed)};
    return Ending{"write_failed", page_line(with_kept_bytes(write_failed_incomplete_message(left), left, hold),
                                            check.pages->stopped_write_line())};
  }
  return std::get<std::vector<std::string>>(std::move(write));
}

// 24. Page pass 2 and the verdict; a broken page puts every file back.
Ends open_the_pages_after_writing(const Build& b, PageCheck& check, bool needs_seed, ProjectHold& hold) {
  b.at("page_after");
  if (!check.pages->after_broke()) return std::nullopt;
  Left left = check.restore ? std::move(*check.restore).put_back(false, 0) : Left{};
  return Ending{"page_undone", left.empty() ? page_undone_message(needs_seed)
                                            : with_kept_bytes(page_undo_incomplete_message(left), left, hold)};
}

// 25. The history rules in .gitignore; true when they were added.
bool add_the_history_rules(const Build& b, BuildHistory& history) {
  b.at("gitignore");
  if (history.inside_another(b.root)) return false;
  auto added = history.ensure_truth_rules(b.root);
  if (!added) {
    diag(tag::executor, "Could not update .gitignore: " + added.error());
    return false;
  }
  return *added;
}

// A sentence of a change that stays written but unsaved, with the page line it carries.
std::string failed_save(const PageCheck& check, std::string sentence) {
  return page_line(std::move(sentence), check.pages->failed_save_page_line(false));
}

// 26. Tests; the page check's record stands in for tests that did not run.
Step<ExecutorTestResponse> run_the_tests(const Build& b, const PageCheck& check, bool repo_notice) {
  b.at("tests");
  auto tests = run_tests(b.r.service, b.r.project_id, b.r.test_command);
  if (!tests) {
    diag(tag::executor, "The test run could not be asked (" + std::to_string(tests.error().size()) +
                            " characters of error); nothing committed");
    return Ending{"tests_not_finished", failed_save(check, joined_notice(std::string(s::tests_unfinished), repo_notice))};
  }
  if (auto sentence = classify_test_status(*tests))
    return Ending{"tests_stopped", failed_save(check, joined_notice(*sentence, repo_notice))};
  ExecutorTestResponse answer = *tests;
  if (auto record = check.pages->recorded(); record && answer.status == "not_run")
    answer = {record->status, static_cast<std::int32_t>(record->passed), static_cast<std::int32_t>(record->failed),
              record->output};
  return answer;
}

// 27. Colours near a decided colour.
std::vector<findings::ReportedFinding> find_near_colours(const Build& b, const std::vector<ExecutorFile>& kept) {
  b.at("design");
  return b.parts.design ? b.parts.design(b.r.service, b.r.project_id, kept) : std::vector<findings::ReportedFinding>{};
}

// 28-30. The build commit of exactly what was written, with the plan; nothing written may have
// changed since. Its id.
Step<std::string> commit_the_change(const Build& b, BuildHistory& history, const PageCheck& check,
                                    const WriteList& list, const std::vector<std::string>& written,
                                    const ScannedPlan& scanned, bool repo_notice) {
  b.at("commit");
  const std::string message =
      "executor: " + b.r.blueprint_id + "\n\nMURN-Page-Check: " + check.pages->trailer_value(written.empty());
  auto with_contents = written_with_contents(list.to_write, written);
  if (auto changes = changed_after_write(with_contents, b.root); !changes.empty()) {
    diag(tag::executor, std::to_string(changes.size()) + " file(s) changed after the write; nothing committed");
    return Ending{"changed_after_write",
                  page_line(changed_after_write_message(changes, changes.size(), changes.size() < written.size(),
                                                        repo_notice),
                            check.pages->failed_save_page_line(true))};
  }
  if (scanned.exists && std::find(written.begin(), written.end(), b.plan_path) == written.end())
    with_contents.emplace_back(b.plan_path, scanned.bytes);
  auto commit = history.commit_exact(message, with_contents, {}, b.root);
  if (commit) return std::move(*commit);
  const auto& text = commit.error();
  if (text.starts_with("history busy: ")) {
    diag(tag::executor, "git's history is locked; nothing committed");
    return Ending{"history_busy", failed_save(check, history.history_busy_message(text, repo_notice))};
  }
  if (text.starts_with("inside another history: ")) {
    diag(tag::executor, "the project sits inside another folder's history; nothing committed");
    return Ending{"history_inside_another", failed_save(check, history.inside_other_history_message(repo_notice))};
  }
  diag(tag::executor, "commit failed; nothing committed: " + text);
  if (disk_full(text, b.root)) return Ending{"commit_failed", failed_save(check, disk_full_message(repo_notice))};
  return Ending{"commit_failed", failed_save(check, history.commit_failed_message(repo_notice))};
}

// 31-32. The signed receipt and its own commit. The change is saved in the history by now: a
// receipt that cannot be written or committed only adds a note.
SignedRecord sign_the_receipt(const Build& b, BuildHistory& history, const std::vector<std::string>& written,
                              const ExecutorTestResponse& tests, const std::string& commit) {
  b.at("receipt");
  adopt_orphan_receipts(b.root, b.key.public_key(), history);
  receipts::ExecutionMetrics metrics{b.r.retry_context ? 1u : 0u, false, b.r.call_context};
  // The receipt goes into the history: a key the tests printed, a held provider key too, stays out.
  auto receipt = receipts::generate_receipt_with_key(b.r.blueprint_id, b.r.provider, b.r.model, metrics, written,
                                                     tests_for_the_record(to_test_results(tests), b.r.key_checker),
                                                     commit, b.key, b.root);
  if (!receipt) {
    diag(tag::executor, "build committed; its receipt could not be written: " + receipt.error());
    return {nullptr, std::string(s::record_not_saved)};
  }
  SignedRecord record{receipts::to_json(*receipt), std::nullopt};
  b.at("receipt_commit");
  auto rel = receipts::receipt_path_rel(receipt->id);
  auto receipt_commit = history.commit_changes("receipt: " + rel, {rel}, b.root);
  if (!receipt_commit) {
    diag(tag::executor, "build committed; its record could not be committed");
    record.note = std::string(receipt_commit.error().starts_with("history busy: ") ? s::record_not_saved_busy
                                                                                   : s::record_not_saved);
  }
  return record;
}

// 33. The result.
ExecutorRunResult the_result(SortedAnswer sorted, const PageCheck& check, std::vector<std::string> written,
                             ExecutorTestResponse tests, std::string commit, SignedRecord record, bool repo_notice,
                             std::vector<findings::ReportedFinding> design,
                             const std::optional<PutBackNote>& interrupted) {
  std::optional<std::string> note;
  if (!sorted.notes.empty()) note = left_out_message(sorted.notes, true);
  if (record.note) note = note ? *note + " " + *record.note : *record.note;
  ExecutorRunResult result;
  result.files_written = std::move(written);
  result.test_results = std::move(tests);
  result.git_commit = std::move(commit);
  result.receipt = std::move(record.receipt);
  result.error = std::move(note);
  result.corrections = std::move(sorted.corrections);
  if (repo_notice) result.repo_notice = std::string(s::repo_notice);
  result.findings = std::move(design);
  result.page_check_stopped = check.stopped_line;
  result.put_back = interrupted;
  return result;
}

// The build's result or sentence, and apart from it what was put back of an earlier build.
using Outcome = BuildReply;

// The build road, step by step; each step gives the next what it needs, or ends the build.
Outcome build_holding_the_project_lock(const signing::KeyPair& key, const BuildRequest& r, const BuildParts& parts) {
  BuildTimer timer;
  const Build b{key, r, parts, r.project_root, plan_path_for(r.blueprint_id)};
  std::optional<PutBackNote> interrupted;
  auto end = [&](Ending& ending) -> Outcome {
    timer.outcome = ending.outcome;
    return {fail(std::move(ending.text)), interrupted};
  };

  if (auto ending = check_the_folder(b)) return end(*ending);
  // One owner for the lock and the point: the point is removed before the lock is let go.
  auto hold = take_the_folder_lock(b);
  if (hold.ended()) return end(hold.ending());
  interrupted = put_back_an_interrupted_build(b, *hold);
  if (auto ending = refuse_a_stuck_plan(b)) return end(*ending);
  if (auto ending = keep_the_plans_keys_from_the_ai(b)) return end(*ending);
  auto current = read_the_planned_files(b);
  if (current.ended()) return end(current.ending());
  auto baseline = take_the_baseline(b);
  if (baseline.ended()) return end(baseline.ending());
  auto answer = ask_the_ai(b, *current);
  if (answer.ended()) return end(answer.ending());
  auto sorted = sort_the_answer(b, *answer);
  if (auto ending = refuse_an_empty_answer(*answer, sorted)) return end(*ending);
  auto scanned = scan_for_keys(b, sorted.kept);
  if (scanned.ended()) return end(scanned.ending());
  auto states = compare_with_the_baseline(b, sorted.kept, *baseline);
  if (states.ended()) return end(states.ending());
  if (auto ending = refuse_notes_in_place_of_code(b, sorted.kept, *states)) return end(*ending);
  auto list = decide_what_to_write(b, sorted.kept, *states);
  if (list.ended()) return end(list.ending());
  if (auto ending = publish_the_signer_file(b, list->needs_seed)) return end(*ending);

  auto check = prepare_the_page_check(b, list->to_write, sorted.kept, *states);
  if (auto ending = open_the_pages_before_writing(b, check, *list, *baseline)) return end(*ending);
  if (auto ending = save_the_restore_point(b, check, *hold)) return end(*ending);
  auto written = write_the_files(b, check, *list, *hold);
  if (written.ended()) return end(written.ending());
  if (auto ending = open_the_pages_after_writing(b, check, list->needs_seed, *hold)) return end(*ending);

  auto history = parts.history ? parts.history() : project_history();
  const bool repo_notice = add_the_history_rules(b, *history);
  auto tests = run_the_tests(b, check, repo_notice);
  if (tests.ended()) return end(tests.ending());
  auto design = find_near_colours(b, sorted.kept);
  auto commit = commit_the_change(b, *history, check, *list, *written, *scanned, repo_notice);
  if (commit.ended()) return end(commit.ending());
  // The point stays until the build ends: one found after this commit tells of a committed build.
  auto record = sign_the_receipt(b, *history, *written, *tests, *commit);

  timer.outcome = "written";
  timer.files_written = written->size();
  return {the_result(std::move(sorted), check, std::move(*written), std::move(*tests), std::move(*commit),
                     std::move(record), repo_notice, std::move(design), interrupted),
          interrupted};
}

// The page check that checks nothing: the default until a page opener is joined.
class NoPageCheck : public BuildPages {
 public:
  void choose(const fs::path&, const std::vector<std::pair<std::string, std::string>>&, bool) override {}
  std::optional<std::string> stopped_line() const override { return std::nullopt; }
  void before() override {}
  bool after_broke() override { return false; }
  std::optional<std::string> stopped_write_line() override { return std::nullopt; }
  std::optional<std::string> failed_save_page_line(bool) const override { return std::nullopt; }
  std::string trailer_value(bool nothing_written) const override {
    return nothing_written ? "nothing-written" : "not-checked";
  }
  std::optional<receipts::TestResults> recorded() const override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<BuildPages> no_page_check() { return std::make_unique<NoPageCheck>(); }

Result<std::vector<std::pair<std::string, std::string>>> registered_projects(const Service& service) {
  DaemonRequest request;
  request.path = "/projects";
  request.timeout = std::chrono::seconds(10);
  auto answer = daemon_call(DaemonTarget{service.port, service.token}, request);
  if (!answer) return fail(answer.error());
  auto doc = daemon_json(*answer);
  if (!doc) return fail(doc.error());
  auto list = read_project_list(*doc);
  if (!list) return fail("Failed to parse daemon response: " + list.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : *list) out.emplace_back(p.id, p.path);
  return out;
}

ordered_json to_json(const ExecutorRunResult& r) {
  ordered_json out = ordered_json::object();
  out["files_written"] = r.files_written;
  out["test_results"] = to_json(r.test_results);
  out["git_commit"] = r.git_commit;
  out["receipt"] = r.receipt;
  out["error"] = r.error ? ordered_json(*r.error) : ordered_json(nullptr);
  if (r.corrections) {
    ordered_json list = ordered_json::array();
    for (const auto& c : *r.corrections) list.push_back(to_json(c));
    out["corrections"] = std::move(list);
  } else {
    out["corrections"] = nullptr;
  }
  out["repo_notice"] = r.repo_notice ? ordered_json(*r.repo_notice) : ordered_json(nullptr);
  if (!r.findings.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& f : r.findings) list.push_back(findings::to_json(f));
    out["findings"] = std::move(list);
  }
  if (r.page_check_stopped) out["page_check_stopped"] = *r.page_check_stopped;
  out["put_back"] = r.put_back ? to_json(*r.put_back) : ordered_json(nullptr);
  return out;
}

ordered_json to_json(const PutBackNote& note) {
  ordered_json out = ordered_json::object();
  out["sentence"] = note.sentence;
  out["thread_id"] = note.thread_id ? ordered_json(*note.thread_id) : ordered_json(nullptr);
  out["blueprint_id"] = note.blueprint_id ? ordered_json(*note.blueprint_id) : ordered_json(nullptr);
  out["build_again"] = note.build_again;
  return out;
}

BuildReply run_build(const BuildRequest& r, const BuildParts& parts) {
  struct ThreadId {
    explicit ThreadId(const std::optional<std::string>& id) { BUILD_THREAD_ID = id; }
    ~ThreadId() { BUILD_THREAD_ID.reset(); }
  } thread_id(r.thread_id);
  if (auto refused = validate_project_root(r.project_root)) return {fail(*refused), std::nullopt};
  // The plan id becomes a path and a commit message: only plain names go further.
  if (!valid_plan_id(r.blueprint_id)) {
    diag(tag::executor, "Refused a plan id that is not a plain name (" + std::to_string(r.blueprint_id.size()) + " bytes)");
    return {fail(std::string(s::plan_name_unusable)), std::nullopt};
  }
  if (!parts.signing_key)
    return {fail("Signing key not found in Keychain. Run project init to generate the keypair. (no keyring)"), std::nullopt};
  auto key = parts.signing_key();
  if (!key) return {fail(key.error()), std::nullopt};
  return project_lock::with_project_lock(r.project_root,
                                         [&] { return build_holding_the_project_lock(*key, r, parts); });
}

Result<ExecutorRunResult> execute_blueprint(const BuildRequest& r, const BuildParts& parts) {
  return run_build(r, parts).result;
}

std::optional<Interrupted> put_back_on_opening(const BuildRequest& r, const BuildParts& parts) {
  try {
    if (validate_project_root(r.project_root)) return std::nullopt;
    if (!parts.signing_key) return std::nullopt;
    auto key = parts.signing_key();
    if (!key) return std::nullopt;
    auto app_data = app_data_of(parts);
    if (!app_data) return std::nullopt;
    return project_lock::with_project_lock(r.project_root, [&]() -> std::optional<Interrupted> {
      // The same checks as a build, first: only a folder the registry holds for this project is
      // touched, and an unreadable registry holds none.
      if (validate_project_root(r.project_root) || !check_project_root(r, parts).confirmed) return std::nullopt;
      ProjectHold hold(build_state_of(*app_data, r.project_root), restore_point_key(*key));
      // A folder never built here has nothing to put back: nothing is written.
      if (!may_hold_a_point(hold.state())) return std::nullopt;
      if (hold.try_take() != project_lock::FolderLock::Taken::Yes) return std::nullopt;
      return hold.recover([&] {
        auto history = parts.history ? parts.history() : project_history();
        adopt_orphan_receipts(hold.state().root, key->public_key(), *history);
      });
    });
  } catch (const std::exception& e) {
    diag(tag::executor, std::string("Could not look for an interrupted build: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace murn::executor
