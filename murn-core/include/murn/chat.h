// What a chat turn shares with plans: earlier turns of the conversation, design values, the check
// that keeps a stored key from leaving, and the project folder lookup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/json.h"
#include "murn/message_check.h"
#include "murn/result.h"
#include "murn/state.h"

namespace murn {

// One exact value a decision fixes: kind "colour" or "typeface", the role it plays, the value.
struct DesignValue {
  std::string kind;
  std::string role;
  std::string value;
};
// All three keys required.
Result<DesignValue> read_design_value(const json& value);
ordered_json to_json(const DesignValue& value);

// One earlier turn of a conversation, passed through unchecked.
struct HistoryMessage {
  std::string role;
  std::string content;
};
// Both keys required.
Result<HistoryMessage> read_history_message(const json& value);
// A list of them as the interface sends it.
Result<std::vector<HistoryMessage>> read_history(const json& value);
// Keys role, content.
ordered_json to_json(const HistoryMessage& message);

// The sentence that stops a text from leaving when the message (called `noun`) or one of the
// founder's earlier turns holds a stored key or a certain key, or when the check cannot run; none
// otherwise. Probable keys and the AI's turns never stop it.
std::optional<std::string> refuse_held_keys(const message_check::KeyChecker& check, std::string_view message,
                                            std::string_view noun, const std::vector<HistoryMessage>& history);

// The listed folder of `project_id` when it is absolute and an existing directory; none when the
// list cannot be read, the id is not listed or the folder is not usable. Never fails.
std::optional<std::filesystem::path> usable_project_folder(const DaemonState& state, const std::string& project_id);

}  // namespace murn
