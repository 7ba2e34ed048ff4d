/*
 * Parses JSON text into nlohmann values through a SAX builder that enforces a nesting limit and,
 * when asked, refuses repeated object keys. parse_with drives the builder and turns a thrown
 * exception or a false result into a failure. parse_located also rewrites the library's parse
 * error text as "at line L column C", and falls back to its own bracket scan when the builder
 * refused nesting. The builder keeps a stack of pointers into the tree being built, so each new
 * value lands in the innermost open container.
 */
#include "murn/json.h"

#include <optional>
#include <regex>
#include <utility>
#include <vector>

namespace murn {
namespace {

// A DOM builder over nlohmann's SAX interface that refuses repeated keys and deep nesting.
template <class J>
class StrictBuilder : public nlohmann::json_sax<J> {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictBuilder(StrictLimits limits) : limits_(limits) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(J::object()); }
  // With duplicates allowed, the earlier entry is erased so the later value wins; the key waits in
  // pending_key_ until place() stores its value.
  bool key(string_t& k) override {
    J& obj = *stack_.back();
    if (obj.contains(k)) {
      if (limits_.reject_duplicates) return refuse("duplicate key \"" + k + "\"");
      obj.erase(k);
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Keeps the first text, so a reason already set by refuse() is not replaced.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // Returns the stored value's address for open() to push. The stack's pointers stay valid because
  // only the top container grows, and its ancestors are untouched until it closes.
  J* place(J value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // Insertion cannot collide here: key() has already erased or refused any entry with this key.
    auto [it, inserted] = parent.emplace(std::move(pending_key_), std::move(value));
    (void)inserted;
    return &*it;
  }

  bool put(J value) {
    place(std::move(value));
    return true;
  }

  // Example: with max_depth 2 the outer container opens at stack size 0 and the inner at 1; a
  // third finds size 2 and is refused.
  bool open(J container) {
    if (stack_.size() >= limits_.max_depth) return refuse("nesting deeper than " + std::to_string(limits_.max_depth));
    stack_.push_back(place(std::move(container)));
    return true;
  }

  StrictLimits limits_;
  J root_;
  std::vector<J*> stack_;
  string_t pending_key_;
  std::string error_;
};

template <class J>
Result<J> parse_with(std::string_view text, StrictLimits limits) {
  StrictBuilder<J> builder(limits);
  bool ok = false;
  try {
    // The final true makes parsing strict, so content left after the first value is an error
    // rather than ignored.
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

std::string located(std::string_view what, std::size_t line, std::size_t column) {
  return std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Where nesting first goes past `max_depth`, as a line and column; nothing when it never does.
std::optional<std::pair<std::size_t, std::size_t>> too_deep_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0, line = 1, line_start = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return std::pair{line, i - line_start + 1};
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<json> parse_strict(std::string_view text, StrictLimits limits) { return parse_with<json>(text, limits); }

Result<json> parse_located(std::string_view text, StrictLimits limits) {
  auto parsed = parse_with<json>(text, limits);
  if (parsed) return parsed;
  const std::string& error = parsed.error();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while ..."
  static const std::regex reader(R"(^\[json\.exception\.[a-z_]+\.\d+\] parse error at line (\d+), column (\d+): (.*)$)");
  std::smatch m;
  // Group 1 is the line, group 2 the column and group 3 the message; the builder's own refusals do
  // not match and fall through.
  if (std::regex_match(error, m, reader)) {
    return fail(located(m[3].str(), std::stoul(m[1].str()), std::stoul(m[2].str())));
  }
  // Finds a location only when the bracket count really passes the limit, so a duplicate-key
  // refusal ends with the plain error text.
  if (auto at = too_deep_at(text, limits.max_depth)) return fail(located("recursion limit exceeded", at->first, at->second));
  return fail(error);
}

Result<ordered_json> parse_strict_ordered(std::string_view text, StrictLimits limits) {
  return parse_with<ordered_json>(text, limits);
}

// Integer, unsigned and float all report "number", as JSON itself has one number type; any other
// kind falls to "value".
std::string json_type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace murn
