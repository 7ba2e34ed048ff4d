/*
 * Gathers, for a set of requested projects, the founder's name, each project's threads and
 * decisions, the usage ledger and the exchange-rate table into one JSON text. bridge_read checks
 * the requested {id, name} list and joins it by id with the listed projects; read_bridge then
 * reads each project folder and the app-data files. Record files are read leniently: read_json
 * gives nothing for a file it cannot use, and read_project counts such files as unreadable instead
 * of failing. The ledger is parsed line by line through a rapidjson event handler that writes each
 * usable line straight into the output, so no JSON tree of the ledger is built.
 */
#include "murn/bridge.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "murn/files.h"
#include "murn/founder.h"
#include "murn/projects.h"
#include "murn/text.h"

namespace murn::bridge {
namespace {

// Gives the member only when obj is an object and key holds a non-null value; a key set to null
// reads the same as a missing one in every reader below.
const json* present(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Any value that is not a string, numbers and booleans included, reads as empty text.
std::string text_or_empty(const json& obj, const char* key) {
  const json* v = present(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Blank text becomes null, so a sent_at of "  " is written as null rather than as spaces.
ordered_json non_blank_or_null(const json& obj, const char* key) {
  const json* v = present(obj, key);
  if (v && v->is_string() && !text::blank(v->get_ref<const std::string&>())) return v->get<std::string>();
  return nullptr;
}

bool non_blank_id(const json& v) {
  const json* id = present(v, "id");
  return id && id->is_string() && !text::blank(id->get_ref<const std::string&>());
}

// Writes JSON text straight into a std::string.
struct StringOut {
  using Ch = char;
  // A reference: the string must outlive the writer; read_ledger points it at out.lines_json.
  std::string& out;
  // Ch, Put and Flush are what rapidjson::Writer needs of an output stream; Flush has nothing to
  // do since each character already sits in out.
  void Put(char c) { out.push_back(c); }
  void Flush() {}
};
using LedgerWriter = rapidjson::Writer<StringOut>;

// One ledger line read straight from the parser's events and written straight out again: the
// ledger can hold many thousands of lines and is read whole on every call.
class LedgerLineReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LedgerLineReader> {
 public:
  // The thirteen ledger keys in the order write emits them; each is a bit position in seen_ and
  // nulls_, field_count is the array size, and unknown marks a key outside the thirteen.
  enum Field { time, provider, model, kind, project_id, thread_id, input_tokens, output_tokens, cost_usd,
               cost_source, cache_hit_tokens, cache_miss_tokens, thinking_tokens, field_count, unknown };

  // Each event is judged against field_, the last key seen at depth 1: values of unknown keys or
  // nested deeper are skipped, while a known key's value of the wrong kind answers false and stops
  // the parse as an error.
  bool Null() { return scalar_null(); }
  bool Bool(bool) { return other(); }
  // A non-negative int counts as whole; a negative one can only be a cost, so "cost_usd": -2 is
  // kept as -2.0 while "input_tokens": -2 rejects the line.
  bool Int(int v) { return v >= 0 ? whole(static_cast<std::uint64_t>(v)) : negative(v); }
  bool Uint(unsigned v) { return whole(v); }
  bool Int64(std::int64_t v) { return v >= 0 ? whole(static_cast<std::uint64_t>(v)) : negative(static_cast<double>(v)); }
  bool Uint64(std::uint64_t v) { return whole(v); }
  // A number written with a fraction or exponent arrives here even when its value is whole, so
  // "output_tokens": 3.0 rejects the line while "output_tokens": 3 is accepted.
  bool Double(double v) {
    if (depth_ != 1 || field_ == unknown) return true;
    if (field_ == cost_usd) return cost_ = v, mark(Value::number);
    return false;  // counts are non-negative whole numbers
  }
  // Only the seven text fields take strings; a string for a count or cost rejects the line.
  bool String(const char* str, rapidjson::SizeType len, bool) {
    if (depth_ != 1 || field_ == unknown) return true;
    if (!is_text_field(field_)) return false;
    text_[field_].assign(str, len);
    return mark(Value::text);
  }
  // The first object opens the line at depth 1; any later object is nested.
  bool StartObject() {
    if (depth_ == 0) return ++depth_, true;
    return nested();
  }
  bool EndObject(rapidjson::SizeType) { return --depth_, true; }
  bool StartArray() { return depth_ == 0 ? false : nested(); }  // a line must be one object
  bool EndArray(rapidjson::SizeType) { return --depth_, true; }
  // Keys below depth 1 leave field_ alone, so everything inside a skipped value stays skipped; at
  // depth 1 field_ is reset to unknown before matching, so a value after an unrecognised key is
  // never taken for the previous field.
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    if (depth_ != 1) return true;
    static constexpr std::string_view names[field_count] = {
        "time", "provider", "model", "kind", "project_id", "thread_id", "input_tokens", "output_tokens",
        "cost_usd", "cost_source", "cache_hit_tokens", "cache_miss_tokens", "thinking_tokens"};
    std::string_view k(str, len);
    field_ = unknown;
    for (int f = 0; f < field_count; ++f) {
      if (k == names[f]) {
        if (seen_ & (1u << f)) return false;  // a key given twice
        field_ = static_cast<Field>(f);
        break;
      }
    }
    return true;
  }

  // Appends the line, all thirteen keys in their fixed order, when it is usable.
  bool write(LedgerWriter& w) const {
    // These five must be present or the line is dropped; the check runs before anything is
    // written, so a dropped line leaves no partial object in the output.
    for (Field f : {time, provider, model, kind, cost_source}) {
      if (!(seen_ & (1u << f))) return false;
    }
    auto text = [&](Field f, bool nullable) {
      if (nullable && !has(f)) {
        w.Null();
      } else {
        w.String(text_[f].data(), static_cast<rapidjson::SizeType>(text_[f].size()));
      }
    };
    // A non-nullable count missing from the line is written from count_'s zero start: a line
    // without input_tokens comes out as "input_tokens":0.
    auto count = [&](Field f, bool nullable) {
      if (nullable && !has(f)) {
        w.Null();
      } else {
        w.Uint64(count_[f]);
      }
    };
    w.StartObject();
    w.Key("time"), text(time, false);
    w.Key("provider"), text(provider, false);
    w.Key("model"), text(model, false);
    w.Key("kind"), text(kind, false);
    w.Key("project_id"), text(project_id, true);
    w.Key("thread_id"), text(thread_id, true);
    w.Key("input_tokens"), count(input_tokens, false);
    w.Key("output_tokens"), count(output_tokens, false);
    w.Key("cost_usd");
    if (has(cost_usd)) {
      w.Double(cost_);
    } else {
      w.Null();
    }
    w.Key("cost_source"), text(cost_source, false);
    w.Key("cache_hit_tokens"), count(cache_hit_tokens, true);
    w.Key("cache_miss_tokens"), count(cache_miss_tokens, true);
    w.Key("thinking_tokens"), count(thinking_tokens, true);
    w.EndObject();
    return true;
  }

 private:
  enum class Value { null, text, number };

  static bool is_text_field(Field f) {
    return f == time || f == provider || f == model || f == kind || f == project_id || f == thread_id ||
           f == cost_source;
  }
  static bool is_count_field(Field f) {
    return f == input_tokens || f == output_tokens || f == cache_hit_tokens || f == cache_miss_tokens ||
           f == thinking_tokens;
  }
  // Only these may be null; a null for time, provider, model, kind, cost_source, input_tokens or
  // output_tokens rejects the line.
  static bool nullable(Field f) {
    return f == project_id || f == thread_id || f == cost_usd || f == cache_hit_tokens || f == cache_miss_tokens ||
           f == thinking_tokens;
  }
  bool has(Field f) const { return (seen_ & (1u << f)) && !(nulls_ & (1u << f)); }

  // A null value also sets the field's bit in nulls_, so has() treats it as absent while Key still
  // refuses the key a second time.
  bool mark(Value v) {
    seen_ |= 1u << field_;
    if (v == Value::null) nulls_ |= 1u << field_;
    return true;
  }
  // A known key must hold a scalar; under unknown keys nesting is allowed down to depth 128, past
  // which the parse fails.
  bool nested() {
    if (depth_ == 1 && field_ != unknown) return false;  // a known key holds no object or array
    return ++depth_ <= 128;
  }
  bool scalar_null() {
    if (depth_ != 1 || field_ == unknown) return true;
    return nullable(field_) && mark(Value::null);
  }
  bool other() { return depth_ != 1 || field_ == unknown; }
  bool whole(std::uint64_t v) {
    if (depth_ != 1 || field_ == unknown) return true;
    if (is_count_field(field_)) return count_[field_] = v, mark(Value::number);
    if (field_ == cost_usd) return cost_ = static_cast<double>(v), mark(Value::number);
    return false;
  }
  bool negative(double v) {
    if (depth_ != 1 || field_ == unknown) return true;
    if (field_ == cost_usd) return cost_ = v, mark(Value::number);
    return false;
  }

  // 0 before the line's object opens, 1 inside it, more inside nested values.
  int depth_ = 0;
  Field field_ = unknown;
  std::uint32_t seen_ = 0, nulls_ = 0;
  // Indexed by Field; text_ is used only by text fields and count_ only by count fields.
  std::string text_[field_count];
  std::uint64_t count_[field_count] = {};
  double cost_ = 0;
};

// Reads one line; appends it to `w` and answers true when it is usable.
bool ledger_line(std::string_view line, LedgerWriter& w) {
  LedgerLineReader handler;
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(line.data(), line.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
  // The line's UTF-8 was checked by the caller.
  constexpr unsigned flags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseFullPrecisionFlag;
  // kParseStopWhenDoneFlag ends the parse after the first complete value instead of failing on
  // what follows, and the loop below then allows only white space, so two objects on one line
  // reject it; full precision makes rapidjson convert cost_usd exactly rather than by its faster
  // approximation.
  if (reader.Parse<flags>(in, handler).IsError()) return false;
  for (size_t i = in.Tell(); i < line.size(); ++i) {
    char c = line[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;  // only white space may follow
  }
  // A line that parsed can still be dropped here when one of the five required fields is missing.
  return handler.write(w);
}

// Every message comes out with the same four keys: missing or non-string role and content become
// empty, a blank or missing sent_at becomes null, and is_error is false unless it is a real
// boolean.
ordered_json message(const json& m) {
  ordered_json out = ordered_json::object();
  out["role"] = text_or_empty(m, "role");
  out["content"] = text_or_empty(m, "content");
  out["sent_at"] = non_blank_or_null(m, "sent_at");
  const json* err = present(m, "is_error");
  out["is_error"] = err && err->is_boolean() ? err->get<bool>() : false;
  return out;
}

// has_plan and built only say whether blueprint and result are present and non-null; findings is
// copied unchecked when it is an array and is an empty array otherwise.
ordered_json cycle(const json& c) {
  ordered_json out = ordered_json::object();
  const json* plan = present(c, "blueprint");
  const json* result = present(c, "result");
  out["has_plan"] = plan != nullptr;
  out["plan_changes_files"] = plan != nullptr && plan_changes_files(*plan);
  out["timestamp"] = non_blank_or_null(c, "timestamp");
  out["completed_at"] = non_blank_or_null(c, "completed_at");
  out["built"] = result != nullptr;
  out["error"] = non_blank_or_null(c, "error");
  const json* findings = result ? present(*result, "findings") : nullptr;
  out["findings"] = findings && findings->is_array() ? ordered_json(*findings) : ordered_json::array();
  return out;
}

// A record file that resolves (through links) to a place outside the project is not read.
bool stays_inside(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  fs::path real = fs::canonical(file, ec);
  if (ec) return true;  // read_json reports the file as unusable
  // Compares whole path components, not characters: root /a/b with file /a/bc/x differ at "b" and
  // "bc" and give false, while /a/b/x gives true; read_project passes a canonical root when it can
  // make one.
  auto r = root.begin(), f = real.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == real.end() || *r != *f) return false;
  }
  return true;
}

}  // namespace

// All or nothing: one item that is not an object or lacks a string id or name makes the whole list
// invalid; extra keys are ignored and an empty list gives an empty vector.
std::optional<std::vector<BridgeProjectRequest>> decode_requests(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<BridgeProjectRequest> out;
  for (const auto& item : value) {
    if (!item.is_object()) return std::nullopt;
    auto id = item.find("id");
    auto name = item.find("name");
    if (id == item.end() || name == item.end() || !id->is_string() || !name->is_string()) return std::nullopt;
    out.push_back({id->get<std::string>(), name->get<std::string>()});
  }
  return out;
}

// Keeps the requests' order; each request takes the first listed project with its id and survives
// only when that path starts with '/', so a listed path "p" or "" drops it. A request with no
// listed match is dropped, and a repeated request appears twice.
std::vector<BridgeProjectInput> join(const std::vector<BridgeProjectRequest>& requests,
                                     const std::vector<std::pair<std::string, std::string>>& listed) {
  std::vector<BridgeProjectInput> out;
  for (const auto& req : requests) {
    for (const auto& [id, path] : listed) {
      if (id != req.id) continue;
      if (!path.empty() && path[0] == '/') out.push_back({req.id, req.name, path});
      break;
    }
  }
  return out;
}

// Every failure gives nullopt: not a regular file once links are followed, larger than
// max_json_bytes, unreadable, not UTF-8, or not strict JSON within 128 levels; repeated keys are
// accepted here.
std::optional<json> read_json(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size > max_json_bytes) return std::nullopt;
  auto bytes = read_file(path, max_json_bytes);
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  auto parsed = parse_strict(*bytes, StrictLimits{.max_depth = 128, .reject_duplicates = false});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Keeps names whose last extension is exactly json, case-sensitively: a.json stays, a.JSON,
// a.json.bak and .json do not. Sorting gives one fixed order whatever order the folder lists them
// in.
std::vector<fs::path> json_files(const fs::path& folder, const std::function<FolderEntry(DIR*)>& next) {
  std::vector<fs::path> out;
  for (const auto& name : folder_names(folder, next)) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (name.compare(dot + 1, std::string::npos, "json") == 0) out.push_back(folder / name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// True as soon as any step names one non-blank file to create or modify; missing or non-array
// lists are passed over, so a plan with no steps gives false.
bool plan_changes_files(const json& plan) {
  const json* steps = present(plan, "steps");
  if (!steps || !steps->is_array()) return false;
  for (const auto& step : *steps) {
    for (const char* key : {"files_to_create", "files_to_modify"}) {
      const json* files = present(step, key);
      if (!files || !files->is_array()) continue;
      for (const auto& f : *files) {
        if (f.is_string() && !text::blank(f.get_ref<const std::string&>())) return true;
      }
    }
  }
  return false;
}

// A missing or unopenable ledger gives out as it was made, without reading.
LedgerRead read_ledger(const fs::path& app_data) {
  LedgerRead out;
  fs::path path = app_data / "usage-ledger.jsonl";
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return out;
  std::unique_ptr<FILE, decltype(&fclose)> file(std::fopen(path.c_str(), "rbe"), fclose);
  if (!file) return out;
  char buffer[8192];
  // The stream buffers through a local array, so the stream must be closed before this function
  // returns.
  std::setvbuf(file.get(), buffer, _IOFBF, sizeof buffer);
  out.lines_json.clear();
  // The answer is about the size of the file: reserve it once rather than grow by copying.
  std::uintmax_t size = fs::file_size(path, ec);
  // The reserve is capped at 256 MiB (256u << 20 = 268435456 bytes) plus 64, so a huge file
  // reserves no more than that up front.
  if (!ec) out.lines_json.reserve(static_cast<size_t>(std::min<std::uintmax_t>(size, 256u << 20)) + 64);
  StringOut sink{out.lines_json};
  LedgerWriter w(sink);
  w.StartArray();
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  // getline keeps the newline, grows line as needed and gives -1 at the end or on error; line is
  // freed once after the loop.
  while ((n = ::getline(&line, &cap, file.get())) >= 0) {
    std::string_view l(line, static_cast<size_t>(n));
    // A trailing newline and then a carriage return are removed, so CRLF lines read like LF lines.
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Lines that are not UTF-8 count as unreadable without being parsed; blank lines are skipped
    // and counted as neither.
    if (!text::valid_utf8(l)) {
      ++out.unreadable;
      continue;
    }
    if (text::blank(l)) continue;
    // A line is written only after it has been read whole and found usable.
    if (ledger_line(l, w)) {
      ++out.lines;
    } else {
      ++out.unreadable;
    }
  }
  // A device error ends the reading; the lines read so far stay.
  std::free(line);
  // Closed by hand because buffer, declared after file, is destroyed before the unique_ptr's
  // deleter would run; release keeps the deleter from closing the stream again.
  std::fclose(file.release());
  // The array is closed even when no line was usable, giving [].
  w.EndArray();
  return out;
}

// Any break in the shape gives null for the whole table: date must be text, base must be "EUR",
// rates an object holding USD with only numbers, and fetched_at text when present.
// {"date":"d","base":"EUR","rates":{"USD":1.1}} passes with fetched_at written as empty.
ordered_json read_rates(const fs::path& app_data) {
  auto v = read_json(app_data / "rates.json");
  if (!v || !v->is_object()) return nullptr;
  auto date = v->find("date");
  auto base = v->find("base");
  auto rates = v->find("rates");
  auto fetched = v->find("fetched_at");
  if (date == v->end() || !date->is_string() || base == v->end() || !base->is_string() || rates == v->end() ||
      !rates->is_object()) {
    return nullptr;
  }
  if (fetched != v->end() && !fetched->is_string()) return nullptr;
  if (base->get<std::string>() != "EUR" || !rates->contains("USD")) return nullptr;
  ordered_json table = ordered_json::object();  // json objects iterate in byte order of the keys
  for (const auto& [code, value] : rates->items()) {
    if (!value.is_number()) return nullptr;
    table[code] = value.get<double>();
  }
  ordered_json out = ordered_json::object();
  out["date"] = date->get<std::string>();
  out["base"] = "EUR";
  out["rates"] = std::move(table);
  out["fetched_at"] = fetched != v->end() ? fetched->get<std::string>() : std::string();
  return out;
}

ordered_json read_project(const BridgeProjectInput& input) {
  std::uint64_t unreadable = 0;
  std::error_code ec;
  // The canonical root is what stays_inside compares against; when canonical fails the folder is
  // used as given.
  fs::path root = fs::canonical(input.folder, ec);
  if (ec) root = input.folder;

  ordered_json threads = ordered_json::array();
  // A session file outside the project, unusable, or without a non-blank id adds one to unreadable
  // and is left out; decisions below follow the same rule.
  for (const auto& path : json_files(input.folder / ".murn" / "sessions")) {
    auto v = stays_inside(root, path) ? read_json(path) : std::nullopt;
    if (!v || !non_blank_id(*v)) {
      ++unreadable;
      continue;
    }
    ordered_json t = ordered_json::object();
    t["id"] = (*v)["id"].get<std::string>();
    t["title"] = text_or_empty(*v, "title");
    t["updated_at"] = text_or_empty(*v, "updated_at");
    ordered_json messages = ordered_json::array();
    if (const json* m = present(*v, "messages"); m && m->is_array()) {
      for (const auto& item : *m) messages.push_back(message(item));
    }
    ordered_json cycles = ordered_json::array();
    if (const json* c = present(*v, "cycles"); c && c->is_array()) {
      for (const auto& item : *c) cycles.push_back(cycle(item));
    }
    t["messages"] = std::move(messages);
    t["cycles"] = std::move(cycles);
    threads.push_back(std::move(t));
  }

  ordered_json decisions = ordered_json::array();
  for (const auto& path : json_files(input.folder / ".murn" / "truth" / "decisions")) {
    auto v = stays_inside(root, path) ? read_json(path) : std::nullopt;
    if (!v || !non_blank_id(*v)) {
      ++unreadable;
      continue;
    }
    ordered_json d = ordered_json::object();
    d["id"] = (*v)["id"].get<std::string>();
    d["title"] = text_or_empty(*v, "title");
    ordered_json status = non_blank_or_null(*v, "status");
    // A missing or blank status is shown as proposed.
    d["status"] = status.is_null() ? ordered_json("proposed") : status;
    d["created_at"] = text_or_empty(*v, "created_at");
    d["author"] = text_or_empty(*v, "author");
    decisions.push_back(std::move(d));
  }

  ordered_json out = ordered_json::object();
  out["id"] = input.id;
  out["name"] = input.name;
  out["threads"] = std::move(threads);
  out["decisions"] = std::move(decisions);
  out["unreadable"] = unreadable;
  return out;
}

std::string read_bridge(const std::vector<BridgeProjectInput>& inputs, const fs::path& app_data) {
  // Read by the founder record's own rules, so a record founder_get calls unusable gives no name here either.
  std::string founder_name = founder::load_from(founder::path_in(app_data)).name;
  LedgerRead ledger = read_ledger(app_data);
  ordered_json projects = ordered_json::array();
  for (const auto& input : inputs) projects.push_back(read_project(input));
  auto dump = [](const ordered_json& v) { return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace); };
  // Joined as text so the ledger, already written as JSON by read_ledger, goes in without being
  // parsed again; dump with replace puts the replacement character in for invalid UTF-8 instead of
  // throwing.
  std::string head = "{\"founder_name\":" + dump(founder_name) + ",\"projects\":" + dump(projects) + ",\"ledger\":";
  std::string out;
  out.reserve(head.size() + ledger.lines_json.size() + 256);
  out += head;
  out += ledger.lines_json;
  out += ",\"ledger_unreadable\":" + std::to_string(ledger.unreadable) + ",\"rates\":" + dump(read_rates(app_data)) + "}";
  return out;
}

// A projects argument of the wrong shape is refused; if list_projects fails, listed stays empty,
// join drops every request and the answer holds no projects.
Reply bridge_read(const DaemonState& state, const json& projects_arg, const Args& args) {
  auto requests = decode_requests(projects_arg);
  if (!requests) return args.invalid("projects", "invalid type: expected a list of {id, name} texts");
  std::vector<std::pair<std::string, std::string>> listed;
  if (auto list = projects::list_projects(state)) {
    for (auto& item : *list) listed.emplace_back(std::move(item.id), std::move(item.path));
  }
  return raw_json_answer(read_bridge(join(*requests, listed), state.app_data));
}

}  // namespace murn::bridge
