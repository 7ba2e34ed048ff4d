/*
 * Keeps a registry of stop flags keyed by build id and runs the build commands on top of it.
 * start_build checks the id and registers a fresh flag. It wraps the flag in a RunningBuild whose
 * destructor calls finish. executor_run holds that object while the build runs and puts its flag
 * in the request, so executor_stop on another thread can set it. The remaining functions answer a
 * project opening, the plan check and the plan key reveal, mostly with null when there is nothing
 * to report.
 */
#include "build_stops.h"

#include <algorithm>
#include <exception>

#include "murn/chat.h"
#include "murn/daemon.h"
#include "murn/desktop.h"
#include "murn/diag.h"
#include "murn/keychain.h"
#include "murn/keyring.h"
#include "murn/message_check.h"
#include "murn/provisioning.h"
#include "murn/restore_point.h"
#include "murn/sentences.h"
#include "murn/signing.h"
#include "murn/state.h"

namespace murn {

// The flag is allocated before the lock, so the locked section covers only the map write.
// Assigning over an existing id cuts the older build off from stop, but the older build still owns
// its flag through shared ownership.
BuildStops::Flag BuildStops::start(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  flags_[id] = flag;
  return flag;
}

bool BuildStops::stop(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return false;
  // The entry stays in the map until finish removes it, so stopping the same build twice just
  // stores true again and returns true both times.
  it->second->store(true, std::memory_order_release);
  return true;
}

void BuildStops::finish(const std::string& id, const Flag& flag) {
  std::lock_guard lock(mu_);
  auto it = flags_.find(id);
  // Shared pointers are compared as well as the id. If build A under "x" was replaced by build B
  // under "x", A's finish sees B's flag, leaves it in place, and B stays stoppable.
  if (it != flags_.end() && it->second == flag) flags_.erase(it);
}

// The check is byte-wise. "build-7" passes, while "", a 65-character id, "a_b" and any non-ASCII
// byte fail.
bool valid_build_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Result<std::unique_ptr<RunningBuild>> start_build(const std::shared_ptr<BuildStops>& registry, const std::string& id) {
  // A missing registry and a bad id give the same user sentence, so the caller cannot tell them
  // apart.
  if (!registry || !valid_build_id(id)) return fail(std::string(sentences::build::could_not_start));
  auto flag = registry->start(id);
  return std::make_unique<RunningBuild>(registry, id, std::move(flag));
}

}  // namespace murn

