// Subcommands for the background service's supervision, the client frame, waits, the log and help.
#include <cstdlib>
#include <iostream>
#include <map>

#include "murn/daemon.h"
#include "murn/daemon_launch.h"
#include "murn/files.h"
#include "murn/help.h"
#include "murn/json.h"
#include "murn/logging.h"
#include "murn/waits.h"
#include "probe.h"

namespace {

const char* reason_name(murn::StartupFailure::Reason r) {
  switch (r) {
    case murn::StartupFailure::Reason::SpawnFailed: return "spawn_failed";
    case murn::StartupFailure::Reason::Exited: return "exited";
    case murn::StartupFailure::Reason::NotReady: break;
  }
  return "not_ready";
}

}  // namespace

// Runs the whole service start as start-up does, for an executable path inside a (fake) tree, with
// the application-data folder of the environment. Prints {"ok":true,"port":N,"pid":N} and stops the
// service again, or {"ok":false,"reason":…,"exit_code":N|null,"message":…,"details":…}; exit 1 then.
// A layout failure prints {"ok":false,"fatal":TEXT}. FILE_MS and HEALTH_ATTEMPTS replace the
// runtime-file wait (5000 ms) and the number of health attempts (100, 100 ms apart).
MURN_PROBE("daemon-start", "daemon-start EXE [FILE_MS [HEALTH_ATTEMPTS]]") {
  if (args.empty() || args.size() > 3) return murn::probe::usage_error("daemon-start EXE [FILE_MS [HEALTH_ATTEMPTS]]");
  auto site = murn::launch_site_for(args[0]);
  auto layout = site ? murn::choose_layout(*site) : murn::Result<murn::DaemonLayout>(murn::fail(site.error()));
  auto app_data = murn::create_app_data_dir();
  if (!layout || !app_data) {
    std::cout << murn::json{{"ok", false}, {"fatal", !layout ? layout.error() : app_data.error()}}.dump() << "\n";
    return 1;
  }
  auto token = murn::new_daemon_token();
  if (!token) return 1;
  murn::StartOptions options;
  options.repo_root = site->repo_root;
  if (args.size() >= 2) options.runtime_file_wait = std::chrono::milliseconds(std::stol(args[1]));
  if (args.size() == 3) options.health.attempts = std::stoi(args[2]);
  auto started = murn::start_daemon(*layout, *app_data, *token, options);
  if (!started.ok()) {
    const auto& f = *started.failure;
    murn::json out = {{"ok", false},
                      {"reason", reason_name(f.reason)},
                      {"exit_code", f.exit_code ? murn::json(*f.exit_code) : murn::json(nullptr)},
                      {"message", murn::startup_failure_message(f)},
                      {"details", murn::startup_failure_details(f, std::nullopt)}};
    std::cout << out.dump() << "\n";
    return 1;
  }
  std::cout << murn::json{{"ok", true}, {"port", started.runtime.port}, {"pid", started.runtime.pid}}.dump() << "\n";
  murn::kill_daemon(*started.process);
  return 0;
}

// Prints the source hash of a service folder (its src/*.py files).
MURN_PROBE("daemon-source-hash", "daemon-source-hash FOLDER") {
  if (args.size() != 1) return murn::probe::usage_error("daemon-source-hash FOLDER");
  auto hash = murn::daemon_source_hash(args[0]);
  if (!hash) {
    std::cerr << hash.error() << "\n";
    return 1;
  }
  std::cout << *hash << "\n";
  return 0;
}

// Reads a runtime.json text on stdin; prints its four values as an object, or the failure text.
MURN_PROBE("runtime-info", "runtime-info < runtime.json") {
  auto info = murn::parse_runtime_info(murn::probe::read_stdin());
  if (!info) {
    std::cout << info.error() << "\n";
    return 1;
  }
  std::cout << murn::json{{"schema_version", info->schema_version},
                          {"port", info->port},
                          {"pid", info->pid},
                          {"started_at", info->started_at}}
                   .dump()
            << "\n";
  return 0;
}

// Prints the sentence for a long call's failure (chat|plan|build|transcription, timeout|connect|send|body),
// or null.
MURN_PROBE("wait-failed", "wait-failed KIND FAILURE") {
  if (args.size() != 2) return murn::probe::usage_error("wait-failed KIND FAILURE");
  static const std::map<std::string, murn::WaitKind> kinds = {{"chat", murn::WaitKind::Chat},
                                                              {"plan", murn::WaitKind::Plan},
                                                              {"build", murn::WaitKind::Build},
                                                              {"transcription", murn::WaitKind::Transcription}};
  static const std::map<std::string, murn::TransportKind> failures = {{"timeout", murn::TransportKind::Timeout},
                                                                      {"connect", murn::TransportKind::Connect},
                                                                      {"send", murn::TransportKind::Send},
                                                                      {"body", murn::TransportKind::Body}};
  auto k = kinds.find(args[0]);
  auto f = failures.find(args[1]);
  if (k == kinds.end() || f == failures.end()) return murn::probe::usage_error("wait-failed KIND FAILURE");
  auto sentence = murn::wait_failed(k->second, f->second);
  std::cout << (sentence ? murn::json(*sentence) : murn::json(nullptr)).dump() << "\n";
  return 0;
}

// Sends one request through the client frame to 127.0.0.1:PORT with the token in MURN_DAEMON_TOKEN
// and prints {"status":N,"body":TEXT}, or the failure text with exit 1.
MURN_PROBE("daemon-call", "daemon-call PORT METHOD PATH [JSON_BODY]") {
  if (args.size() < 3 || args.size() > 4) return murn::probe::usage_error("daemon-call PORT METHOD PATH [JSON_BODY]");
  const char* token = std::getenv("MURN_DAEMON_TOKEN");
  murn::DaemonRequest request;
  request.method = args[1];
  request.path = args[2];
  if (args.size() == 4) request.body = args[3];
  auto answer = murn::daemon_call(
      murn::DaemonTarget{static_cast<std::uint16_t>(std::stoul(args[0])), token ? token : ""}, request);
  if (!answer) {
    std::cout << answer.error() << "\n";
    return 1;
  }
  std::cout << murn::json{{"status", answer->status}, {"body", answer->body}}.dump() << "\n";
  return 0;
}

MURN_PROBE("help-mailto", "help-mailto VERSION") {
  if (args.size() != 1) return murn::probe::usage_error("help-mailto VERSION");
  std::cout << murn::help_mailto(args[0]) << "\n";
  return 0;
}

// Writes MESSAGE as the interface's note (one log line on stderr).
MURN_PROBE("ui-note", "ui-note MESSAGE") {
  if (args.size() != 1) return murn::probe::usage_error("ui-note MESSAGE");
  murn::print_ui_note(args[0]);
  return 0;
}
