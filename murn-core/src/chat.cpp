/*
 * Converts design values and chat history between JSON and records, refuses a chat whose text
 * holds a certain key, and finds a project's folder on disk. The record readers share one pattern:
 * a RecordReader reads the named fields and finish decides between the filled record and a
 * failure.
 */
#include "murn/chat.h"

#include "murn/projects.h"
#include "murn/record_reader.h"
#include "murn/sentences.h"

namespace murn {

Result<DesignValue> read_design_value(const json& value) {
  RecordReader r(value, "design value");
  DesignValue d;
  d.kind = r.text("kind");
  d.role = r.text("role");
  d.value = r.text("value");
  return finish(r, std::move(d));
}

// Writes the keys in the same order the reader reads them; ordered_json keeps insertion order.
ordered_json to_json(const DesignValue& value) {
  ordered_json o;
  o["kind"] = value.kind;
  o["role"] = value.role;
  o["value"] = value.value;
  return o;
}

Result<HistoryMessage> read_history_message(const json& value) {
  RecordReader r(value, "history message");
  HistoryMessage m;
  m.role = r.text("role");
  m.content = r.text("content");
  return finish(r, std::move(m));
}

// Anything but an array is refused with its actual type named. The first bad item fails the whole
// history, so no partial list is returned.
Result<std::vector<HistoryMessage>> read_history(const json& value) {
  if (!value.is_array()) return fail("invalid type: " + json_type_name(value) + ", expected a sequence");
  std::vector<HistoryMessage> out;
  for (const auto& item : value) {
    auto m = read_history_message(item);
    if (!m) return fail(m.error());
    out.push_back(std::move(m).value());
  }
  return out;
}

ordered_json to_json(const HistoryMessage& message) {
  ordered_json o;
  o["role"] = message.role;
  o["content"] = message.content;
  return o;
}

std::optional<std::string> refuse_held_keys(const message_check::KeyChecker& check, std::string_view message,
                                            std::string_view noun, const std::vector<HistoryMessage>& history) {
  using Kind = message_check::Verdict::Kind;
  // A probable key is the composer's to ask about before sending; only a certain one (a stored key
  // or a key's exact shape) is refused here.
  auto judge = [&](std::string_view text, std::string_view what) -> std::optional<std::string> {
    // Failing to check refuses the message too, so a message the checker cannot judge is not sent.
    auto verdict = check(text);
    if (verdict.kind == Kind::key_found && verdict.level == message_check::Level::certain) {
      return sentences::format(sentences::chat::key_in_text, {what});
    }
    if (verdict.kind == Kind::could_not_check) return std::string(sentences::chat::could_not_check_text);
    return std::nullopt;
  };
  // The new message is judged first, then each earlier user turn in order; the first refusal wins.
  if (auto refusal = judge(message, noun)) return refusal;
  for (const auto& turn : history) {
    // The AI's own answers are not the founder's text: what they hold never stops a message.
    if (turn.role != "user") continue;
    if (auto refusal = judge(turn.content, "An earlier message in this chat")) return refusal;
  }
  return std::nullopt;
}

// Gives nothing when the listing fails, the id is unknown, the stored path is empty or not
// absolute, or the path is not a directory. A filesystem error while testing counts as not a
// directory.
std::optional<std::filesystem::path> usable_project_folder(const DaemonState& state, const std::string& project_id) {
  auto listed = projects::list_projects(state);
  if (!listed) return std::nullopt;
  auto project = find_listed_project(std::move(*listed), project_id);
  if (!project || project->path.empty() || project->path[0] != '/') return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(project->path, ec)) return std::nullopt;
  return std::filesystem::path(project->path);
}

}  // namespace murn
