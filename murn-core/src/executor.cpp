// The build pipeline: entry, the project lock, every step and its outcome code.
#include "murn/executor.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "murn/daemon.h"
#include "murn/diag.h"
#include "murn/file_names.h"
#include "murn/files.h"
#include "murn/page_check.h"
#include "murn/project_lock.h"
#include "murn/projects.h"
#include "murn/sentences.h"
#include "murn/zub.h"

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

bool stopped(const BuildRequest& r) { return r.stop && r.stop->load(std::memory_order_acquire); }


// Which project the registry has for this id: "same", or the sentence that refuses the build.
std::optional<std::string> check_project_root(const BuildRequest& r, const BuildParts& parts) {
  const std::string& root = r.project_root;
  auto unknown = [&](const std::string& why) {
    diag(tag::executor, "Project root check: unknown build=" + root + " why=" + why);
  };
  auto listed = parts.registry ? parts.registry(r.service) : registered_projects(r.service);
  if (!listed) {
    // The service is the one that answers the build as well: its own failure will tell.
    unknown("the project list could not be read (" + listed.error() + ")");
    return std::nullopt;
  }
  auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& p) { return p.first == r.project_id; });
  if (it == listed->end()) {
    diag(tag::executor, "Project root check: unregistered build=" + root);
    return std::string(s::folder_not_registered);
  }
  std::error_code ec;
  auto registry = fs::canonical(it->second, ec);
  if (ec) {
    unknown("the registry's folder did not resolve (" + std::string(error_kind(ec.value())) + ")");
    return std::string(s::folder_not_registered);
  }
  auto build = fs::canonical(root, ec);
  if (ec) {
    unknown("this build's folder did not resolve (" + std::string(error_kind(ec.value())) + ")");
    return std::string(s::folder_missing);
  }
  if (std::equal(registry.begin(), registry.end(), build.begin(), build.end())) {
    diag(tag::executor, "Project root check: same");
    return std::nullopt;
  }
  diag(tag::executor, "Project root check: differ registry=" + registry.string() + " build=" + build.string());
  return std::string(s::folder_not_registered);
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

std::string page_line(std::string message, const std::optional<std::string>& line) {
  return page_check::with_page_line(std::move(message), line);
}

// The plan as the build will commit it: the bytes that passed the key scan.
struct ScannedPlan {
  bool exists = false;
  std::string bytes;
};

using Outcome = Result<ExecutorRunResult>;

