/*
 * Turns a plan request into a call to the background service and reads its answer into typed plan
 * records. architect_plan looks up the provider's key, refuses text holding held keys, may attach
 * a project excerpt, and sends the body from plan_request_body to /architect/plan through
 * plan_architecture. read_architect_response reads the answer; its blueprint goes through
 * read_blueprint and the step, edge-case, critique and decision readers. The to_json functions
 * write the same records back with keys in the order they are read, and blueprint_path gives the
 * file a plan with a given id is kept in.
 */
#include "murn/architect.h"

#include <chrono>

#include "murn/daemon.h"
#include "murn/keychain.h"
#include "murn/keyring.h"
#include "murn/project_read.h"
#include "murn/wide_folders.h"
#include "murn/record_reader.h"

namespace murn {

namespace {

// Copies each text as a JSON string in order; an empty list gives [] rather than null, so each
// list key written through it is an array.
ordered_json texts_json(const std::vector<std::string>& texts) {
  ordered_json out = ordered_json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// Reads through RecordReader and hands the reader and the step to finish to build the Result; the
// two flags and added_because carry a fallback (false, empty text), the other fields are read
// without one.
Result<BlueprintStep> read_step(const json& value) {
  RecordReader r(value, "step");
  BlueprintStep s;
  s.order = r.whole_i32("order");
  s.title = r.text("title");
  s.description = r.text("description");
  s.files_to_create = r.texts("files_to_create");
  s.files_to_modify = r.texts("files_to_modify");
  s.tests_required = r.texts("tests_required");
  s.added_by_murn = r.flag_or("added_by_murn", false);
  s.added_because = r.text_or("added_because", "");
  s.needed_for_the_request = r.flag_or("needed_for_the_request", false);
  return finish(r, std::move(s));
}

Result<EdgeCaseItem> read_edge_case(const json& value) {
  RecordReader r(value, "edge case");
  EdgeCaseItem e;
  e.state = r.text("state");
  e.scenario = r.text("scenario");
  e.handling = r.text("handling");
  return finish(r, std::move(e));
}

Result<SelfCritique> read_self_critique(const json& value) {
  RecordReader r(value, "self critique");
  SelfCritique c;
  c.weaknesses = r.texts("weaknesses");
  c.missing = r.texts("missing");
  c.assumptions = r.texts("assumptions");
  c.improvements = r.texts("improvements");
  return finish(r, std::move(c));
}

// Unlike the step, edge-case and critique readers, this one names its allowed keys, so a decision
// carrying any other key goes to refuse_unknown; each design value is read by read_design_value.
Result<PlanDecision> read_plan_decision(const json& value) {
  RecordReader r(value, "decision");
  r.refuse_unknown({"title", "decision", "rationale", "consequences", "tags", "design_values"});
  PlanDecision d;
  d.title = r.text("title");
  d.decision = r.text("decision");
  d.rationale = r.text("rationale");
  d.consequences = r.texts("consequences");
  d.tags = r.texts("tags");
  d.design_values = r.list<DesignValue>("design_values", read_design_value);
  return finish(r, std::move(d));
}

// Keys go out in the same order read_step reads them, so a step read and written back keeps its
// layout.
ordered_json to_json(const BlueprintStep& s) {
  ordered_json o;
  o["order"] = s.order;
  o["title"] = s.title;
  o["description"] = s.description;
  o["files_to_create"] = texts_json(s.files_to_create);
  o["files_to_modify"] = texts_json(s.files_to_modify);
  o["tests_required"] = texts_json(s.tests_required);
  o["added_by_murn"] = s.added_by_murn;
  o["added_because"] = s.added_because;
  o["needed_for_the_request"] = s.needed_for_the_request;
  return o;
}

ordered_json to_json(const PlanDecision& d) {
  ordered_json o;
  o["title"] = d.title;
  o["decision"] = d.decision;
  o["rationale"] = d.rationale;
  o["consequences"] = texts_json(d.consequences);
  o["tags"] = texts_json(d.tags);
  ordered_json values = ordered_json::array();
  for (const auto& v : d.design_values) values.push_back(to_json(v));
  o["design_values"] = std::move(values);
  return o;
}

}  // namespace

// truth_context is taken as any JSON value; decision is optional, and summary, done_line,
// only_what_was_asked and founder_deletes have fallbacks while the rest are read without one.
Result<BlueprintDocument> read_blueprint(const json& value) {
  RecordReader r(value, "plan");
  BlueprintDocument p;
  p.schema_version = r.text("schema_version");
  p.id = r.text("id");
  p.title = r.text("title");
  p.created_at = r.text("created_at");
  p.request = r.text("request");
  p.summary = r.text_or("summary", "");
  p.done_line = r.text_or("done_line", "");
  p.overview = r.text("overview");
  p.truth_context = r.any("truth_context");
  p.steps = r.list<BlueprintStep>("steps", read_step);
  p.edge_case_sweep = r.list<EdgeCaseItem>("edge_case_sweep", read_edge_case);
  p.self_critique = r.record<SelfCritique>("self_critique", read_self_critique);
  p.risks = r.texts("risks");
  p.estimated_complexity = r.text("estimated_complexity");
  p.decision = r.optional_record<PlanDecision>("decision", read_plan_decision);
  p.status = r.text("status");
  p.only_what_was_asked = r.flag_or("only_what_was_asked", false);
  p.founder_deletes = r.texts_or_empty("founder_deletes");
  return finish(r, std::move(p));
}

ordered_json to_json(const BlueprintDocument& p) {
  ordered_json o;
  o["schema_version"] = p.schema_version;
  o["id"] = p.id;
  o["title"] = p.title;
  o["created_at"] = p.created_at;
  o["request"] = p.request;
  o["summary"] = p.summary;
  o["done_line"] = p.done_line;
  o["overview"] = p.overview;
  // truth_context goes out through sorted_copy rather than as it was read.
  o["truth_context"] = sorted_copy(p.truth_context);
  ordered_json steps = ordered_json::array();
  for (const auto& s : p.steps) steps.push_back(to_json(s));
  o["steps"] = std::move(steps);
  ordered_json cases = ordered_json::array();
  for (const auto& e : p.edge_case_sweep) {
    ordered_json c;
    c["state"] = e.state;
    c["scenario"] = e.scenario;
    c["handling"] = e.handling;
    cases.push_back(std::move(c));
  }
  o["edge_case_sweep"] = std::move(cases);
  ordered_json critique;
  critique["weaknesses"] = texts_json(p.self_critique.weaknesses);
  critique["missing"] = texts_json(p.self_critique.missing);
  critique["assumptions"] = texts_json(p.self_critique.assumptions);
  critique["improvements"] = texts_json(p.self_critique.improvements);
  o["self_critique"] = std::move(critique);
  o["risks"] = texts_json(p.risks);
  o["estimated_complexity"] = p.estimated_complexity;
  // An absent decision is written as an explicit null rather than left out, so the set of keys
  // stays the same for every plan.
  o["decision"] = p.decision ? to_json(*p.decision) : ordered_json(nullptr);
  o["status"] = p.status;
  o["only_what_was_asked"] = p.only_what_was_asked;
  o["founder_deletes"] = texts_json(p.founder_deletes);
  return o;
}

// Example: project /p and id "a1" give /p/.murn/truth/blueprints/a1.json; the id is used as given.
std::filesystem::path blueprint_path(const std::filesystem::path& project, std::string_view id) {
  return project / ".murn" / "truth" / "blueprints" / (std::string(id) + ".json");
}

Result<ArchitectResponse> read_architect_response(const json& value) {
  RecordReader r(value, "plan answer");
  ArchitectResponse a;
  a.blueprint = r.optional_record<BlueprintDocument>("blueprint", read_blueprint);
  a.error = r.optional_text("error");
  return finish(r, std::move(a));
}

ordered_json to_json(const ArchitectResponse& a) {
  ordered_json o;
  o["blueprint"] = a.blueprint ? to_json(*a.blueprint) : ordered_json(nullptr);
  o["error"] = a.error ? ordered_json(*a.error) : ordered_json(nullptr);
  return o;
}

// Absent project_files and thread_id are sent as null rather than left out, and each history
// message becomes an object of content and role.
json plan_request_body(const PlanRequest& q) {
  // json keeps object keys in byte order, which is the order this body is written in.
  json history = json::array();
  for (const auto& m : q.history) history.push_back(json{{"content", m.content}, {"role", m.role}});
  json body = json::object();
  body["api_key"] = q.api_key;
  body["code_hits"] = q.excerpt.code_hits;
  body["history"] = std::move(history);
  body["model"] = q.model;
  body["project_files"] = q.excerpt.project_files ? json(*q.excerpt.project_files) : json(nullptr);
  body["project_id"] = q.project_id;
  body["provider"] = q.provider;
  body["request"] = q.request;
  body["thread_id"] = q.thread_id ? json(*q.thread_id) : json(nullptr);
  return body;
}

// Three stages fail separately: the post itself (WaitKind::Plan chooses which wait its failure
// sentence speaks of), reading the answer as JSON, and reading it as an ArchitectResponse; only
// the last gets the "Failed to parse daemon response: " prefix.
Result<ArchitectResponse> plan_architecture(const DaemonState& state, const PlanRequest& request,
                                            std::chrono::milliseconds limit) {
  auto answer = daemon_post_json(state, "/architect/plan", plan_request_body(request), "architect",
                                 limit, WaitKind::Plan);
  if (!answer) return fail(answer.error());
  auto doc = daemon_json(*answer);
  if (!doc) return fail(doc.error());
  auto read = read_architect_response(*doc);
  if (!read) return fail("Failed to parse daemon response: " + read.error());
  return read;
}

// Moves the project files and code hits of the planner context into a PlanExcerpt.
PlanExcerpt project_excerpt(const std::filesystem::path& folder, std::string_view request,
                            const std::optional<std::filesystem::path>& home, const message_check::KeyChecker& check) {
  auto context = project_read::planner_context(folder, request, home, check);
  return PlanExcerpt{std::move(context.project_files), std::move(context.code_hits)};
}

Reply architect_plan(const DaemonState& state, const std::string& provider, const std::string& model,
                     const std::string& request, const std::string& project_id,
                     const std::vector<HistoryMessage>& history, const std::optional<std::string>& thread_id,
                     const ExcerptMaker& excerpt) {
  // With no keyring the lookup counts as a failed key read, so the founder gets the missing-key
  // message built from the text "no keyring".
  auto key = state.secrets ? keychain::get(*state.secrets, provider) : Result<std::string>(fail("no keyring"));
  if (!key) return fail(keychain::missing_key_message(provider, key.error()));
  auto check = message_check::key_checker(state.held_keys);
  // Runs before anything is sent: when the request or the history holds a held key, the refusal
  // sentence is the reply and no call is made.
  if (auto refusal = refuse_held_keys(check, request, "Your plan request", history)) return fail(*refusal);

  PlanRequest q;
  q.provider = provider;
  q.model = model;
  q.request = request;
  q.api_key = std::move(*key);
  q.project_id = project_id;
  q.history = history;
  q.thread_id = thread_id;
  // The excerpt is made only when usable_project_folder finds a folder for the project, otherwise
  // q.excerpt keeps its default; the excerpt maker receives the same checker used on the request.
  if (auto folder = usable_project_folder(state, project_id)) q.excerpt = excerpt(*folder, request, home_folder(), check);
  auto answer = plan_architecture(state, q);
  if (!answer) return fail(answer.error());
  // The parsed answer is written back as JSON for the reply, blueprint and error null when absent.
  return to_json(*answer);
}

}  // namespace murn
