// Plans: the plan document as the service makes and keeps it (.murn/truth/blueprints/{id}.json),
// its strict reader and its writer, the plan request to POST /architect/plan and its answer.
//
// Reading refuses the whole plan at its first fault (a missing required key, a wrong kind, null
// for a text, list, flag or number, an unknown key inside a decision); the fault text names the
// key. Writing gives every key in declaration order, defaults filled in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/chat.h"
#include "murn/command.h"
#include "murn/json.h"
#include "murn/result.h"
#include "murn/state.h"

namespace murn {

struct BlueprintStep {
  std::int32_t order = 0;
  std::string title;
  std::string description;
  std::vector<std::string> files_to_create;
  std::vector<std::string> files_to_modify;
  std::vector<std::string> tests_required;
  bool added_by_murn = false;
  std::string added_because;
  bool needed_for_the_request = false;
};

struct EdgeCaseItem {
  std::string state;
  std::string scenario;
  std::string handling;
};

struct SelfCritique {
  std::vector<std::string> weaknesses;
  std::vector<std::string> missing;
  std::vector<std::string> assumptions;
  std::vector<std::string> improvements;
};

struct PlanDecision {
  std::string title;
  std::string decision;
  std::string rationale;
  std::vector<std::string> consequences;
  std::vector<std::string> tags;
  std::vector<DesignValue> design_values;
};

struct BlueprintDocument {
  std::string schema_version;
  std::string id;
  std::string title;
  std::string created_at;
  std::string request;
  std::string summary;
  std::string done_line;
  std::string overview;
  json truth_context;  // carried as read, null included
  std::vector<BlueprintStep> steps;
  std::vector<EdgeCaseItem> edge_case_sweep;
  SelfCritique self_critique;
  std::vector<std::string> risks;
  std::string estimated_complexity;
  std::optional<PlanDecision> decision;
  std::string status;
  bool only_what_was_asked = false;
  std::vector<std::string> founder_deletes;
};

Result<BlueprintDocument> read_blueprint(const json& value);
ordered_json to_json(const BlueprintDocument& plan);

// The plan file of plan `id` under the project folder.
std::filesystem::path blueprint_path(const std::filesystem::path& project, std::string_view id);

// The service's answer: a plan and/or an error text, neither required.
struct ArchitectResponse {
  std::optional<BlueprintDocument> blueprint;
  std::optional<std::string> error;
};
Result<ArchitectResponse> read_architect_response(const json& value);
// Exactly "blueprint" then "error", null for none.
ordered_json to_json(const ArchitectResponse& response);

// The project excerpt a plan request carries.
struct PlanExcerpt {
  std::optional<std::vector<std::string>> project_files;
  std::string code_hits;
};

struct PlanRequest {
  std::string provider;
  std::string model;
  std::string request;
  std::string api_key;
  std::string project_id;
  std::vector<HistoryMessage> history;
  std::optional<std::string> thread_id;
  PlanExcerpt excerpt;
};

// The request body: nine keys in byte order, history entries "content" before "role".
json plan_request_body(const PlanRequest& request);

// POST /architect/plan (1260 s). Fails with the plan wait sentences, "Failed to reach daemon at
// {}: {}", "Daemon returned HTTP {} for /architect/plan" or "Failed to parse daemon response: {}".
inline constexpr std::chrono::milliseconds plan_timeout = std::chrono::seconds(1260);
// `limit` bounds the whole call (tests shorten it).
Result<ArchitectResponse> plan_architecture(const DaemonState& state, const PlanRequest& request,
                                            std::chrono::milliseconds limit = plan_timeout);

// Makes the project excerpt of a plan request from a usable project folder.
using ExcerptMaker = std::function<PlanExcerpt(const std::filesystem::path& folder, std::string_view request,
                                               const std::optional<std::filesystem::path>& home,
                                               const message_check::KeyChecker& check)>;
// The excerpt of the project reading.
PlanExcerpt project_excerpt(const std::filesystem::path& folder, std::string_view request,
                            const std::optional<std::filesystem::path>& home, const message_check::KeyChecker& check);

// Command body; run it on a worker. Reads the provider's key (a failure answers the missing-key
// sentence and nothing is sent), refuses a request or history holding a key, finds the project's
// folder (none: the empty excerpt), then one plan_architecture. Answers the ArchitectResponse.
Reply architect_plan(const DaemonState& state, const std::string& provider, const std::string& model,
                     const std::string& request, const std::string& project_id,
                     const std::vector<HistoryMessage>& history, const std::optional<std::string>& thread_id,
                     const ExcerptMaker& excerpt = project_excerpt);

}  // namespace murn
