// Subcommands for project reading: the file list, one read pass, the build's planned files and
// the planning excerpt. Keys are checked against the provider keys in the system keyring.
#include <algorithm>
#include <iostream>

#include "murn/json.h"
#include "murn/project_read.h"
#include "murn/keyring.h"
#include "murn/message_check.h"
#include "murn/wide_folders.h"
#include "probe.h"

namespace pr = murn::project_read;

namespace {

// The outgoing-text check with the provider keys held from the system keyring.
pr::KeyChecker key_check() {
  // Static, so the keyring is opened and the checker built once, on the first call, and every
  // subcommand in this process shares it.
  static const pr::KeyChecker check = murn::message_check::key_checker(
      std::make_shared<murn::HeldKeys>(std::shared_ptr<murn::SecretStore>(murn::make_system_secret_store())));
  return check;
}

// null marks an absent list, while an empty list dumps as [].
murn::ordered_json list_json(const std::optional<std::vector<std::string>>& files) {
  return files ? murn::ordered_json(*files) : murn::ordered_json(nullptr);
}

}  // namespace

// {"project_files":[...]|null}
MURN_PROBE("file-list", "file-list PROJECT") {
  if (args.size() != 1) return murn::probe::usage_error("file-list PROJECT");
  murn::ordered_json out;
  out["project_files"] = list_json(pr::file_list(args[0], key_check()));
  std::cout << out.dump() << "\n";
  return 0;
}

// One read pass with a fresh budget: {"reads":[...],"files_read":[...],"refused":[...],
// "budget":{"files_left":N,"bytes_left":N}}
MURN_PROBE("read-round", "read-round PROJECT PATH...") {
  if (args.empty()) return murn::probe::usage_error("read-round PROJECT PATH...");
  // Every argument after PROJECT is a path to read; with PROJECT alone the list is empty.
  std::vector<std::string> paths(args.begin() + 1, args.end());
  // A default-constructed budget is the fresh one; it is printed after the round, showing what
  // read_round left of it.
  pr::ReadBudget budget;
  pr::Round round = pr::read_round(args[0], paths, budget, key_check());
  murn::ordered_json out;
  out["reads"] = murn::ordered_json::array();
  for (const auto& r : round.reads) out["reads"].push_back(pr::to_json(r));
  out["files_read"] = round.files_read;
  out["refused"] = murn::ordered_json::array();
  for (const auto& r : round.refused) out["refused"].push_back(pr::to_json(r));
  out["budget"] = {{"files_left", budget.files_left}, {"bytes_left", budget.bytes_left}};
  std::cout << out.dump() << "\n";
  return 0;
}

// {"files":{path:text}} or {"outcome":"input_refused","refusal":KIND,"path":P,"log":WORDS,"message":SENTENCE}
MURN_PROBE("build-read", "build-read PROJECT [--modify PATH]... [--create PATH]...") {
  constexpr std::string_view usage = "build-read PROJECT [--modify PATH]... [--create PATH]...";
  // Flags come in pairs after PROJECT, so a valid count is odd: PROJECT alone is 1 and "PROJECT
  // --modify a" is 3. An even count means a flag lacks its path.
  if (args.empty() || args.size() % 2 == 0) return murn::probe::usage_error(usage);
  std::vector<std::string> modify, create;
  // With an odd count, this loop visits every flag, e.g. size 5 gives i = 1 and i = 3; any other
  // word in a flag position is a usage error.
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--modify") {
      modify.push_back(args[i + 1]);
    } else if (args[i] == "--create") {
      create.push_back(args[i + 1]);
    } else {
      return murn::probe::usage_error(usage);
    }
  }
  auto result = pr::read_for_build(args[0], modify, create, key_check());
  murn::ordered_json out;
  // The result holds either the build inputs, iterated as path and text pairs, or a refusal
  // described by its kind, path, log words and message.
  if (auto* files = std::get_if<pr::BuildInputs>(&result)) {
    out["files"] = murn::ordered_json::object();
    for (const auto& [path, text] : *files) out["files"][path] = text;
  } else {
    const auto& refusal = std::get<pr::BuildInputRefusal>(result);
    out["outcome"] = "input_refused";
    out["refusal"] = std::string(pr::refusal_kind_name(refusal.kind));
    out["path"] = refusal.path;
    out["log"] = std::string(pr::refusal_log_words(refusal.kind));
    out["message"] = pr::build_refusal_message(refusal);
  }
  std::cout << out.dump() << "\n";
  return 0;
}

// {"words":[...],"project_files":[...]|null,"code_hits":TEXT}
MURN_PROBE("planner", "planner PROJECT REQUEST") {
  if (args.size() != 2) return murn::probe::usage_error("planner PROJECT REQUEST");
  auto context = pr::planner_context(args[0], args[1], murn::home_folder(), key_check());
  murn::ordered_json out;
  // The request's words come from REQUEST alone and are printed beside the context built from it.
  out["words"] = pr::request_words(args[1]);
  out["project_files"] = list_json(context.project_files);
  out["code_hits"] = context.code_hits;
  std::cout << out.dump() << "\n";
  return 0;
}
