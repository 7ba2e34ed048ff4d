// Decoding a command's arguments from the interface's JSON payload, and the answer of a command.
// A command answers one JSON value, or fails with one plain text passed to the interface unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/json.h"
#include "murn/result.h"

namespace murn {

// Answers keep the key order they were built in (several answers have a fixed key order).
using Reply = Result<ordered_json>;

// An answer already written as JSON text, for large answers built without a tree.
ordered_json raw_json_answer(std::string text);
ordered_json raw_json_answer(std::vector<std::uint8_t> bytes);
// The JSON text of an answer (raw answers pass through as written).
std::string answer_text(const ordered_json& answer);
// The same text as bytes; a raw answer's bytes are moved out, not copied (answers can be tens of MB).
std::vector<std::uint8_t> take_answer_bytes(ordered_json&& answer);

// The bridge's own texts; the interface only shows them as failures.
std::string command_not_found_text(std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);
std::string bytes_payload_text(std::string_view command);

// One call's arguments. Keys the command does not ask for are ignored.
// Optional arguments treat a missing key and null alike (not given).
class Args {
 public:
  Args(std::string command, json payload) : command_(std::move(command)), payload_(std::move(payload)) {}

  const std::string& command() const { return command_; }

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  // The raw value under a required key (for lists and objects decoded by their own type).
  Result<json> value(std::string_view key) const;
  Result<std::optional<json>> optional_value(std::string_view key) const;

  // The invalid-arguments failure for `key`, for decoders of structured values.
  Failure invalid(std::string_view key, std::string_view detail) const;

 private:
  const json* find(std::string_view key) const;
  std::string command_;
  json payload_;
};

}  // namespace murn
