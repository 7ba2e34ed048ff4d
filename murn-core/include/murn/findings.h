// The build's key scan, the redaction of saved plans, the sentences that explain a stopped build,
// and the findings a build result carries to the interface. Pure functions; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "murn/json.h"

namespace murn::findings {

inline constexpr std::string_view kEngine = "VELMOR";
inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kPrivateKeyLabel = "a private key";

// One key kind found in one text. Internal: never serialised.
struct Finding {
  std::string path;   // as the caller passed it
  std::string label;  // "an AWS access key", or "a private key"
  std::string_view engine = kEngine;
  friend bool operator==(const Finding&, const Finding&) = default;
};

// One file the AI returned, as the scan sees it.
struct ScannedFile {
  std::string_view path;
  std::string_view content;
};

// At most one finding per distinct label: rule labels in rule order, then "a private key".
std::vector<Finding> scan_content(std::string_view path, std::string_view text);
// scan_content of each file, files in their order.
std::vector<Finding> scan(std::span<const ScannedFile> files);
// The text with every key span replaced by "[REDACTED]"; nullopt when there is no span.
std::optional<std::string> redact_content(std::string_view text);

// What the plan key guard did about a key in the saved plan.
enum class PlanOutcome : int {
  nothing_cut = 0,   // redaction found no span
  key_cut_out = 1,   // the key was cut out of the saved plan
  plan_deleted = 2,  // cutting failed, so the saved plan was deleted
  still_there = 3,   // both cutting and deleting failed
};

// The sentence for keys in returned files; nullopt when there are none.
std::optional<std::string> refusal(std::span<const Finding> file_findings);
// The sentence that stops a build; nullopt when both lists are empty.
std::optional<std::string> build_refusal(std::span<const Finding> file_findings,
                                         std::span<const Finding> plan_findings, PlanOutcome plan_outcome);
// The sentence for a key that is still in a file (`plan_form`: the plan being built holds it).
std::string stuck_key_message(std::span<const std::string> labels, std::string_view path, bool plan_form);

// ---- findings carried by a build result ----

enum class SecretKind {
  aws_access_key,
  anthropic_api_key,
  openai_api_key,
  stripe_live_secret_key,
  github_access_token,
  private_key
};
std::string_view secret_kind_text(SecretKind kind);
// The kind a build-rule label or "a private key" names.
std::optional<SecretKind> secret_kind_for(std::string_view label);

struct CouldNotCheckReason {
  enum class Why { decisions_unreachable, decisions_unreadable };
  Why why = Why::decisions_unreachable;
  std::uint32_t count = 0;  // unreadable decisions; never 0 for decisions_unreadable
};

struct SecretFinding {
  std::string path;
  SecretKind kind;
};
struct ColourNearMiss {
  std::string path, found, decided, role;
};
struct ColourNotChecked {
  CouldNotCheckReason reason;
};
struct ColourUncheckable {
  std::string value, role;
};

using FindingDetail = std::variant<SecretFinding, ColourNearMiss, ColourNotChecked, ColourUncheckable>;

struct ReportedFinding {
  FindingDetail detail;
};

// {"detail":{"finding":"colour_not_checked","reason":{"why":"decisions_unreadable","count":2}}}
ordered_json to_json(const ReportedFinding& finding);
ordered_json to_json(const FindingDetail& detail);

}  // namespace murn::findings
