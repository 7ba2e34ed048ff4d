/*
 * Reads typed fields from one JSON object and keeps only the first problem as an error message.
 * The constructor checks that the value is an object. Each accessor looks its key up through
 * present (absence allowed) or required (absence is a fault), then checks the JSON type. On a
 * mismatch it records a fault and returns a default such as an empty string, zero, nullopt or the
 * fallback. Once an error is set, present finds nothing, so later calls return defaults quietly
 * and the first message stands.
 */
#include "murn/record_reader.h"

#include <limits>

namespace murn {

// A non-object value leaves object_ unset and records the type error at once, so every later
// lookup returns its default.
RecordReader::RecordReader(const json& value, std::string_view what) : what_(what) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    error_ = "invalid type: " + json_type_name(value) + ", expected " + what_ + " object";
  }
}

void RecordReader::fault(std::string text) {
  // Later faults are dropped, so the message describes the earliest problem found.
  if (error_.empty()) error_ = std::move(text);
}

const json* RecordReader::present(std::string_view key) {
  // Checked before object_ is dereferenced, because object_ is only set for an object value.
  if (!ok()) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

const json* RecordReader::required(std::string_view key) {
  const json* v = present(key);
  // The ok() test keeps a missing field from being blamed after an earlier fault, when present
  // returned null for that reason.
  if (!v && ok()) fault("missing field `" + std::string(key) + "` in " + what_);
  return v;
}

void RecordReader::kind_fault(std::string_view key, const json& v, std::string_view expected) {
  fault("invalid type: " + json_type_name(v) + ", expected " + std::string(expected) + " for `" + std::string(key) +
        "` in " + what_);
}

std::string RecordReader::text(std::string_view key) {
  const json* v = required(key);
  if (!v) return {};
  if (!v->is_string()) {
    kind_fault(key, *v, "a string");
    return {};
  }
  return v->get<std::string>();
}

std::string RecordReader::text_or(std::string_view key, std::string fallback) {
  const json* v = present(key);
  if (!v) return fallback;
  if (!v->is_string()) {
    kind_fault(key, *v, "a string");
    // A wrong type yields an empty string rather than the fallback, and the recorded fault marks
    // the result as invalid.
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> RecordReader::optional_text(std::string_view key) {
  const json* v = present(key);
  // An explicit JSON null counts the same as an absent key in the optional_ accessors.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    kind_fault(key, *v, "a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

bool RecordReader::flag_or(std::string_view key, bool fallback) {
  const json* v = present(key);
  if (!v) return fallback;
  if (!v->is_boolean()) {
    kind_fault(key, *v, "a boolean");
    // Unlike text_or, a wrong type here still returns the caller's fallback.
    return fallback;
  }
  return v->get<bool>();
}

std::optional<bool> RecordReader::optional_flag(std::string_view key) {
  const json* v = present(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) {
    kind_fault(key, *v, "a boolean");
    return std::nullopt;
  }
  return v->get<bool>();
}

namespace {

// A JSON integer (not a float, even a whole one) within [lo, hi].
bool whole_in(const json& v, std::int64_t lo, std::uint64_t hi) {
  // Unsigned values cannot be below lo, so only hi is checked.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= hi;
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // A negative value is already bounded by lo and skips the unsigned cast. For the i32 range, -5
    // passes, while 3000000000 fails because it is above hi (2147483647).
    return n >= lo && (n < 0 || static_cast<std::uint64_t>(n) <= hi);
  }
  return false;
}

}  // namespace

std::int32_t RecordReader::whole_i32(std::string_view key) {
  const json* v = required(key);
  if (!v) return 0;
  if (!whole_in(*v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())) {
    kind_fault(key, *v, "i32");
    return 0;
  }
  // The range check above guarantees the int64 value fits, so the narrowing is exact.
  return static_cast<std::int32_t>(v->get<std::int64_t>());
}

std::uint32_t RecordReader::whole_u32(std::string_view key) {
  const json* v = required(key);
  if (!v) return 0;
  if (!whole_in(*v, 0, std::numeric_limits<std::uint32_t>::max())) {
    kind_fault(key, *v, "u32");
    return 0;
  }
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

std::optional<std::uint32_t> RecordReader::optional_u32(std::string_view key) {
  const json* v = present(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!whole_in(*v, 0, std::numeric_limits<std::uint32_t>::max())) {
    kind_fault(key, *v, "u32");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

std::uint64_t RecordReader::whole_u64(std::string_view key) {
  const json* v = required(key);
  if (!v) return 0;
  // With hi at the u64 maximum, any unsigned value passes and any negative integer fails against
  // lo 0.
  if (!whole_in(*v, 0, std::numeric_limits<std::uint64_t>::max())) {
    kind_fault(key, *v, "u64");
    return 0;
  }
  return v->get<std::uint64_t>();
}

std::int64_t RecordReader::whole_i64(std::string_view key) {
  const json* v = required(key);
  if (!v) return 0;
  // An unsigned value above the int64 maximum fails hi here instead of wrapping in
  // get<std::int64_t>.
  if (!whole_in(*v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())) {
    kind_fault(key, *v, "i64");
    return 0;
  }
  return v->get<std::int64_t>();
}

double RecordReader::number(std::string_view key) {
  const json* v = required(key);
  if (!v) return 0;
  // Integers are accepted too and are converted to double.
  if (!v->is_number()) {
    kind_fault(key, *v, "f64");
    return 0;
  }
  return v->get<double>();
}

namespace {

Result<std::string> one_text(const json& v) {
  if (!v.is_string()) return fail("invalid type: " + json_type_name(v) + ", expected a string");
  return v.get<std::string>();
}

}  // namespace

std::vector<std::string> RecordReader::texts(std::string_view key) {
  return list<std::string>(key, one_text);
}

std::vector<std::string> RecordReader::texts_or_empty(std::string_view key) {
  return list<std::string>(key, one_text, true);
}

json RecordReader::any(std::string_view key) {
  const json* v = required(key);
  // A missing key gives a null json; the fault records why.
  return v ? *v : json();
}

json RecordReader::any_or_null(std::string_view key) {
  const json* v = present(key);
  return v ? *v : json();
}

void RecordReader::refuse_unknown(std::initializer_list<std::string_view> known) {
  // A reader already in error, including one built from a non-object, skips the check.
  if (!ok()) return;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    bool found = false;
    // Each key is compared against the whole known list, so duplicates in known are harmless.
    for (auto k : known) found = found || k == it.key();
    if (found) continue;
    std::string expected;
    for (auto k : known) {
      if (!expected.empty()) expected += ", ";
      expected += "`" + std::string(k) + "`";
    }
    // Only the first unknown key in iteration order is reported. The message lists every known
    // name: known {a, b} gives "expected one of `a`, `b`".
    fault("unknown field `" + it.key() + "`, expected one of " + expected);
    return;
  }
}

// Copies recursively into an ordered_json, so a nested object inside an array is rebuilt the same
// way.
ordered_json sorted_copy(const json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    // json keeps its keys in a std::map, so this walk is already in byte order.
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted_copy(it.value());
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(sorted_copy(item));
    return out;
  }
  switch (value.type()) {
    case json::value_t::null: return nullptr;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<std::int64_t>();
    case json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case json::value_t::number_float: return value.get<double>();
    case json::value_t::string: return value.get<std::string>();
    // Any other value kind becomes null.
    default: return nullptr;
  }
}

}  // namespace murn
