// Subcommands for project reading: the file list, one read pass, the build's planned files and
// the planning excerpt. Keys are judged by their shapes alone (no stored provider keys).
#include <algorithm>
#include <iostream>

#include "murn/json.h"
#include "murn/project_read.h"
#include "murn/velmor.h"
#include "murn/wide_folders.h"
#include "probe.h"

namespace pr = murn::project_read;

namespace {

std::uint64_t utf16_units(std::string_view text, std::size_t byte_end) {
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < byte_end && i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Certain shapes, then probable ones, as key places; clear when neither finds anything.
pr::KeyVerdict shape_check(std::string_view text) {
  auto spans = murn::velmor::certain_secret_spans(text);
  auto probable = murn::velmor::probable_secret_spans(text);
  spans.insert(spans.end(), probable.begin(), probable.end());
  if (spans.empty()) return {};
  pr::KeyVerdict v{pr::KeyVerdict::Kind::key_found, {}};
  for (const auto& s : spans) v.at.push_back({utf16_units(text, s.start), utf16_units(text, s.end)});
  std::sort(v.at.begin(), v.at.end(), [](const pr::Place& a, const pr::Place& b) { return a.start < b.start; });
  return v;
}

murn::ordered_json list_json(const std::optional<std::vector<std::string>>& files) {
  return files ? murn::ordered_json(*files) : murn::ordered_json(nullptr);
}

}  // namespace

// {"project_files":[...]|null}
MURN_PROBE("file-list", "file-list PROJECT") {
  if (args.size() != 1) return murn::probe::usage_error("file-list PROJECT");
  murn::ordered_json out;
  out["project_files"] = list_json(pr::file_list(args[0], shape_check));
  std::cout << out.dump() << "\n";
  return 0;
}

// One read pass with a fresh budget: {"reads":[...],"files_read":[...],"refused":[...],
// "budget":{"files_left":N,"bytes_left":N}}
MURN_PROBE("read-round", "read-round PROJECT PATH...") {
  if (args.empty()) return murn::probe::usage_error("read-round PROJECT PATH...");
  std::vector<std::string> paths(args.begin() + 1, args.end());
  pr::ReadBudget budget;
  pr::Round round = pr::read_round(args[0], paths, budget, shape_check);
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
  if (args.empty() || args.size() % 2 == 0) return murn::probe::usage_error(usage);
  std::vector<std::string> modify, create;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--modify") {
      modify.push_back(args[i + 1]);
    } else if (args[i] == "--create") {
      create.push_back(args[i + 1]);
    } else {
      return murn::probe::usage_error(usage);
    }
  }
  auto result = pr::read_for_build(args[0], modify, create, shape_check);
  murn::ordered_json out;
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
  auto context = pr::planner_context(args[0], args[1], murn::home_folder(), shape_check);
  murn::ordered_json out;
  out["words"] = pr::request_words(args[1]);
  out["project_files"] = list_json(context.project_files);
  out["code_hits"] = context.code_hits;
  std::cout << out.dump() << "\n";
  return 0;
}
