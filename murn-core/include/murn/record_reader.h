// Typed reading of one JSON object into a record, by the rules every service answer follows:
// keys in any order, unknown keys ignored (unless the record refuses them), a required key that is
// missing, a value of the wrong kind, or null for a text, list, flag or number is a fault; a
// defaulted key may be absent but not null; an optional key may be absent or null.
// Repeated keys never get here: the strict parser refuses them for the whole answer.
//
// The first fault is kept and every later read is skipped, so a reader can read its fields in
// declaration order and look at error() once at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/json.h"
#include "murn/result.h"

namespace murn {

class RecordReader {
 public:
  // `what` names the record in faults ("plan", "step", ...).
  RecordReader(const json& value, std::string_view what);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Records the first fault only.
  void fault(std::string text);

  std::string text(std::string_view key);
  std::string text_or(std::string_view key, std::string fallback);
  std::optional<std::string> optional_text(std::string_view key);
  bool flag_or(std::string_view key, bool fallback);
  std::optional<bool> optional_flag(std::string_view key);
  std::int32_t whole_i32(std::string_view key);
  std::uint32_t whole_u32(std::string_view key);
  std::optional<std::uint32_t> optional_u32(std::string_view key);
  std::uint64_t whole_u64(std::string_view key);
  std::int64_t whole_i64(std::string_view key);
  // Any JSON number, an integer included, as a double.
  double number(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  std::vector<std::string> texts_or_empty(std::string_view key);
  // Any JSON value, null included; required.
  json any(std::string_view key);
  // Any JSON value; absent reads as null.
  json any_or_null(std::string_view key);

  // A nested value read by `read` (which returns a Result). Required / optional (absent or null).
  template <class T, class F>
  T record(std::string_view key, F read) {
    const json* v = required(key);
    if (!v) return T{};
    return take<T>(key, read(*v));
  }
  template <class T, class F>
  std::optional<T> optional_record(std::string_view key, F read) {
    const json* v = present(key);
    if (!v || v->is_null()) return std::nullopt;
    auto r = read(*v);
    if (!r) {
      fault(r.error());
      return std::nullopt;
    }
    return std::move(r).value();
  }
  // A list of nested values; required, or absent meaning empty (null is a fault).
  template <class T, class F>
  std::vector<T> list(std::string_view key, F read, bool defaulted = false) {
    const json* v = defaulted ? present(key) : required(key);
    if (!v) return {};
    if (!v->is_array()) {
      kind_fault(key, *v, "a sequence");
      return {};
    }
    std::vector<T> out;
    for (const auto& item : *v) {
      auto r = read(item);
      if (!r) {
        fault(r.error() + " in `" + std::string(key) + "`");
        return {};
      }
      out.push_back(std::move(r).value());
    }
    return out;
  }

  // Faults for every key not in `known` ("unknown field `{}`, expected {}").
  void refuse_unknown(std::initializer_list<std::string_view> known);

 private:
  const json* present(std::string_view key);
  const json* required(std::string_view key);
  void kind_fault(std::string_view key, const json& v, std::string_view expected);
  template <class T, class R>
  T take(std::string_view, R r) {
    if (!r) {
      fault(r.error());
      return T{};
    }
    return std::move(r).value();
  }

  const json* object_ = nullptr;
  std::string what_;
  std::string error_;
};

// The record's fault or its value.
template <class T>
Result<T> finish(const RecordReader& reader, T value) {
  if (!reader.ok()) return fail(reader.error());
  return value;
}

// An ordered_json copy of an untyped value with object keys in ascending byte order at every level.
ordered_json sorted_copy(const json& value);

}  // namespace murn
