// The values a chat turn shares with plans: earlier turns of the conversation and design values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "murn/json.h"
#include "murn/result.h"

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

}  // namespace murn
