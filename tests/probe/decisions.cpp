// Probe subcommands of the decisions: the decision commands and the design engine, against the
// service at 127.0.0.1:$MURN_DAEMON_PORT with the token in $MURN_DAEMON_TOKEN. Each prints the
// command's answer as JSON, or its failure text with exit 1.
#include <cstdlib>
#include <iostream>

#include "murn/doln.h"
#include "murn/files.h"
#include "murn/founder.h"
#include "murn/json.h"
#include "murn/state.h"
#include "murn/truth.h"
#include "murn/truth_history.h"
#include "probe.h"

namespace {

// The state every command of this file is given, pointed at the service of the environment.
murn::DaemonState& service_state() {
  static murn::DaemonState state;
  const char* token = std::getenv("MURN_DAEMON_TOKEN");
  const char* port = std::getenv("MURN_DAEMON_PORT");
  state.token = token ? token : "";
  if (port) state.port = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
  // The founder's name, for a history that has to be started, as start-up records it.
  if (const char* app_data = std::getenv("MURN_APP_DATA_DIR")) {
    state.app_data = app_data;
    murn::founder::use_profile_at(murn::founder::path_in(state.app_data));
  }
  return state;
}

int print(const murn::Reply& reply) {
  if (!reply) {
    std::cout << reply.error() << "\n";
    return 1;
  }
  std::cout << murn::answer_text(*reply) << "\n";
  return 0;
}

}  // namespace

MURN_PROBE("decisions", "decisions PROJECT_ID [STATUS]") {
  if (args.empty() || args.size() > 2) return murn::probe::usage_error("decisions PROJECT_ID [STATUS]");
  std::optional<std::string> status;
  if (args.size() == 2) status = args[1];
  return print(murn::truth_list_decisions(service_state(), args[0], status));
}

MURN_PROBE("decision-create", "decision-create PROJECT_ID DRAFT_JSON [BUILD_SAVE]") {
  if (args.size() < 2 || args.size() > 3) {
    return murn::probe::usage_error("decision-create PROJECT_ID DRAFT_JSON [BUILD_SAVE]");
  }
  auto value = murn::parse_strict(args[1]);
  if (!value) {
    std::cout << value.error() << "\n";
    return 1;
  }
  auto draft = murn::truth::read_draft(*value);
  if (!draft) {
    std::cout << draft.error() << "\n";
    return 1;
  }
  std::optional<std::string> build;
  if (args.size() == 3) build = args[2];
  return print(murn::truth_create_decision(service_state(), args[0], *draft, build));
}

MURN_PROBE("decision-promote", "decision-promote PROJECT_ID DECISION_ID STATUS") {
  if (args.size() != 3) return murn::probe::usage_error("decision-promote PROJECT_ID DECISION_ID STATUS");
  return print(murn::truth_promote_decision(service_state(), args[0], args[1], args[2]));
}

MURN_PROBE("decision-search", "decision-search PROJECT_ID QUERY [LIMIT]") {
  if (args.size() < 2 || args.size() > 3) return murn::probe::usage_error("decision-search PROJECT_ID QUERY [LIMIT]");
  std::optional<std::uint32_t> limit;
  if (args.size() == 3) limit = static_cast<std::uint32_t>(std::stoul(args[2]));
  return print(murn::truth_search(service_state(), args[0], args[1], std::nullopt, limit));
}

// The design engine's findings for the named files of the project PROJECT (its id), each file
// reported by the path as given.
MURN_PROBE("doln", "doln PROJECT FILE...") {
  if (args.size() < 2) return murn::probe::usage_error("doln PROJECT FILE...");
  std::vector<std::string> contents;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto text = murn::read_file(args[i]);
    if (!text) {
      std::cout << "Failed to read " << args[i] << ": " << text.error() << "\n";
      return 1;
    }
    contents.push_back(std::move(*text));
  }
  std::vector<murn::findings::ScannedFile> files;
  for (std::size_t i = 1; i < args.size(); ++i) files.push_back({args[i], contents[i - 1]});
  auto found = murn::doln::build_findings(murn::daemon_target(service_state()), args[0], files);
  murn::ordered_json out = murn::ordered_json::array();
  for (const auto& f : found) out.push_back(murn::findings::to_json(f));
  std::cout << out.dump() << "\n";
  return 0;
}
