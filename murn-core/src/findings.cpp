#include "murn/findings.h"

#include <algorithm>

#include "murn/file_names.h"
#include "murn/sentences.h"
#include "murn/velmor.h"

namespace murn::findings {
namespace {

namespace say = sentences::checks;
using sentences::format;

// The interface's allow-list has no sentence for several findings (the list of places holds a
// colon), so it shows its own fallback for this one.
constexpr std::string_view kKeysFoundInPlaces =
    "I found what looks like a secret in {} places: {}, so I stopped the build.";

std::string file_named(std::string_view path) {
  auto shown = file_names::shown_name(path);
  return shown ? *shown : std::string(say::one_of_the_files);
}

template <class T>
void add_unique(std::vector<std::string>& out, const T& value) {
  if (std::find(out.begin(), out.end(), value) == out.end()) out.emplace_back(value);
}

}  // namespace

std::vector<Finding> scan_content(std::string_view path, std::string_view text) {
  std::vector<std::string> labels;
  for (const auto& s : velmor::spans_for(text, velmor::BUILD_KEY_RULES)) add_unique(labels, s.label);
  if (!velmor::private_key_body_spans(text).empty()) add_unique(labels, kPrivateKeyLabel);
  std::vector<Finding> out;
  for (auto& label : labels) out.push_back(Finding{std::string(path), std::move(label), kEngine});
  return out;
}

std::vector<Finding> scan(std::span<const ScannedFile> files) {
  std::vector<Finding> out;
  for (const auto& f : files) {
    auto found = scan_content(f.path, f.content);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

std::optional<std::string> redact_content(std::string_view text) {
  std::vector<velmor::Span> spans;
  for (const auto& s : velmor::spans_for(text, velmor::BUILD_KEY_RULES)) spans.push_back(s.span);
  auto bodies = velmor::private_key_body_spans(text);
  spans.insert(spans.end(), bodies.begin(), bodies.end());
  if (spans.empty()) return std::nullopt;
  std::sort(spans.begin(), spans.end(),
            [](const velmor::Span& a, const velmor::Span& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  std::vector<velmor::Span> merged;
  for (const auto& s : spans) {
    if (!merged.empty() && s.start <= merged.back().end) merged.back().end = std::max(merged.back().end, s.end);
    else merged.push_back(s);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& m : merged) {
    out.append(text.substr(at, m.start - at));
    out.append(kRedacted);
    at = m.end;
  }
  out.append(text.substr(at));
  return out;
}

std::optional<std::string> refusal(std::span<const Finding> file_findings) {
  if (file_findings.empty()) return std::nullopt;
  std::string first;
  std::string_view key_word, pronoun;
  if (file_findings.size() == 1) {
    first = format(say::key_found_in_file, {file_findings[0].label, file_named(file_findings[0].path)});
    key_word = "that key", pronoun = "the key";
  } else {
    std::string items;
    for (const auto& f : file_findings) {
      if (!items.empty()) items += "; ";
      items += f.label + " in " + file_named(f.path);
    }
    first = format(kKeysFoundInPlaces, {std::to_string(file_findings.size()), items});
    key_word = "those keys", pronoun = "the keys";
  }
  return first + " " + format(say::anyone_could_use, {key_word}) + " " + std::string(say::nothing_changed) + " " +
         format(say::keep_key_out, {pronoun});
}

std::optional<std::string> build_refusal(std::span<const Finding> file_findings,
                                         std::span<const Finding> plan_findings, PlanOutcome plan_outcome) {
  if (plan_findings.empty()) return refusal(file_findings);
  std::vector<std::string> labels;
  for (const auto& f : plan_findings) add_unique(labels, f.label);
  if (plan_outcome == PlanOutcome::still_there) return stuck_key_message(labels, plan_findings[0].path, true);
  std::string out = format(say::key_in_plan, {file_names::and_list(labels)});
  out += " ";
  out += say::plan_holds_message;
  if (plan_outcome == PlanOutcome::key_cut_out) out += say::plan_key_cut_out;
  if (plan_outcome == PlanOutcome::plan_deleted) out += say::plan_deleted;
  if (!file_findings.empty()) {
    std::vector<std::string> paths;
    for (const auto& f : file_findings) add_unique(paths, f.path);
    out += format(say::also_key_in, {file_names::and_list(paths)});
  }
  out += " ";
  out += say::nothing_changed;
  out += say::ask_without_key;
  return out;
}

std::string stuck_key_message(std::span<const std::string> labels, std::string_view path, bool plan_form) {
  const std::string joined = file_names::and_list(labels);
  std::string head = plan_form ? format(say::stuck_key_in_plan, {joined, say::plan_holds_message})
                               : format(say::stuck_key_in_file, {joined});
  return head + "\n\n" + std::string(say::file_is_in_project) + "\n" + std::string(path);
}

std::string_view secret_kind_text(SecretKind kind) {
  switch (kind) {
    case SecretKind::aws_access_key: return "aws_access_key";
    case SecretKind::anthropic_api_key: return "anthropic_api_key";
    case SecretKind::openai_api_key: return "openai_api_key";
    case SecretKind::stripe_live_secret_key: return "stripe_live_secret_key";
    case SecretKind::github_access_token: return "github_access_token";
    case SecretKind::private_key: return "private_key";
  }
  return "private_key";
}

std::optional<SecretKind> secret_kind_for(std::string_view label) {
  if (label == "an AWS access key") return SecretKind::aws_access_key;
  if (label == "an Anthropic API key") return SecretKind::anthropic_api_key;
  if (label == "an OpenAI API key") return SecretKind::openai_api_key;
  if (label == "a Stripe live secret key") return SecretKind::stripe_live_secret_key;
  if (label == "a GitHub access token") return SecretKind::github_access_token;
  if (label == kPrivateKeyLabel) return SecretKind::private_key;
  return std::nullopt;
}

ordered_json to_json(const FindingDetail& detail) {
  ordered_json j;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, SecretFinding>) {
          j["finding"] = "secret";
          j["path"] = d.path;
          j["kind"] = secret_kind_text(d.kind);
        } else if constexpr (std::is_same_v<T, ColourNearMiss>) {
          j["finding"] = "colour_near_miss";
          j["path"] = d.path;
          j["found"] = d.found;
          j["decided"] = d.decided;
          j["role"] = d.role;
        } else if constexpr (std::is_same_v<T, ColourNotChecked>) {
          j["finding"] = "colour_not_checked";
          ordered_json reason;
          if (d.reason.why == CouldNotCheckReason::Why::decisions_unreachable) {
            reason["why"] = "decisions_unreachable";
          } else {
            reason["why"] = "decisions_unreadable";
            reason["count"] = d.reason.count;
          }
          j["reason"] = std::move(reason);
        } else {
          j["finding"] = "colour_uncheckable";
          j["value"] = d.value;
          j["role"] = d.role;
        }
      },
      detail);
  return j;
}

ordered_json to_json(const ReportedFinding& finding) {
  ordered_json j;
  j["detail"] = to_json(finding.detail);
  return j;
}

}  // namespace murn::findings
