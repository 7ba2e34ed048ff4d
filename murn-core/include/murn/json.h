// JSON: nlohmann's types, plus the strict reader every record and answer goes through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "murn/result.h"

namespace murn {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct StrictLimits {
  std::size_t max_depth = 64;
  bool reject_duplicates = true;  // false: a repeated key keeps its last value
};

// Parses one JSON text. Fails (with a technical line) on a syntax error, a key repeated
// within one object (unless allowed), nesting deeper than the limit, or anything after the value.
Result<json> parse_strict(std::string_view text, StrictLimits limits = {});
Result<ordered_json> parse_strict_ordered(std::string_view text, StrictLimits limits = {});

// parse_strict whose failure reads "{what} at line {} column {}" (line and column counted from 1),
// the form in which a reader's message reaches the founder.
Result<json> parse_located(std::string_view text, StrictLimits limits = {});

// The JSON type name used in decoding failures: "null", "boolean", "number", "string", "array", "object".
std::string json_type_name(const json& value);

}  // namespace murn
