// Decisions: the records exchanged with the background service's decision endpoints under
// /projects/{project_id}/truth, the client for those endpoints, and the search and list commands.
//
// Reading is strict: the whole answer fails on a key given twice (the strict parser), a missing
// required key, a value of the wrong type, or a key a refusing record does not list. TruthNode,
// TruthSearchResponse and DecisionDraft skip keys they do not know; every other record refuses them.
// Texts are passed on unchanged. Writing follows the key order of each record, every key written
// (absent optional values as null), except the draft, which leaves out its absent optional keys.
//
// The client is thin: it checks the ids, sends one request on a fresh client with the token and
// port it is given, and answers the record or one text. It never retries and keeps nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/command.h"
#include "murn/daemon.h"
#include "murn/json.h"
#include "murn/result.h"
#include "murn/sessions.h"
#include "murn/state.h"

namespace murn::truth {

// 1 to 128 ASCII letters, digits, "-" or "_"; otherwise "Invalid project_id". The saved-thread
// clients apply the same rule.
using ::murn::validate_project_id;
// The same rule for a decision id; otherwise "Invalid decision id".
Status validate_decision_id(std::string_view id);

// ---- records ----

enum class DesignValueKind { colour, typeface };

// One exact value a decision fixes.
struct DesignValue {
  DesignValueKind kind = DesignValueKind::colour;
  std::string role;
  std::string value;  // for a colour, the text the design engine parses
  friend bool operator==(const DesignValue&, const DesignValue&) = default;
};

// A stored record the service found but could not read.
struct SkippedNode {
  std::string source;
  std::string reason;
};

// One search hit.
struct TruthNode {
  std::string id;
  std::string node_type;
  std::string title;
  double score = 0;
  std::string snippet;
  std::string status;
  std::optional<std::string> superseded_by;
};

struct TruthSearchResponse {
  std::vector<TruthNode> results;
  std::string query;
  std::uint64_t total_results = 0;
};

// The founder's yes that confirmed a decision.
struct DecisionConfirmation {
  std::string reply;
  std::string replied_at;
  std::string thread_id;
  std::string via;
  std::string shown_text;
};

// A stored decision or note as the service lists it.
struct DecisionSummary {
  std::string id;
  std::string title;
  std::string decision;
  std::string status;
  std::string created_at;
  std::string rationale;
  std::vector<std::string> consequences;
  std::vector<std::string> tags;
  std::vector<DesignValue> design_values;  // absent: empty
  std::string author;
  std::vector<std::string> supersedes;
  std::string schema_version;
  std::optional<DecisionConfirmation> confirmation;
};

struct DecisionListResponse {
  std::vector<DecisionSummary> decisions;
  std::uint64_t total = 0;  // as the service reports it
  std::vector<SkippedNode> unreadable;  // absent: empty
};

// A new decision or note as the interface hands it over and the service receives it.
struct DecisionDraft {
  std::string title;
  std::string decision;
  std::string rationale;
  std::vector<std::string> consequences;
  std::optional<std::string> node_id;
  std::string author;
  std::string status;
  std::vector<std::string> tags;
  std::vector<std::string> related;
  std::vector<std::string> supersedes;
  std::optional<std::string> superseded_by;
  std::vector<DesignValue> design_values;
  std::optional<DecisionConfirmation> confirmation;
};

struct PromoteBody {
  std::string status;
};

struct DecisionCreateResponse {
  std::string id;
  std::string path;  // the absolute path of the file the service wrote
  std::int64_t indexed = 0;
  std::vector<SkippedNode> skipped;
  std::optional<std::string> index_error;
};

struct DecisionPromoteResponse {
  std::string id;
  std::string path;
  std::string previous_status;
  std::string status;
  std::vector<SkippedNode> skipped;
  std::int64_t indexed = 0;
  std::optional<std::string> index_error;
};

std::string_view kind_text(DesignValueKind kind);

Result<DesignValue> read_design_value(const json& value);
Result<SkippedNode> read_skipped_node(const json& value);
Result<TruthNode> read_truth_node(const json& value);
Result<TruthSearchResponse> read_search_response(const json& value);
Result<DecisionConfirmation> read_confirmation(const json& value);
Result<DecisionSummary> read_decision_summary(const json& value);
Result<DecisionListResponse> read_list_response(const json& value);
Result<DecisionDraft> read_draft(const json& value);
Result<DecisionCreateResponse> read_create_response(const json& value);
Result<DecisionPromoteResponse> read_promote_response(const json& value);

ordered_json to_json(const DesignValue& value);
ordered_json to_json(const SkippedNode& node);
ordered_json to_json(const TruthNode& node);
ordered_json to_json(const TruthSearchResponse& response);
ordered_json to_json(const DecisionConfirmation& confirmation);
ordered_json to_json(const DecisionSummary& summary);
ordered_json to_json(const DecisionListResponse& response);
ordered_json to_json(const DecisionDraft& draft);
ordered_json to_json(const PromoteBody& body);
ordered_json to_json(const DecisionCreateResponse& response);
ordered_json to_json(const DecisionPromoteResponse& response);

// ---- the client ----

// "/projects/{project_id}/truth{suffix}", below the service's base address. Does not validate.
std::string truth_path(std::string_view project_id, std::string_view suffix);

// The service's own words for an answer outside 2xx: "detail" as an object's "message", as a
// text, or as the "msg" texts of a list joined by "; "; else "Daemon returned HTTP {status} for
// {label}: {body}".
std::string daemon_error(const DaemonAnswer& answer, std::string_view label);

inline constexpr std::chrono::milliseconds truth_timeout{30000};

// GET .../truth/search with the pairs q (always), node_type and limit (when given). Fails with
// "Invalid project_id", "Daemon search request failed: {}", "Daemon returned HTTP {} for
// /projects/{}/truth/search" (the body is not read) or "Failed to parse daemon search response: {}".
Result<TruthSearchResponse> search_truth(const DaemonTarget& target, std::string_view project_id,
                                         std::string_view query, const std::optional<std::string>& node_type,
                                         std::optional<std::uint32_t> limit);

// GET .../truth/decisions with the pair status when given (a bare "?" without it), 30 seconds.
// Fails with "Invalid project_id", "Could not reach the daemon to list decisions: {}",
// daemon_error with "/truth/decisions", or "Failed to parse daemon response for /truth/decisions: {}".
Result<DecisionListResponse> list_decisions(const DaemonTarget& target, std::string_view project_id,
                                            const std::optional<std::string>& status);
// The same listing with the caller's time-out (the design engine's 5 seconds); also "Failed to
// build HTTP client: {}".
Result<DecisionListResponse> list_decisions_within(const DaemonTarget& target, std::string_view project_id,
                                                   const std::optional<std::string>& status,
                                                   std::chrono::milliseconds timeout);
// The one body of both listings.
Result<DecisionListResponse> list_decisions_via(std::chrono::milliseconds timeout, const DaemonTarget& target,
                                                std::string_view project_id, const std::optional<std::string>& status);

// POST .../truth/decisions with the draft. Fails with "Invalid project_id", "Could not reach the
// daemon to save the decision: {}", daemon_error with "/truth/decisions", or "Failed to parse
// daemon response for /truth/decisions: {}".
Result<DecisionCreateResponse> create_decision(const DaemonTarget& target, std::string_view project_id,
                                               const DecisionDraft& draft);

// POST .../truth/decisions/{decision_id}/status with {"status": status}, the status unchecked.
// Fails with "Invalid project_id" (tested first), "Invalid decision id", "Could not reach the
// daemon to update the decision: {}", daemon_error with "/truth/decisions/{id}/status" (written
// so, braces and all), or "Failed to parse daemon response for /truth/decisions/{id}/status: {}".
Result<DecisionPromoteResponse> promote_decision(const DaemonTarget& target, std::string_view project_id,
                                                 std::string_view decision_id, const std::string& status);

}  // namespace murn::truth

namespace murn {

// Command bodies; each answers the record as JSON or the client's text unchanged. Run on a worker.
Reply truth_search(const DaemonState& state, const std::string& project_id, const std::string& query,
                   const std::optional<std::string>& node_type, std::optional<std::uint32_t> limit);
Reply truth_list_decisions(const DaemonState& state, const std::string& project_id,
                           const std::optional<std::string>& status);

}  // namespace murn
