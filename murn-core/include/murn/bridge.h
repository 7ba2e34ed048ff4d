// The dashboard's data: threads, decisions, the cost ledger and rates, read tolerantly from files.
// Nothing here fails: what cannot be read is left out and counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murn/command.h"
#include "murn/files.h"
#include "murn/json.h"
#include "murn/state.h"

namespace murn::bridge {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t max_json_bytes = 16777216;

struct BridgeProjectRequest {
  std::string id, name;
};

struct BridgeProjectInput {
  std::string id, name;
  fs::path folder;  // absolute
};

struct LedgerRead {
  std::string lines_json = "[]";  // the usable lines as one JSON array text
  std::uint64_t lines = 0;
  std::uint64_t unreadable = 0;
};

// Decodes the command's `projects` argument; nullopt when an element is not {id, name} texts.
std::optional<std::vector<BridgeProjectRequest>> decode_requests(const json& value);

// Joins the requests with the service's list of (id, folder): the first listed id that matches
// decides; a relative folder drops the request. Request order is kept, duplicates too.
std::vector<BridgeProjectInput> join(const std::vector<BridgeProjectRequest>& requests,
                                     const std::vector<std::pair<std::string, std::string>>& listed);

// The whole answer, BridgeData, as JSON text with its keys in their fixed order (the ledger can be
// large, so the answer is written without building a tree).
std::string read_bridge(const std::vector<BridgeProjectInput>& inputs, const fs::path& app_data);
LedgerRead read_ledger(const fs::path& app_data);
ordered_json read_rates(const fs::path& app_data);  // null when unusable
ordered_json read_project(const BridgeProjectInput& input);
std::optional<json> read_json(const fs::path& path);
// The "*.json" entries of `folder` in ascending path order; an entry that cannot be read is skipped
// (`next` as for folder_names).
std::vector<fs::path> json_files(const fs::path& folder,
                                 const std::function<FolderEntry(DIR*)>& next = read_folder_entry);
bool plan_changes_files(const json& plan);

// The command body: the service's project list (an empty one when it cannot be had), joined with
// the requests, then read_bridge; answers the text as it is.
Reply bridge_read(const DaemonState& state, const json& projects_arg, const Args& args);

}  // namespace murn::bridge
