/*
 * Client for the daemon's per-project "truth" endpoints: searching, listing, creating and
 * promoting decisions. Readers turn daemon JSON into records through RecordReader; some record
 * kinds call refuse_unknown so unexpected fields fail, others do not. to_json writes records back
 * with a fixed key order. Each request validates its ids, builds a path under /projects/<id>/truth
 * and goes through send(), which rewrites transport failures into endpoint-specific text. Non-2xx
 * answers become error text, and bodies are parsed by read_answer with the matching reader.
 */
#include "murn/truth.h"

#include "murn/record_reader.h"

namespace murn::truth {

// Decision ids follow the same rules as project ids; only the failure message differs.
Status validate_decision_id(std::string_view id) {
  if (!validate_project_id(id)) return fail("Invalid decision id");
  return {};
}

// ---- records ----

std::string_view kind_text(DesignValueKind kind) {
  return kind == DesignValueKind::colour ? "colour" : "typeface";
}

// Only the keys kind, role and value are accepted. kind is matched only if it was read as text, so
// a missing kind is not also reported as an unknown variant. Any other string records a fault, and
// role and value are still read before finish.
Result<DesignValue> read_design_value(const json& value) {
  RecordReader r(value, "design value");
  r.refuse_unknown({"kind", "role", "value"});
  DesignValue v;
  std::string kind = r.text("kind");
  if (r.ok()) {
    if (kind == "colour") v.kind = DesignValueKind::colour;
    else if (kind == "typeface") v.kind = DesignValueKind::typeface;
    else r.fault("unknown variant `" + kind + "`, expected `colour` or `typeface`");
  }
  v.role = r.text("role");
  v.value = r.text("value");
  return finish(r, std::move(v));
}

Result<SkippedNode> read_skipped_node(const json& value) {
  RecordReader r(value, "skipped node");
  r.refuse_unknown({"source", "reason"});
  SkippedNode n;
  n.source = r.text("source");
  n.reason = r.text("reason");
  return finish(r, std::move(n));
}

// No refuse_unknown here, so a search hit may carry extra fields that are ignored. superseded_by
// may be absent.
Result<TruthNode> read_truth_node(const json& value) {
  RecordReader r(value, "truth node");
  TruthNode n;
  n.id = r.text("id");
  n.node_type = r.text("node_type");
  n.title = r.text("title");
  n.score = r.number("score");
  n.snippet = r.text("snippet");
  n.status = r.text("status");
  n.superseded_by = r.optional_text("superseded_by");
  return finish(r, std::move(n));
}

// Each item of results is read with read_truth_node; total_results must be a whole unsigned
// number.
Result<TruthSearchResponse> read_search_response(const json& value) {
  RecordReader r(value, "search response");
  TruthSearchResponse s;
  s.results = r.list<TruthNode>("results", read_truth_node);
  s.query = r.text("query");
  s.total_results = r.whole_u64("total_results");
  return finish(r, std::move(s));
}

Result<DecisionConfirmation> read_confirmation(const json& value) {
  RecordReader r(value, "confirmation");
  r.refuse_unknown({"reply", "replied_at", "thread_id", "via", "shown_text"});
  DecisionConfirmation c;
  c.reply = r.text("reply");
  c.replied_at = r.text("replied_at");
  c.thread_id = r.text("thread_id");
  c.via = r.text("via");
  c.shown_text = r.text("shown_text");
  return finish(r, std::move(c));
}

// The decision's full key set is listed, and any other key fails the record. confirmation is
// optional and is read with read_confirmation when present.
Result<DecisionSummary> read_decision_summary(const json& value) {
  RecordReader r(value, "decision");
  r.refuse_unknown({"id", "title", "decision", "status", "created_at", "rationale", "consequences", "tags",
                    "design_values", "author", "supersedes", "schema_version", "confirmation"});
  DecisionSummary d;
  d.id = r.text("id");
  d.title = r.text("title");
  d.decision = r.text("decision");
  d.status = r.text("status");
  d.created_at = r.text("created_at");
  d.rationale = r.text("rationale");
  d.consequences = r.texts("consequences");
  d.tags = r.texts("tags");
  d.design_values = r.list<DesignValue>("design_values", read_design_value, true);
  d.author = r.text("author");
  d.supersedes = r.texts("supersedes");
  d.schema_version = r.text("schema_version");
  d.confirmation = r.optional_record<DecisionConfirmation>("confirmation", read_confirmation);
  return finish(r, std::move(d));
}

// Decisions that the daemon could not read arrive under "unreadable" as skipped nodes beside the
// readable ones.
Result<DecisionListResponse> read_list_response(const json& value) {
  RecordReader r(value, "decision list");
  r.refuse_unknown({"decisions", "total", "unreadable"});
  DecisionListResponse l;
  l.decisions = r.list<DecisionSummary>("decisions", read_decision_summary);
  l.total = r.whole_u64("total");
  l.unreadable = r.list<SkippedNode>("unreadable", read_skipped_node, true);
  return finish(r, std::move(l));
}

// Unlike the summary, a draft does not refuse unknown keys and reads its lists with
// texts_or_empty.
Result<DecisionDraft> read_draft(const json& value) {
  RecordReader r(value, "draft");
  DecisionDraft d;
  d.title = r.text("title");
  d.decision = r.text("decision");
  d.rationale = r.text("rationale");
  d.consequences = r.texts_or_empty("consequences");
  d.node_id = r.optional_text("node_id");
  d.author = r.text("author");
  d.status = r.text("status");
  d.tags = r.texts_or_empty("tags");
  d.related = r.texts_or_empty("related");
  d.supersedes = r.texts_or_empty("supersedes");
  d.superseded_by = r.optional_text("superseded_by");
  d.design_values = r.list<DesignValue>("design_values", read_design_value, true);
  d.confirmation = r.optional_record<DecisionConfirmation>("confirmation", read_confirmation);
  return finish(r, std::move(d));
}

Result<DecisionCreateResponse> read_create_response(const json& value) {
  RecordReader r(value, "create response");
  r.refuse_unknown({"id", "path", "indexed", "skipped", "index_error"});
  DecisionCreateResponse c;
  c.id = r.text("id");
  c.path = r.text("path");
  c.indexed = r.whole_i64("indexed");
  c.skipped = r.list<SkippedNode>("skipped", read_skipped_node, true);
  c.index_error = r.optional_text("index_error");
  return finish(r, std::move(c));
}

Result<DecisionPromoteResponse> read_promote_response(const json& value) {
  RecordReader r(value, "promote response");
  r.refuse_unknown({"id", "path", "previous_status", "status", "skipped", "indexed", "index_error"});
  DecisionPromoteResponse p;
  p.id = r.text("id");
  p.path = r.text("path");
  p.previous_status = r.text("previous_status");
  p.status = r.text("status");
  p.skipped = r.list<SkippedNode>("skipped", read_skipped_node, true);
  p.indexed = r.whole_i64("indexed");
  p.index_error = r.optional_text("index_error");
  return finish(r, std::move(p));
}

namespace {

// An absent value becomes JSON null.
ordered_json or_null(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(); }

// Each item goes through the to_json overload for T, so every element type needs one.
template <class T>
ordered_json array_of(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

ordered_json texts(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

ordered_json to_json(const DesignValue& value) {
  ordered_json o;
  o["kind"] = kind_text(value.kind);
  o["role"] = value.role;
  o["value"] = value.value;
  return o;
}

ordered_json to_json(const SkippedNode& node) {
  ordered_json o;
  o["source"] = node.source;
  o["reason"] = node.reason;
  return o;
}

ordered_json to_json(const TruthNode& node) {
  ordered_json o;
  o["id"] = node.id;
  o["node_type"] = node.node_type;
  o["title"] = node.title;
  o["score"] = node.score;
  o["snippet"] = node.snippet;
  o["status"] = node.status;
  o["superseded_by"] = or_null(node.superseded_by);
  return o;
}

ordered_json to_json(const TruthSearchResponse& response) {
  ordered_json o;
  o["results"] = array_of(response.results);
  o["query"] = response.query;
  o["total_results"] = response.total_results;
  return o;
}

ordered_json to_json(const DecisionConfirmation& confirmation) {
  ordered_json o;
  o["reply"] = confirmation.reply;
  o["replied_at"] = confirmation.replied_at;
  o["thread_id"] = confirmation.thread_id;
  o["via"] = confirmation.via;
  o["shown_text"] = confirmation.shown_text;
  return o;
}

// Every key is always written; an absent confirmation becomes null.
ordered_json to_json(const DecisionSummary& summary) {
  ordered_json o;
  o["id"] = summary.id;
  o["title"] = summary.title;
  o["decision"] = summary.decision;
  o["status"] = summary.status;
  o["created_at"] = summary.created_at;
  o["rationale"] = summary.rationale;
  o["consequences"] = texts(summary.consequences);
  o["tags"] = texts(summary.tags);
  o["design_values"] = array_of(summary.design_values);
  o["author"] = summary.author;
  o["supersedes"] = texts(summary.supersedes);
  o["schema_version"] = summary.schema_version;
  o["confirmation"] = summary.confirmation ? to_json(*summary.confirmation) : ordered_json();
  return o;
}

ordered_json to_json(const DecisionListResponse& response) {
  ordered_json o;
  o["decisions"] = array_of(response.decisions);
  o["total"] = response.total;
  o["unreadable"] = array_of(response.unreadable);
  return o;
}

// This is the create request body. Absent node_id, superseded_by and confirmation are left out
// instead of being written as null.
ordered_json to_json(const DecisionDraft& draft) {
  ordered_json o;
  o["title"] = draft.title;
  o["decision"] = draft.decision;
  o["rationale"] = draft.rationale;
  o["consequences"] = texts(draft.consequences);
  if (draft.node_id) o["node_id"] = *draft.node_id;
  o["author"] = draft.author;
  o["status"] = draft.status;
  o["tags"] = texts(draft.tags);
  o["related"] = texts(draft.related);
  o["supersedes"] = texts(draft.supersedes);
  if (draft.superseded_by) o["superseded_by"] = *draft.superseded_by;
  o["design_values"] = array_of(draft.design_values);
  if (draft.confirmation) o["confirmation"] = to_json(*draft.confirmation);
  return o;
}

ordered_json to_json(const PromoteBody& body) {
  ordered_json o;
  o["status"] = body.status;
  return o;
}

ordered_json to_json(const DecisionCreateResponse& response) {
  ordered_json o;
  o["id"] = response.id;
  o["path"] = response.path;
  o["indexed"] = response.indexed;
  o["skipped"] = array_of(response.skipped);
  o["index_error"] = or_null(response.index_error);
  return o;
}

ordered_json to_json(const DecisionPromoteResponse& response) {
  ordered_json o;
  o["id"] = response.id;
  o["path"] = response.path;
  o["previous_status"] = response.previous_status;
  o["status"] = response.status;
  o["skipped"] = array_of(response.skipped);
  o["indexed"] = response.indexed;
  o["index_error"] = or_null(response.index_error);
  return o;
}

// ---- the client ----

std::string truth_path(std::string_view project_id, std::string_view suffix) {
  return "/projects/" + std::string(project_id) + "/truth" + std::string(suffix);
}

// Tries the forms of "detail" in turn: an object with a string "message", then a plain string,
// then an array whose objects' "msg" strings are joined, so [{"msg":"a"},{"msg":"b"}] gives "a;
// b". Anything else, including an unparseable body, falls back to "Daemon returned HTTP <status>
// for <label>: <raw body>".
std::string daemon_error(const DaemonAnswer& answer, std::string_view label) {
  std::string status = status_text(answer.status);
  auto fallback = [&] { return "Daemon returned HTTP " + status + " for " + std::string(label) + ": " + answer.body; };
  auto body = parse_strict(answer.body);
  if (!body || !body->is_object() || !body->contains("detail")) return fallback();
  const json& detail = (*body)["detail"];
  if (detail.is_object()) {
    auto message = detail.find("message");
    if (message != detail.end() && message->is_string()) return message->get<std::string>();
    return fallback();
  }
  if (detail.is_string()) return detail.get<std::string>();
  if (detail.is_array()) {
    std::string joined;
    bool any = false;
    for (const auto& item : detail) {
      if (!item.is_object()) continue;
      auto msg = item.find("msg");
      if (msg == item.end() || !msg->is_string()) continue;
      if (any) joined += "; ";
      joined += msg->get<std::string>();
      any = true;
    }
    if (any) return joined;
  }
  return fallback();
}

namespace {

// Also used as the label for create_decision, which posts to the same path.
constexpr std::string_view list_label = "/truth/decisions";
// Written with the braces on purpose: the label names the endpoint, not one decision.
constexpr std::string_view promote_label = "/truth/decisions/{id}/status";

// Prefixes for one endpoint's failure messages.
struct EndpointTexts {
  std::string unreachable;  // followed by the HTTP client's description
  std::string unreadable;   // followed by the reader's or client's description
};

// One request through the client frame; its failures become the endpoint's texts. A client that
// cannot be made keeps the frame's own "Failed to build HTTP client: {}".
Result<DaemonAnswer> send(const DaemonTarget& target, const DaemonRequest& request, const EndpointTexts& texts) {
  // Failures are sorted by their prefix. "Failed to reach daemon at <address>: <reason>" keeps
  // only the reason after the endpoint's unreachable text. A parse failure keeps the text after
  // its prefix, under the unreadable text. Anything else is appended whole to the unreachable
  // text.
  auto answer = daemon_call(target, request);
  if (answer) return answer;
  const std::string& e = answer.error();
  constexpr std::string_view reach = "Failed to reach daemon at ";
  constexpr std::string_view body = "Failed to parse daemon response: ";
  if (e.starts_with("Failed to build HTTP client: ")) return fail(e);
  if (e.starts_with(body)) return fail(texts.unreadable + e.substr(body.size()));
  if (e.starts_with(reach)) {
    // The search starts after the prefix so the split falls at the first ": " after the address;
    // without one, the whole message is kept.
    auto colon = e.find(": ", reach.size());
    if (colon != std::string::npos) return fail(texts.unreachable + e.substr(colon + 2));
  }
  return fail(texts.unreachable + e);
}

// The JSON parse error and the record reader's error both get the same endpoint prefix.
template <class T, class Read>
Result<T> read_answer(const DaemonAnswer& answer, Read read, const std::string& unreadable) {
  auto body = parse_strict(answer.body);
  if (!body) return fail(unreadable + body.error());
  auto record = read(*body);
  if (!record) return fail(unreadable + record.error());
  return record;
}

// Only 200–299 count as success.
bool success(const DaemonAnswer& answer) { return answer.status >= 200 && answer.status <= 299; }

// The value is form-encoded; the name is used as given.
std::string query_pair(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + form_encode(value);
}

}  // namespace

// q is always sent; node_type and limit are added only when given, as in
// /projects/p1/truth/search?q=x&limit=5. A non-2xx answer gives only the status and path, not the
// daemon's detail.
Result<TruthSearchResponse> search_truth(const DaemonTarget& target, std::string_view project_id,
                                         std::string_view query, const std::optional<std::string>& node_type,
                                         std::optional<std::uint32_t> limit) {
  if (auto ok = validate_project_id(project_id); !ok) return fail(ok.error());
  std::string path = truth_path(project_id, "/search") + "?" + query_pair("q", query);
  if (node_type) path += "&" + query_pair("node_type", *node_type);
  if (limit) path += "&" + query_pair("limit", std::to_string(*limit));
  DaemonRequest request;
  request.path = std::move(path);
  request.timeout = truth_timeout;
  EndpointTexts texts{"Daemon search request failed: ", "Failed to parse daemon search response: "};
  auto answer = send(target, request, texts);
  if (!answer) return fail(answer.error());
  if (!success(*answer)) {
    return fail("Daemon returned HTTP " + status_text(answer->status) + " for /projects/" + std::string(project_id) +
                "/truth/search");
  }
  return read_answer<TruthSearchResponse>(*answer, read_search_response, texts.unreadable);
}

// Shared by both list entry points, which differ only in the timeout.
Result<DecisionListResponse> list_decisions_via(std::chrono::milliseconds timeout, const DaemonTarget& target,
                                                std::string_view project_id, const std::optional<std::string>& status) {
  if (auto ok = validate_project_id(project_id); !ok) return fail(ok.error());
  // The query is opened even without a pair, as the service has always been asked.
  std::string path = truth_path(project_id, "/decisions") + "?";
  if (status) path += query_pair("status", *status);
  DaemonRequest request;
  request.path = std::move(path);
  request.timeout = timeout;
  EndpointTexts texts{"Could not reach the daemon to list decisions: ",
                      "Failed to parse daemon response for " + std::string(list_label) + ": "};
  auto answer = send(target, request, texts);
  if (!answer) return fail(answer.error());
  // daemon_error takes its message from the body's detail when it has one.
  if (!success(*answer)) return fail(daemon_error(*answer, list_label));
  return read_answer<DecisionListResponse>(*answer, read_list_response, texts.unreadable);
}

Result<DecisionListResponse> list_decisions(const DaemonTarget& target, std::string_view project_id,
                                            const std::optional<std::string>& status) {
  return list_decisions_via(truth_timeout, target, project_id, status);
}

Result<DecisionListResponse> list_decisions_within(const DaemonTarget& target, std::string_view project_id,
                                                   const std::optional<std::string>& status,
                                                   std::chrono::milliseconds timeout) {
  return list_decisions_via(timeout, target, project_id, status);
}

// POSTs the draft as JSON. Errors are labelled with the decisions path because that is the
// endpoint used.
Result<DecisionCreateResponse> create_decision(const DaemonTarget& target, std::string_view project_id,
                                               const DecisionDraft& draft) {
  if (auto ok = validate_project_id(project_id); !ok) return fail(ok.error());
  DaemonRequest request;
  request.method = "POST";
  request.path = truth_path(project_id, "/decisions");
  request.body = to_json(draft).dump();
  request.timeout = truth_timeout;
  EndpointTexts texts{"Could not reach the daemon to save the decision: ",
                      "Failed to parse daemon response for " + std::string(list_label) + ": "};
  auto answer = send(target, request, texts);
  if (!answer) return fail(answer.error());
  if (!success(*answer)) return fail(daemon_error(*answer, list_label));
  return read_answer<DecisionCreateResponse>(*answer, read_create_response, texts.unreadable);
}

// Both ids are validated before either is put into the request path. The body is {"status":
// <status>}.
Result<DecisionPromoteResponse> promote_decision(const DaemonTarget& target, std::string_view project_id,
                                                 std::string_view decision_id, const std::string& status) {
  if (auto ok = validate_project_id(project_id); !ok) return fail(ok.error());
  if (auto ok = validate_decision_id(decision_id); !ok) return fail(ok.error());
  DaemonRequest request;
  request.method = "POST";
  request.path = truth_path(project_id, "/decisions/" + std::string(decision_id) + "/status");
  request.body = to_json(PromoteBody{status}).dump();
  request.timeout = truth_timeout;
  EndpointTexts texts{"Could not reach the daemon to update the decision: ",
                      "Failed to parse daemon response for " + std::string(promote_label) + ": "};
  auto answer = send(target, request, texts);
  if (!answer) return fail(answer.error());
  if (!success(*answer)) return fail(daemon_error(*answer, promote_label));
  return read_answer<DecisionPromoteResponse>(*answer, read_promote_response, texts.unreadable);
}

}  // namespace murn::truth

namespace murn {

Reply truth_search(const DaemonState& state, const std::string& project_id, const std::string& query,
                   const std::optional<std::string>& node_type, std::optional<std::uint32_t> limit) {
  // The daemon address comes from the daemon state; the found record goes back as JSON or the
  // error text is returned.
  auto found = truth::search_truth(daemon_target(state), project_id, query, node_type, limit);
  if (!found) return fail(found.error());
  return truth::to_json(*found);
}

Reply truth_list_decisions(const DaemonState& state, const std::string& project_id,
                           const std::optional<std::string>& status) {
  auto listed = truth::list_decisions(daemon_target(state), project_id, status);
  if (!listed) return fail(listed.error());
  return truth::to_json(*listed);
}

}  // namespace murn
