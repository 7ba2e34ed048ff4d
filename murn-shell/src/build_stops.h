// The running builds and their stop buttons, and the two build commands.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "murn/command.h"
#include "murn/executor.h"
#include "murn/result.h"

namespace murn {

struct DaemonState;

// Build id -> stop flag. A flag only ever goes from false to true; a new build gets a new flag.
class BuildStops {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // Registers a fresh flag under `id`, replacing an entry of the same id.
  Flag start(const std::string& id);
  // Sets the flag of `id`; false when no build of that id runs.
  bool stop(const std::string& id);
  // Removes `id` when its entry is still `flag` (a later build that reused the id keeps its own).
  void finish(const std::string& id, const Flag& flag);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Flag> flags_;
};

// 1 to 64 ASCII letters, digits or "-".
bool valid_build_id(std::string_view id);

// One registered build; dropping it deregisters the id.
class RunningBuild {
 public:
  RunningBuild(std::shared_ptr<BuildStops> registry, std::string id, BuildStops::Flag flag)
      : registry_(std::move(registry)), id_(std::move(id)), flag_(std::move(flag)) {}
  ~RunningBuild() {
    if (registry_) registry_->finish(id_, flag_);
  }
  RunningBuild(const RunningBuild&) = delete;
  RunningBuild& operator=(const RunningBuild&) = delete;
  const BuildStops::Flag& flag() const { return flag_; }

 private:
  std::shared_ptr<BuildStops> registry_;
  std::string id_;
  BuildStops::Flag flag_;
};

// Fails with "I couldn't start the build. Try again." for an id that breaks the rule.
Result<std::unique_ptr<RunningBuild>> start_build(const std::shared_ptr<BuildStops>& registry, const std::string& id);

}  // namespace murn

namespace murn::shell {

class Platform;

struct ExecutorRunArgs {
  std::string provider, model, blueprint_id, project_id, project_path, build_id;
  std::optional<std::string> thread_id;
};

// What the build needs from the shell besides the state: the page check and the refusal dialog.
struct BuildEnvironment {
  std::function<std::unique_ptr<executor::BuildPages>()> pages;
  std::function<std::string(const std::string& detail, const std::string& user_text)> show_refusal;
};

// The command bodies. executor_run runs on a blocking worker and waits there for the build.
Reply executor_run(DaemonState& state, const ExecutorRunArgs& args, const BuildEnvironment& env);
Reply executor_stop(DaemonState& state, const std::string& build_id);
// A build's reply: the result (with its "put_back"), the plain failure text, or, after a put-back,
// {"failed": text, "put_back": note}; a note is {"sentence", "thread_id", "blueprint_id",
// "build_again"} and tells of the earlier build it is about.
Reply build_reply(const executor::BuildReply& built);
// When a project is opened: puts an interrupted build's files back under the build's checks and
// locks. null, or the note.
Reply restore_interrupted_build(DaemonState& state, const std::string& project_path, const std::string& project_id);

// The plan check after a plan was made: the sentence a build of it would stop with, or null.
Reply plan_build_check(const DaemonState& state, const std::string& project_id, const std::string& blueprint_id);
// The saved plan that holds a key this system cannot cut out: its project-relative path, or null.
Reply plan_key_to_reveal(const std::string& project_path);
// Shows that plan in the file manager.
Reply reveal_plan_key(const DaemonState& state, const std::string& project_path);

}  // namespace murn::shell