namespace murn::shell {

Reply executor_run(DaemonState& state, const ExecutorRunArgs& a, const BuildEnvironment& env) {
  // Registration happens before the keyring reads, so a stop can already land during the key
  // checks. Every early return below destroys `running` and deregisters the id.
  auto running = start_build(state.build_stops, a.build_id);
  if (!running) return fail(running.error());
  if (!state.secrets) return fail(keychain::missing_key_message(a.provider, "keychain access error: no keyring"));
  auto key = keychain::get(*state.secrets, a.provider);
  if (!key) return fail(keychain::missing_key_message(a.provider, key.error()));
  {
    // Before any build work, the signing key is compared with the provisioning record. On a
    // mismatch with a dialog supplied, the text show_refusal returns becomes the failure; without
    // one, the refusal's user message does.
    auto signing_key = signing::get_signing_key(*state.secrets);
    if (!signing_key) return fail(signing_key.error());
    if (auto refusal = provisioning::verify_key_matches_record(state.app_data, *signing_key)) {
      if (env.show_refusal) return fail(env.show_refusal(refusal->detail(), refusal->user_message()));
      return fail(refusal->user_message());
    }
  }  // the key read here is dropped (and wiped); the build reads it again itself

  executor::BuildRequest request;
  // A port of 0 falls back to daemon_port().
  request.service = executor::Service{state.port ? state.port : daemon_port(), state.token};
  request.provider = a.provider;
  request.model = a.model;
  request.blueprint_id = a.blueprint_id;
  request.project_id = a.project_id;
  // The provider key is moved into the request, so `key` holds nothing usable after this.
  request.api_key = std::move(*key);
  request.project_root = a.project_path;
  request.stop = (*running)->flag();
  request.thread_id = a.thread_id;
  request.key_checker = message_check::key_checker(state.held_keys);
  executor::BuildParts parts;
  if (env.pages) parts.pages = env.pages;
  auto secrets = state.secrets;
  // The build gets a callable that reads the keyring again on demand. It captures the shared
  // secrets pointer by value, which keeps the keyring alive for as long as the callable.
  parts.signing_key = [secrets] { return signing::get_signing_key(*secrets); };
  parts.app_data = state.app_data;
  Reply reply = fail("");
  // An exception from run_build becomes a failure worded like the dispatcher's join_error text,
  // and never reaches the pool.
  try {
    auto built = executor::run_build(request, parts);
    reply = build_reply(built);
  } catch (const std::exception& e) {
    reply = fail(std::string("Task join error: task panicked: ") + e.what());
  }
  running->reset();  // deregistered as soon as the build has ended
  return reply;
}

Reply build_reply(const executor::BuildReply& built) {
  // Three shapes result. Success is sent as it is; a failure with no put-back is the plain text;
  // only a failure after a put-back becomes the two-field object.
  if (built.result) return executor::to_json(*built.result);
  if (!built.put_back) return fail(built.result.error());
  // The build's sentence and the put-back before it, each on its own.
  ordered_json out = ordered_json::object();
  out["failed"] = built.result.error();
  out["put_back"] = executor::to_json(*built.put_back);
  return out;
}

Reply restore_interrupted_build(DaemonState& state, const std::string& project_path, const std::string& project_id) {
  // Without a keyring no signing key can be read, so the restore is skipped and answers null, the
  // same as when nothing was interrupted.
  if (!state.secrets) return ordered_json(nullptr);
  executor::BuildRequest request;
  request.service = executor::Service{state.port ? state.port : daemon_port(), state.token};
  request.project_id = project_id;
  request.project_root = project_path;
  executor::BuildParts parts;
  auto secrets = state.secrets;
  parts.signing_key = [secrets] { return signing::get_signing_key(*secrets); };
  parts.app_data = state.app_data;
  auto found = executor::put_back_on_opening(request, parts);
  // Null comes either from no interrupted build being found or from put_back_note giving no note
  // for the one found.
  auto note = found ? executor::put_back_note(*found) : std::nullopt;
  return note ? executor::to_json(*note) : ordered_json(nullptr);
}

Reply executor_stop(DaemonState& state, const std::string& build_id) {
  // Short-circuiting keeps bad ids and a missing registry away from the map. Every case answers
  // null, so only the diag line records whether a build was found.
  bool found = valid_build_id(build_id) && state.build_stops && state.build_stops->stop(build_id);
  diag(tag::executor, std::string("Stop requested (") + (found ? "build running" : "no such build running") + ")");
  return ordered_json(nullptr);
}

Reply plan_build_check(const DaemonState& state, const std::string& project_id, const std::string& blueprint_id) {
  // Every doubt before the check itself answers null: the build checks again.
  auto folder = usable_project_folder(state, project_id);
  if (!folder) return ordered_json(nullptr);
  auto sentence = executor::plan_build_refusal(*folder, blueprint_id, message_check::key_checker(state.held_keys));
  return sentence ? ordered_json(*sentence) : ordered_json(nullptr);
}

Reply plan_key_to_reveal(const std::string& project_path) {
  // Only absolute paths, starting with '/', are looked at. An empty or relative path answers null
  // rather than being resolved against the working directory.
  if (project_path.empty() || project_path.front() != '/') return ordered_json(nullptr);
  auto stuck = executor::plan_key_that_cannot_be_removed(project_path, std::nullopt);
  // Only the first stuck entry is reported, as a path relative to the project.
  return stuck ? ordered_json(stuck->front().path) : ordered_json(nullptr);
}

Reply reveal_plan_key(const DaemonState& state, const std::string& project_path) {
  const std::string did_not_open(sentences::projects::file_manager_did_not_open);
  // Unlike plan_key_to_reveal, a bad path here is a failure carrying the file-manager sentence,
  // while nothing stuck is still null.
  if (project_path.empty() || project_path.front() != '/') return fail(did_not_open);
  auto stuck = executor::plan_key_that_cannot_be_removed(project_path, std::nullopt);
  if (!stuck) return ordered_json(nullptr);
  // Without a desktop the reveal counts as failed with "NotFound", which the branch below logs
  // before answering the sentence.
  Status shown = state.desktop ? state.desktop->reveal(std::filesystem::path(project_path) / stuck->front().path)
                               : Status(fail("NotFound"));
  if (!shown) {
    diag(tag::shell, "Could not reveal the saved plan in Finder: " + shown.error());
    return fail(did_not_open);
  }
  return ordered_json(nullptr);
}

}  // namespace murn::shell
