// Subcommands for builds: one whole build as the build command runs it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <gtk/gtk.h>

#include "build_stops.h"
#include "page_check.h"
#include "murn/daemon.h"
#include "murn/daemon_launch.h"
#include "murn/executor.h"
#include "murn/files.h"
#include "murn/keyring.h"
#include "murn/message_check.h"
#include "murn/state.h"
#include "probe.h"

namespace {

constexpr std::string_view kUsage =
    "build PROJECT PLAN_ID [--build-id ID] [--stop-after MS] [--provider P] [--model M] [--project-id ID] [--thread-id ID] [--no-pages]";

// The project id the service registered for `folder`, compared by canonical path.
std::optional<std::string> project_id_for(const murn::executor::Service& service, const std::string& folder) {
  auto listed = murn::executor::registered_projects(service);
  if (!listed) return std::nullopt;
  std::error_code ec;
  auto wanted = std::filesystem::weakly_canonical(folder, ec);
  for (const auto& [id, path] : *listed) {
    auto have = std::filesystem::weakly_canonical(path, ec);
    if (have == wanted) return id;
  }
  return std::nullopt;
}

// The shell's state as a build sees it: the keyring, the held keys, the stop registry and the
// service (MURN_PROBE_SERVICE=PORT:TOKEN, or a development service started here). 0 when ready.
int set_up(murn::DaemonState& state, murn::DaemonStart& started) {
  auto app_data = murn::create_app_data_dir();
  if (!app_data) {
    std::cerr << app_data.error() << "\n";
    return 2;
  }
  state.app_data = *app_data;
  state.secrets = std::shared_ptr<murn::SecretStore>(murn::make_system_secret_store());
  state.held_keys = std::make_shared<murn::HeldKeys>(state.secrets);
  state.build_stops = std::make_shared<murn::BuildStops>();

  if (const char* named = std::getenv("MURN_PROBE_SERVICE"); named && *named) {
    std::string text = named;
    auto colon = text.find(':');
    if (colon == std::string::npos) return murn::probe::usage_error("MURN_PROBE_SERVICE=PORT:TOKEN");
    state.port = static_cast<std::uint16_t>(std::stoul(text.substr(0, colon)));
    state.token = text.substr(colon + 1);
  } else {
    auto token = murn::new_daemon_token();
    if (!token) return 2;
    state.token = *token;
    started = murn::start_daemon(murn::dev_layout(murn::compiled_repo_root()), *app_data, state.token);
    if (!started.ok()) {
      std::cerr << murn::startup_failure_message(*started.failure) << "\n";
      return 2;
    }
    state.port = started.runtime.port;
  }
  murn::set_port(*state.port);

  return 0;
}

}  // namespace

// Runs one build as executor_run does (the keyring's provider and signing keys, the install
// record, the project lock) against the service MURN_PROBE_SERVICE=PORT:TOKEN names, or a
// development service started here. Prints the result JSON on stdout (exit 0) or the build's one
// text as a JSON string (exit 1); log lines go to stderr.
MURN_PROBE("build", kUsage) {
  if (args.size() < 2) return murn::probe::usage_error(kUsage);
  murn::shell::ExecutorRunArgs a;
  a.project_path = args[0];
  a.blueprint_id = args[1];
  a.build_id = "probe-build";
  a.provider = "openai";
  a.model = "gpt-4o-mini";
  std::optional<long> stop_after;
  std::optional<std::string> project_id;
  bool no_pages = false;
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (auto it = std::find(rest.begin(), rest.end(), "--no-pages"); it != rest.end()) {
    no_pages = true;
    rest.erase(it);
  }
  for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
    const auto& flag = rest[i];
    const auto& value = rest[i + 1];
    if (flag == "--build-id") a.build_id = value;
    else if (flag == "--stop-after") stop_after = std::stol(value);
    else if (flag == "--provider") a.provider = value;
    else if (flag == "--model") a.model = value;
    else if (flag == "--project-id") project_id = value;
    else if (flag == "--thread-id") a.thread_id = value;
    else return murn::probe::usage_error(kUsage);
  }
  if (rest.size() % 2 != 0) return murn::probe::usage_error(kUsage);

  murn::DaemonState state;
  murn::DaemonStart started;
  if (int failed = set_up(state, started)) return failed;
  if (!project_id) project_id = project_id_for(murn::executor::Service{state.port, state.token}, a.project_path);
  a.project_id = project_id.value_or("");

  std::thread stopper;
  if (stop_after) {
    stopper = std::thread([&state, &a, ms = *stop_after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      (void)murn::shell::executor_stop(state, a.build_id);
    });
  }
  murn::shell::BuildEnvironment env;
  std::optional<murn::Reply> reply;
  if (!no_pages && gtk_init_check(nullptr, nullptr)) {
    auto opener = std::make_shared<murn::shell::page_check::WebviewPageOpener>(murn::shell::page_check::app_page_opener());
    env.pages = [opener] { return murn::page_check::build_pages(opener); };
    // The page opener waits on the main loop, so the build runs on a thread of its own.
    murn::shell::page_check::run_with_main_loop([&] { reply = murn::shell::executor_run(state, a, env); });
  } else {
    if (!no_pages) std::cerr << "murn_probe: no display, so the build checks no page\n";
    reply = murn::shell::executor_run(state, a, env);
  }
  if (stopper.joinable()) stopper.join();
  if (started.process) murn::kill_daemon(*started.process);
  if (!*reply) {
    std::cout << murn::json(reply->error()).dump() << "\n";
    return 1;
  }
  std::cout << (*reply)->dump() << "\n";
  // A failure after a put-back comes as {"failed", "put_back"}.
  return (*reply)->is_object() && (*reply)->contains("failed") ? 1 : 0;
}

constexpr std::string_view kPutBackUsage = "put-back PROJECT [--project-id ID]";

// What opening the project does first: puts an interrupted build's files back under the build's
// checks and locks. Prints the command's answer (null or the object) on stdout, exit 0; a failure
// text as a JSON string, exit 1.
MURN_PROBE("put-back", kPutBackUsage) {
  if (args.empty() || (args.size() != 1 && args.size() != 3) || (args.size() == 3 && args[1] != "--project-id"))
    return murn::probe::usage_error(kPutBackUsage);
  murn::DaemonState state;
  murn::DaemonStart started;
  if (int failed = set_up(state, started)) return failed;
  std::optional<std::string> project_id;
  if (args.size() == 3) project_id = args[2];
  else project_id = project_id_for(murn::executor::Service{state.port, state.token}, args[0]);
  auto reply = murn::shell::restore_interrupted_build(state, args[0], project_id.value_or(""));
  if (started.process) murn::kill_daemon(*started.process);
  if (!reply) {
    std::cout << murn::json(reply.error()).dump() << "\n";
    return 1;
  }
  std::cout << reply->dump() << "\n";
  return 0;
}
