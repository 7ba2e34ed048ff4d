// The command dispatcher: one table of the interface's commands, each with where it runs, what it
// answers when its worker fails, and its body.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "murn/command.h"
#include "murn/json.h"

namespace murn {
struct DaemonState;
}

namespace murn::shell {

class Platform;
class WorkerPool;

// What a body gets: the shared state, the application handle and the call's arguments.
struct CommandContext {
  DaemonState& state;
  Platform& app;
  const Args& args;
};

enum class Runs {
  Inline,  // on the main thread, answered before the dispatcher returns
  Task,    // on the worker pool
};

using Body = Reply (*)(const CommandContext&);
// The answer of a task whose worker ended without a result; gets the failure's description.
using WorkerFailure = Reply (*)(std::string_view description);

struct Command {
  std::string_view name;
  Runs runs;
  WorkerFailure worker_failure;
  Body body;
};

// "Task join error: {}".
Reply join_error(std::string_view description);

// Every command of the interface.
std::span<const Command> command_table();

using Answer = std::function<void(Reply)>;
using Poster = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  // `post_to_main` carries a task's answer back to the main thread.
  Dispatcher(std::span<const Command> table, DaemonState& state, Platform& app, WorkerPool& pool, Poster post_to_main)
      : table_(table), state_(state), app_(app), pool_(pool), post_(std::move(post_to_main)) {}

  // Handles one call; `answer` is called exactly once, on the main thread. Names match exactly.
  void dispatch(const std::string& name, json payload, Answer answer);

  const Command* find(std::string_view name) const;

 private:
  std::span<const Command> table_;
  DaemonState& state_;
  Platform& app_;
  WorkerPool& pool_;
  Poster post_;
};

}  // namespace murn::shell
