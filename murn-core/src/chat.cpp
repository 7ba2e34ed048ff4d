#include "murn/chat.h"

#include "murn/record_reader.h"

namespace murn {

Result<DesignValue> read_design_value(const json& value) {
  RecordReader r(value, "design value");
  DesignValue d;
  d.kind = r.text("kind");
  d.role = r.text("role");
  d.value = r.text("value");
  return finish(r, std::move(d));
}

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

}  // namespace murn
