/*
 * Lets already-serialised JSON text travel inside an ordered_json as a binary value marked with a
 * private subtype. answer_text and take_answer_bytes give such text back byte for byte and dump
 * any other value. The rest builds the wording of argument errors, and Args reads typed values
 * from a command's JSON payload, telling a missing key apart from a wrong type.
 */
#include "murn/command.h"

#include <cstring>
#include <vector>

namespace murn {

namespace {
constexpr std::uint64_t raw_subtype = 0x4a;  // marks a binary value that holds JSON text
}

// Wraps JSON text without parsing it, so it is never checked here.
ordered_json raw_json_answer(std::string text) {
  // Copied as a block: an element-wise copy of a large answer costs more than writing it.
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  std::vector<std::uint8_t> bytes(data, data + text.size());
  return ordered_json::binary(std::move(bytes), raw_subtype);
}

ordered_json raw_json_answer(std::vector<std::uint8_t> bytes) {
  return ordered_json::binary(std::move(bytes), raw_subtype);
}

// Other values are dumped compact, with non-ASCII left as is and invalid UTF-8 replaced instead of
// throwing.
std::string answer_text(const ordered_json& answer) {
  if (answer.is_binary() && answer.get_binary().has_subtype() && answer.get_binary().subtype() == raw_subtype) {
    const auto& bytes = answer.get_binary();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return answer.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Moves the marked bytes out without copying, leaving the answer's binary empty.
std::vector<std::uint8_t> take_answer_bytes(ordered_json&& answer) {
  if (answer.is_binary() && answer.get_binary().has_subtype() && answer.get_binary().subtype() == raw_subtype) {
    return std::move(static_cast<std::vector<std::uint8_t>&>(answer.get_binary()));
  }
  std::string text = answer.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

// For example, command open and key path give "invalid args `path` for command `open`: command
// open missing required key path".
std::string missing_key_text(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command " +
         std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::string bytes_payload_text(std::string_view command) {
  return "invalid args for command `" + std::string(command) + "`: expected a JSON object, got a raw byte payload";
}

// Gives null when the payload is not an object or the key is absent; the pointer points into
// payload_.
const json* Args::find(std::string_view key) const {
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(key);
  return it == payload_.end() ? nullptr : &*it;
}

Failure Args::invalid(std::string_view key, std::string_view detail) const {
  return fail(invalid_args_text(command_, key, detail));
}

// A key present with a null value is returned as that null, not treated as missing.
Result<json> Args::value(std::string_view key) const {
  const json* v = find(key);
  if (!v) return fail(missing_key_text(command_, key));
  return *v;
}

// Absent and null both give an empty optional.
Result<std::optional<json>> Args::optional_value(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<json>{};
  return std::optional<json>(*v);
}

Result<std::string> Args::text(std::string_view key) const {
  const json* v = find(key);
  if (!v) return fail(missing_key_text(command_, key));
  if (!v->is_string()) return invalid(key, "invalid type: " + json_type_name(*v) + ", expected a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return invalid(key, "invalid type: " + json_type_name(*v) + ", expected a string");
  return std::optional<std::string>(v->get<std::string>());
}

// Unsigned numbers, and signed ones that are not negative, pass when they fit. 4294967296 fails as
// an invalid value and -3 fails with "integer `-3`", while a float such as 5.0, a string or any
// other type fails as the wrong type.
Result<std::optional<std::uint32_t>> Args::optional_u32(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::uint32_t>{};
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    auto n = v->get<std::uint64_t>();
    if (n <= UINT32_MAX) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
    return invalid(key, "invalid value: integer `" + std::to_string(n) + "`, expected u32");
  }
  if (v->is_number_integer()) {
    return invalid(key, "invalid value: integer `" + std::to_string(v->get<std::int64_t>()) + "`, expected u32");
  }
  return invalid(key, "invalid type: " + json_type_name(*v) + ", expected u32");
}

}  // namespace murn
