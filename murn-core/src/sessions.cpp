#include "murn/sessions.h"

#include <chrono>

#include "murn/daemon.h"
#include "murn/record_reader.h"

namespace murn {

namespace {

constexpr auto session_timeout = std::chrono::seconds(10);

bool plain_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Status validate_project_id(std::string_view id) {
  if (!plain_id(id)) return fail("Invalid project_id");
  return {};
}

namespace sessions {

Status validate_session_id(std::string_view id) {
  if (!plain_id(id)) return fail("Invalid session_id");
  return {};
}

Result<SessionMessage> read_session_message(const json& value) {
  RecordReader r(value, "message");
  SessionMessage m;
  m.role = r.text("role");
  m.content = r.text("content");
  m.timestamp = r.text("timestamp");
  m.sent_at = r.optional_text("sent_at");
  m.is_error = r.optional_flag("is_error");
  m.send_failed = r.optional_flag("send_failed");
  m.send_stopped = r.optional_flag("send_stopped");
  m.looked_at = r.optional_text("looked_at");
  return finish(r, std::move(m));
}

Result<SessionListItem> read_session_list_item(const json& value) {
  RecordReader r(value, "session list item");
  SessionListItem i;
  i.id = r.text("id");
  i.created_at = r.text("created_at");
  i.updated_at = r.text("updated_at");
  i.provider = r.text("provider");
  i.model = r.text("model");
  i.message_count = r.whole_u32("message_count");
  i.preview = r.text_or("preview", "");
  i.title = r.text_or("title", "");
  return finish(r, std::move(i));
}

Result<SessionDocument> read_session_document(const json& value) {
  RecordReader r(value, "session");
  SessionDocument d;
  d.id = r.text("id");
  d.created_at = r.text("created_at");
  d.updated_at = r.text("updated_at");
  d.provider = r.text("provider");
  d.model = r.text("model");
  d.messages = r.list<SessionMessage>("messages", read_session_message);
  d.title = r.text_or("title", "");
  d.blueprint = r.any_or_null("blueprint");
  d.result = r.any_or_null("result");
  d.cycles = r.any_or_null("cycles");
  d.builder_provider = r.optional_text("builder_provider");
  d.builder_model = r.optional_text("builder_model");
  return finish(r, std::move(d));
}

Result<SessionStatusResponse> read_session_status(const json& value) {
  RecordReader r(value, "session answer");
  SessionStatusResponse s;
  s.session_id = r.text("session_id");
  s.status = r.text("status");
  return finish(r, std::move(s));
}

ordered_json to_json(const SessionMessage& m) {
  ordered_json o;
  o["role"] = m.role;
  o["content"] = m.content;
  o["timestamp"] = m.timestamp;
  if (m.sent_at) o["sent_at"] = *m.sent_at;
  if (m.is_error) o["is_error"] = *m.is_error;
  if (m.send_failed) o["send_failed"] = *m.send_failed;
  if (m.send_stopped) o["send_stopped"] = *m.send_stopped;
  if (m.looked_at) o["looked_at"] = *m.looked_at;
  return o;
}

ordered_json to_json(const SessionListItem& i) {
  ordered_json o;
  o["id"] = i.id;
  o["created_at"] = i.created_at;
  o["updated_at"] = i.updated_at;
  o["provider"] = i.provider;
  o["model"] = i.model;
  o["message_count"] = i.message_count;
  o["preview"] = i.preview;
  o["title"] = i.title;
  return o;
}

ordered_json to_json(const SessionDocument& d) {
  ordered_json o;
  o["id"] = d.id;
  o["created_at"] = d.created_at;
  o["updated_at"] = d.updated_at;
  o["provider"] = d.provider;
  o["model"] = d.model;
  ordered_json messages = ordered_json::array();
  for (const auto& m : d.messages) messages.push_back(to_json(m));
  o["messages"] = std::move(messages);
  o["title"] = d.title;
  o["blueprint"] = sorted_copy(d.blueprint);
  o["result"] = sorted_copy(d.result);
  o["cycles"] = sorted_copy(d.cycles);
  if (d.builder_provider) o["builder_provider"] = *d.builder_provider;
  if (d.builder_model) o["builder_model"] = *d.builder_model;
  return o;
}

ordered_json to_json(const SessionStatusResponse& s) {
  ordered_json o;
  o["session_id"] = s.session_id;
  o["status"] = s.status;
  return o;
}

namespace {

// Each JSON text must be one value of any kind, nested at most 127 deep; a key given twice keeps
// its last value.
Result<json> read_value(std::string_view what, const std::string& text) {
  auto v = parse_located(text, StrictLimits{127, false});
  if (!v) return fail("Invalid " + std::string(what) + " JSON: " + v.error());
  return v;
}

Status check_ids(const std::string& project_id, const std::string* session_id) {
  if (auto ok = validate_project_id(project_id); !ok) return ok;
  if (session_id) return validate_session_id(*session_id);
  return {};
}

// A thread holds values saved at up to 127 levels, so its answer is read with room for that.
template <class T, class F>
Result<T> read_answer(const Result<DaemonAnswer>& answer, F read) {
  if (!answer) return fail(answer.error());
  if (auto ok = check_daemon_status(*answer); !ok) return fail(ok.error());
  auto doc = parse_located(answer->body, StrictLimits{160, true});
  if (!doc) return fail("Failed to parse daemon response: " + doc.error());
  auto r = read(*doc);
  if (!r) return fail("Failed to parse daemon response: " + r.error());
  return r;
}

Result<std::vector<SessionListItem>> read_list(const json& value) {
  if (!value.is_array()) return fail("invalid type: " + json_type_name(value) + ", expected a sequence");
  std::vector<SessionListItem> items;
  for (const auto& v : value) {
    auto item = read_session_list_item(v);
    if (!item) return fail(item.error());
    items.push_back(std::move(item).value());
  }
  return items;
}

std::string base(const std::string& project_id) { return "/projects/" + project_id + "/sessions"; }

}  // namespace

Result<json> save_body(const SaveRequest& q) {
  auto messages = read_value("messages", q.messages_json);
  if (!messages) return fail(messages.error());
  auto blueprint = read_value("blueprint", q.blueprint_json);
  if (!blueprint) return fail(blueprint.error());
  auto result = read_value("result", q.result_json);
  if (!result) return fail(result.error());
  auto cycles = read_value("cycles", q.cycles_json);
  if (!cycles) return fail(cycles.error());
  // json keeps object keys in byte order at every level, as the service's save body wants them.
  json body = json::object();
  body["blueprint"] = std::move(*blueprint);
  if (q.builder) {
    body["builder_model"] = q.builder->second;
    body["builder_provider"] = q.builder->first;
  }
  body["cycles"] = std::move(*cycles);
  body["messages"] = std::move(*messages);
  body["model"] = q.model;
  body["provider"] = q.provider;
  body["result"] = std::move(*result);
  body["session_id"] = q.session_id;
  body["title"] = q.title;
  return body;
}

Result<std::vector<SessionListItem>> list_sessions(const DaemonState& state, const std::string& project_id) {
  if (auto ok = check_ids(project_id, nullptr); !ok) return fail(ok.error());
  return read_answer<std::vector<SessionListItem>>(daemon_get(state, base(project_id), session_timeout), read_list);
}

Result<SessionDocument> load_session(const DaemonState& state, const std::string& project_id,
                                     const std::string& session_id) {
  if (auto ok = check_ids(project_id, &session_id); !ok) return fail(ok.error());
  return read_answer<SessionDocument>(daemon_get(state, base(project_id) + "/" + session_id, session_timeout),
                                      read_session_document);
}

Result<SessionStatusResponse> delete_session(const DaemonState& state, const std::string& project_id,
                                             const std::string& session_id) {
  if (auto ok = check_ids(project_id, &session_id); !ok) return fail(ok.error());
  DaemonRequest request;
  request.method = "DELETE";
  request.path = base(project_id) + "/" + session_id;
  request.timeout = session_timeout;
  return read_answer<SessionStatusResponse>(daemon_call(state, request), read_session_status);
}

Result<SessionStatusResponse> rename_session(const DaemonState& state, const std::string& project_id,
                                             const std::string& session_id, const std::string& title) {
  if (auto ok = check_ids(project_id, &session_id); !ok) return fail(ok.error());
  json body = {{"title", title}};
  return read_answer<SessionStatusResponse>(
      daemon_send_json(state, "PATCH", base(project_id) + "/" + session_id + "/title", body, "rename",
                       session_timeout),
      read_session_status);
}

Result<SessionStatusResponse> save_session_with_builder(const DaemonState& state, const SaveRequest& request) {
  if (auto ok = check_ids(request.project_id, &request.session_id); !ok) return fail(ok.error());
  auto body = save_body(request);
  if (!body) return fail(body.error());
  return read_answer<SessionStatusResponse>(
      daemon_post_json(state, base(request.project_id) + "/save", *body, "session", session_timeout),
      read_session_status);
}

}  // namespace sessions

Reply session_list(const DaemonState& state, const std::string& project_id) {
  auto items = sessions::list_sessions(state, project_id);
  if (!items) return fail(items.error());
  ordered_json out = ordered_json::array();
  for (const auto& item : *items) out.push_back(sessions::to_json(item));
  return out;
}

Reply session_load(const DaemonState& state, const std::string& project_id, const std::string& session_id) {
  auto doc = sessions::load_session(state, project_id, session_id);
  if (!doc) return fail(doc.error());
  return sessions::to_json(*doc);
}

Reply session_save(const DaemonState& state, sessions::SaveRequest request,
                   const std::optional<std::string>& builder_provider, const std::optional<std::string>& builder_model) {
  request.builder.reset();
  if (builder_provider && builder_model) request.builder = sessions::BuilderPair{*builder_provider, *builder_model};
  auto saved = sessions::save_session_with_builder(state, request);
  if (!saved) return fail(saved.error());
  return sessions::to_json(*saved);
}

Reply session_delete(const DaemonState& state, const std::string& project_id, const std::string& session_id) {
  auto deleted = sessions::delete_session(state, project_id, session_id);
  if (!deleted) return fail(deleted.error());
  return sessions::to_json(*deleted);
}

Reply session_rename(const DaemonState& state, const std::string& project_id, const std::string& session_id,
                     const std::string& title) {
  auto renamed = sessions::rename_session(state, project_id, session_id, title);
  if (!renamed) return fail(renamed.error());
  return sessions::to_json(*renamed);
}

}  // namespace murn