Outcome build_holding_the_project_lock(const signing::KeyPair& key, const BuildRequest& r, const BuildParts& parts) {
  BuildTimer timer;
  auto step = [&](std::string_view name) {
    if (parts.at_step) parts.at_step(name);
  };
  auto end = [&](std::string_view outcome, std::string text) -> Outcome {
    timer.outcome = outcome;
    return fail(std::move(text));
  };
  const fs::path root = r.project_root;

  // 2-3. The folder again, under the lock, and the registry's folder for this project.
  if (auto refused = validate_project_root(r.project_root)) return fail(*refused);
  step("registry");
  if (auto refused = check_project_root(r, parts)) return fail(*refused);

  // 4. A saved plan holding a key that cannot be cut out.
  const std::string plan_path = plan_path_for(r.blueprint_id);
  step("plan_guard");
  if (auto stuck = plan_key_that_cannot_be_removed(root, plan_path)) {
    const auto& first = stuck->front();
    diag(tag::velmor, "Build refused: the saved plan " + lossy_text(fs::path(first.path).stem().string()) +
                          " still holds a key MURN cannot remove");
    std::vector<std::string> labels;
    for (const auto& f : *stuck)
      if (std::find(labels.begin(), labels.end(), f.label) == labels.end()) labels.push_back(f.label);
    return end("plan_key_blocked", findings::stuck_key_message(labels, first.path, first.path == plan_path));
  }

  // 5. The planned files as the AI will see them.
  step("read_inputs");
  auto planned = planned_paths(root, plan_path);
  auto inputs = project_read::read_for_build(root, planned.to_modify, planned.to_create, r.key_checker);
  if (auto* refusal = std::get_if<project_read::BuildInputRefusal>(&inputs)) {
    diag(tag::executor, "Build refused before asking the AI: " + std::string(refusal_words(*refusal)));
    return end("input_refused", project_read::build_refusal_message(*refusal));
  }
  const auto& current = std::get<project_read::BuildInputs>(inputs);

  // 6. The baseline of every planned file.
  step("baseline");
  auto baseline = take_baseline(root, plan_path);
  if (!baseline) {
    diag(tag::executor, "No baseline: the plan could not be read or names no file; nothing asked, nothing written");
    return end("cannot_protect", std::string(s::cannot_protect));
  }

  // 7. The AI's change, watching the stop button.
  step("generate");
  auto generated = generate_unless_stopped(r, current, BUILD_THREAD_ID);
  if (generated.kind == Generated::Kind::Stopped) {
    diag(tag::executor, "Stop pressed while the AI was answering; that answer will be ignored");
    return end("stopped", std::string(s::stopped));
  }
  if (generated.kind == Generated::Kind::Failure) return end("error", nothing_written(generated.failure));
  if (stopped(r)) return end("stopped", std::string(s::stopped));
  auto& answer = generated.answer;
  step("answer");

  // 8. Sort the answer.
  std::vector<ExecutorFileError> notes = answer.file_errors.value_or(std::vector<ExecutorFileError>{});
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) canonical_root = root;
  json plan_json = nullptr;
  if (auto text = read_file(root / plan_path)) {
    if (auto doc = parse_strict(*text, StrictLimits{64, false})) plan_json = std::move(*doc);
  }
  std::vector<ExecutorFile> kept;
  if (answer.files) {
    for (auto& f : *answer.files) {
      if (!keep_returned_file(notes, canonical_root, plan_json, root, f)) continue;
      f.path = disk_spelling(canonical_root, f.path);
      kept.push_back(std::move(f));
    }
  }
  auto corrections = shown_corrections(answer.corrections, notes);
  if (!notes.empty()) log_left_out(notes);

  // 9. Nothing left to write.
  if (kept.empty()) {
    if (!notes.empty()) return end("error", left_out_message(notes, false));
    if (answer.error) return end("error", nothing_written(*answer.error));
    if (answer.file_errors)
      diag(tag::executor, "No files returned; " + std::to_string(answer.file_errors->size()) + " file note(s) from the builder");
    return end("error", std::string(s::no_changes_returned));
  }

  // 10. Keys in the plan and in the returned files.
  step("key_scan");
  ScannedPlan scanned;
  std::vector<findings::Finding> plan_findings;
  findings::PlanOutcome plan_outcome = findings::PlanOutcome::nothing_cut;
  const fs::path plan_file = root / plan_path;
  struct stat plan_st{};
  if (::stat(plan_file.c_str(), &plan_st) == 0 && S_ISREG(plan_st.st_mode)) {
    auto bytes = read_file(plan_file);
    if (!bytes) return end("error", std::string(s::plan_unreadable_for_keys));
    std::string text = lossy_text(*bytes);
    plan_findings = findings::scan_content(plan_path, text);
    // The plan is committed with the build, so it passes the whole key check: the held keys and
    // every shape the outgoing-text check knows, not only the build's own rules.
    auto flagged = project_read::flagged_places(text, false, r.key_checker);
    std::vector<project_read::ByteRange> also;
    if (auto* ranges = std::get_if<std::vector<project_read::ByteRange>>(&flagged)) also = *ranges;
    else return end("error", std::string(s::plan_unreadable_for_keys));
    if (!also.empty() && plan_findings.empty()) plan_findings.push_back({plan_path, "an API key"});
    if (!plan_findings.empty()) plan_outcome = remove_keys_from_plan(plan_file, *bytes, r.blueprint_id, also);
    scanned = {true, std::move(*bytes)};
  }
  std::vector<findings::Finding> file_findings;
  for (const auto& f : kept)
    for (auto& found : findings::scan_content(f.path, f.content)) file_findings.push_back(std::move(found));
  if (auto refusal = findings::build_refusal(file_findings, plan_findings, plan_outcome))
    return end("velmor_stop", *refusal);

  // 11-12. The returned files as they are on disk now; each must be one the plan named.
  step("snapshot");
  auto states = snapshot(root, kept);
  std::size_t unplanned = 0;
  for (const auto& f : kept)
    if (std::none_of(baseline->begin(), baseline->end(), [&](const auto& b) { return b.first == f.path; })) ++unplanned;
  if (unplanned) {
    diag(tag::executor, std::to_string(unplanned) + " file(s) returned with no baseline; nothing written");
    return end("cannot_protect", std::string(s::cannot_protect));
  }

  // 13. Files the founder changed while the AI answered.
  if (auto changes = changed_since_shown(kept, *baseline, root); !changes.empty()) {
    diag(tag::executor, std::to_string(changes.size()) + " file(s) changed during the model call; nothing written");
    return end("changed_during_build", changed_during_build_message_for(changes, changes.size(), false));
  }

  // 14. Notes the AI left in place of code.
  step("ai_watch");
  std::vector<zub::Stop> stops;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (states[i].kind == OnDisk::Kind::Refused) continue;
    if (auto stop = zub::check(kept[i].path, kept[i].content, previous_of(states[i]))) stops.push_back(*stop);
  }
  if (auto refusal = zub::refusal(stops)) return end("zub_stop", *refusal);

  // 15-17. What really changes, and the signer file.
  auto to_write = files_to_write(kept, states);
  step("anchor");
  auto anchor = signing::verify_project_anchor(root, key.public_key());
  if (!anchor) return end("error", anchor.error());
  const bool needs_seed = *anchor;
  if (to_write.empty()) return end("no_change", std::string(s::no_change));

  // 18. Publish the signer file; the stop button is honoured before it.
  if (needs_seed) {
    if (stopped(r)) return end("stopped", std::string(s::stopped));
    if (receipts::project_has_receipts(root))
      diag(tag::general,
           "This project has receipts but no signer file for the current key. Publishing it now; receipts signed by "
           "other keys are unaffected and keep their own signer files.");
    if (auto seeded = signing::seed_project_anchor(root, key.public_key()); !seeded) return end("error", seeded.error());
  }

  // 19. Restore point and pages.
  step("restore_point");
  auto restore = take_restore_point(to_write, kept, states, root);
  std::vector<std::pair<std::string, std::string>> planned_writes;
  for (const auto& f : to_write) planned_writes.emplace_back(f.path, f.content);
  auto pages = parts.pages ? parts.pages() : no_page_check();
  pages->choose(root, planned_writes, restore.has_value());
  const auto stopped_line = pages->stopped_line();

  // 20-21. Page pass 1, then the files again.
  step("page_before");
  pages->before();
  if (auto changes = changed_since_shown(to_write, *baseline, root); !changes.empty()) {
    diag(tag::executor, std::to_string(changes.size()) + " file(s) changed during the build; nothing written");
    return end("changed_during_build", changed_during_build_message_for(changes, changes.size(), needs_seed));
  }

  // 22. The last moment a stop is honoured: nothing of the founder's has been written yet. A
  // published signer file is the build's own and stays.
  if (stopped(r)) return end("stopped", std::string(s::stopped));

  // 23. Write.
  step("write");
  auto write = write_files_until_stopped(to_write, root);
  if (auto* failed = std::get_if<WriteStopped>(&write)) {
    diag(tag::executor, "Writing stopped partway: " + failed->text);
    if (!restore) return end("write_failed", page_line(std::string(s::write_failed_no_way_back), pages->stopped_write_line()));
    Left left = std::move(*restore).put_back(true, failed->written_before);
    if (left.empty()) return end("write_failed", write_failed_put_back_message(needs_seed));
    return end("write_failed", page_line(write_failed_incomplete_message(left), pages->stopped_write_line()));
  }
  auto written = std::get<std::vector<std::string>>(std::move(write));

  // 24. Page pass 2 and the verdict.
  step("page_after");
  if (pages->after_broke()) {
    Left left = restore ? std::move(*restore).put_back(false, 0) : Left{};
    return end("page_undone", left.empty() ? page_undone_message(needs_seed) : page_undo_incomplete_message(left));
  }

  // 25. The history rules in .gitignore.
  step("gitignore");
  auto history = parts.history ? parts.history() : project_history();
  bool repo_notice = false;
  if (!history->inside_another(root)) {
    auto added = history->ensure_truth_rules(root);
    if (!added) diag(tag::executor, "Could not update .gitignore: " + added.error());
    else repo_notice = *added;
  }

  // 26. Tests.
  step("tests");
  auto failed_save = [&](std::string sentence) { return page_line(std::move(sentence), pages->failed_save_page_line(false)); };
  auto tests = run_tests(r.service, r.project_id, r.test_command);
  if (!tests) {
    diag(tag::executor, "The test run could not be asked (" + std::to_string(tests.error().size()) +
                            " characters of error); nothing committed");
    return end("tests_not_finished", failed_save(joined_notice(std::string(s::tests_unfinished), repo_notice)));
  }
  if (auto sentence = classify_test_status(*tests))
    return end("tests_stopped", failed_save(joined_notice(*sentence, repo_notice)));
  ExecutorTestResponse test_answer = *tests;
  if (auto record = pages->recorded(); record && test_answer.status == "not_run")
    test_answer = {record->status, static_cast<std::int32_t>(record->passed), static_cast<std::int32_t>(record->failed),
                   record->output};

  // 27. Colours.
  step("design");
  auto design = parts.design ? parts.design(r.service, r.project_id, kept) : std::vector<findings::ReportedFinding>{};

  // 28-29. The commit's message and paths; nothing written may have changed since.
  step("commit");
  const std::string message = "executor: " + r.blueprint_id + "\n\nMURN-Page-Check: " + pages->trailer_value(written.empty());
  auto with_contents = written_with_contents(to_write, written);
  if (auto changes = changed_after_write(with_contents, root); !changes.empty()) {
    diag(tag::executor, std::to_string(changes.size()) + " file(s) changed after the write; nothing committed");
    return end("changed_after_write",
               page_line(changed_after_write_message(changes, changes.size(), changes.size() < written.size(), repo_notice),
                         pages->failed_save_page_line(true)));
  }
  if (scanned.exists && std::find(written.begin(), written.end(), plan_path) == written.end())
    with_contents.emplace_back(plan_path, scanned.bytes);

  // 30. The build commit.
  auto commit = history->commit_exact(message, with_contents, {}, root);
  if (!commit) {
    const auto& text = commit.error();
    if (text.starts_with("history busy: ")) {
      diag(tag::executor, "git's history is locked; nothing committed");
      return end("history_busy", failed_save(history->history_busy_message(text, repo_notice)));
    }
    if (text.starts_with("inside another history: ")) {
      diag(tag::executor, "the project sits inside another folder's history; nothing committed");
      return end("history_inside_another", failed_save(history->inside_other_history_message(repo_notice)));
    }
    diag(tag::executor, "commit failed; nothing committed: " + text);
    return end("commit_failed", failed_save(history->commit_failed_message(repo_notice)));
  }

  // 31-32. The signed receipt and its own commit.
  step("receipt");
  receipts::ExecutionMetrics metrics{r.retry_context ? 1u : 0u, false, r.call_context};
  // The receipt goes into the history: a key the tests printed, a held provider key too, stays out.
  auto receipt = receipts::generate_receipt_with_key(r.blueprint_id, r.provider, r.model, metrics, written,
                                                     tests_for_the_record(to_test_results(test_answer), r.key_checker),
                                                     *commit, key, root);
  std::optional<std::string> record_note;
  if (!receipt) {
    // The change is saved in the history; only the build's record is missing. The founder hears
    // that, not that the build failed.
    diag(tag::executor, "build committed; its receipt could not be written: " + receipt.error());
    record_note = std::string(s::record_not_saved);
  } else {
    auto rel = receipts::receipt_path_rel(receipt->id);
    auto receipt_commit = history->commit_changes("receipt: " + rel, {rel}, root);
    if (!receipt_commit) {
      diag(tag::executor, "build committed; its record could not be committed");
      record_note = std::string(receipt_commit.error().starts_with("history busy: ") ? s::record_not_saved_busy
                                                                                     : s::record_not_saved);
    }
  }

  // 33. The result.
  std::optional<std::string> note;
  if (!notes.empty()) note = left_out_message(notes, true);
  if (record_note) note = note ? *note + " " + *record_note : *record_note;
  timer.outcome = "written";
  timer.files_written = written.size();
  ExecutorRunResult result;
  result.files_written = std::move(written);
  result.test_results = std::move(test_answer);
  result.git_commit = *commit;
  result.receipt = receipt ? receipts::to_json(*receipt) : ordered_json(nullptr);
  result.error = std::move(note);
  result.corrections = std::move(corrections);
  if (repo_notice) result.repo_notice = std::string(s::repo_notice);
  result.findings = std::move(design);
  result.page_check_stopped = stopped_line;
  return result;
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
  return out;
}

Result<ExecutorRunResult> execute_blueprint(const BuildRequest& r, const BuildParts& parts) {
  struct ThreadId {
    explicit ThreadId(const std::optional<std::string>& id) { BUILD_THREAD_ID = id; }
    ~ThreadId() { BUILD_THREAD_ID.reset(); }
  } thread_id(r.thread_id);
  if (auto refused = validate_project_root(r.project_root)) return fail(*refused);
  // The plan id becomes a path and a commit message: only plain names go further.
  if (!valid_plan_id(r.blueprint_id)) {
    diag(tag::executor, "Refused a plan id that is not a plain name (" + std::to_string(r.blueprint_id.size()) + " bytes)");
    return fail(std::string(s::plan_name_unusable));
  }
  if (!parts.signing_key) return fail("Signing key not found in Keychain. Run project init to generate the keypair. (no keyring)");
  auto key = parts.signing_key();
  if (!key) return fail(key.error());
  return project_lock::with_project_lock(r.project_root,
                                         [&] { return build_holding_the_project_lock(*key, r, parts); });
}

}  // namespace murn::executor
