/*
 * Carries one chat question to the daemon and brings back its answer. chat_send fetches the
 * provider key, refuses text holding certain keys and builds the question. It then hands a send
 * callback to chat_with_project, which may read project files. send_chat_call serialises the
 * request, posts it to /chat/send and reads the JSON reply into a ChatResponse, and to_json writes
 * that record back out for the interface.
 */
#include "murn/chat_relay.h"

#include <exception>

#include "murn/daemon.h"
#include "murn/keychain.h"
#include "murn/keyring.h"
#include "murn/message_check.h"
#include "murn/record_reader.h"
#include "murn/wide_folders.h"

namespace murn {

// ---- the chat answer ----

namespace {

// Both counts must fit in an unsigned 32-bit integer.
Result<ChatUsage> read_usage(const json& value) {
  RecordReader r(value, "usage");
  ChatUsage u;
  u.input_tokens = r.whole_u32("input_tokens");
  u.output_tokens = r.whole_u32("output_tokens");
  return finish(r, u);
}

Result<ChatError> read_chat_error(const json& value) {
  RecordReader r(value, "error");
  ChatError e;
  e.type = r.text("type");
  e.message = r.text("message");
  e.provider_code = r.optional_u32("provider_code");
  return finish(r, std::move(e));
}

Result<DecisionProposal> read_proposal(const json& value) {
  RecordReader r(value, "proposal");
  DecisionProposal p;
  p.title = r.text("title");
  p.decision = r.text("decision");
  p.rationale = r.text("rationale");
  p.consequences = r.texts("consequences");
  p.tags = r.texts("tags");
  p.node_id = r.text("node_id");
  p.design_values = r.list<DesignValue>("design_values", read_design_value, true);
  return finish(r, std::move(p));
}

Result<ProposalRejection> read_rejection(const json& value) {
  RecordReader r(value, "proposal rejection");
  ProposalRejection p;
  p.message = r.text("message");
  return finish(r, std::move(p));
}

// An empty list becomes [], never null.
ordered_json texts_json(const std::vector<std::string>& texts) {
  ordered_json out = ordered_json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

template <class T>
ordered_json or_null(const std::optional<T>& value) {
  // An empty optional is written as JSON null.
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// Most fields are optional. plan_requested defaults to false and the three file lists to empty, so
// an answer without them still reads.
Result<ChatResponse> read_chat_response(const json& value) {
  RecordReader r(value, "chat answer");
  ChatResponse c;
  c.content = r.optional_text("content");
  c.model = r.optional_text("model");
  c.provider = r.text("provider");
  c.finish_reason = r.optional_text("finish_reason");
  c.usage = r.optional_record<ChatUsage>("usage", read_usage);
  c.error = r.optional_record<ChatError>("error", read_chat_error);
  c.proposal = r.optional_record<DecisionProposal>("proposal", read_proposal);
  c.proposal_rejected = r.optional_record<ProposalRejection>("proposal_rejected", read_rejection);
  c.plan_requested = r.flag_or("plan_requested", false);
  c.read_request = r.texts_or_empty("read_request");
  c.files_read = r.texts_or_empty("files_read");
  c.files_refused = r.list<project_read::RefusedFile>("files_refused", project_read::refused_file_from_json, true);
  return finish(r, std::move(c));
}

// Optional records are always written, as null when absent, but the file lists are written only
// when they hold something; the reader's empty defaults make both round-trip.
ordered_json to_json(const ChatResponse& c) {
  ordered_json o;
  o["content"] = or_null(c.content);
  o["model"] = or_null(c.model);
  o["provider"] = c.provider;
  o["finish_reason"] = or_null(c.finish_reason);
  if (c.usage) {
    o["usage"] = ordered_json{{"input_tokens", c.usage->input_tokens}, {"output_tokens", c.usage->output_tokens}};
  } else {
    o["usage"] = nullptr;
  }
  if (c.error) {
    ordered_json e;
    e["type"] = c.error->type;
    e["message"] = c.error->message;
    e["provider_code"] = or_null(c.error->provider_code);
    o["error"] = std::move(e);
  } else {
    o["error"] = nullptr;
  }
  if (c.proposal) {
    ordered_json p;
    p["title"] = c.proposal->title;
    p["decision"] = c.proposal->decision;
    p["rationale"] = c.proposal->rationale;
    p["consequences"] = texts_json(c.proposal->consequences);
    p["tags"] = texts_json(c.proposal->tags);
    p["node_id"] = c.proposal->node_id;
    ordered_json values = ordered_json::array();
    for (const auto& v : c.proposal->design_values) values.push_back(to_json(v));
    p["design_values"] = std::move(values);
    o["proposal"] = std::move(p);
  } else {
    o["proposal"] = nullptr;
  }
  o["proposal_rejected"] =
      c.proposal_rejected ? ordered_json{{"message", c.proposal_rejected->message}} : ordered_json(nullptr);
  o["plan_requested"] = c.plan_requested;
  if (!c.read_request.empty()) o["read_request"] = texts_json(c.read_request);
  if (!c.files_read.empty()) o["files_read"] = texts_json(c.files_read);
  if (!c.files_refused.empty()) {
    ordered_json refused = ordered_json::array();
    for (const auto& f : c.files_refused) refused.push_back(project_read::to_json(f));
    o["files_refused"] = std::move(refused);
  }
  return o;
}

// ---- one request ----

ordered_json chat_request_body(const ChatCall& call) {
  // The provider key travels in the body, and streaming is always off. project_files appears
  // whenever it is set, even if empty, while project_reads appears only when non-empty and
  // reads_closed only when true.
  const auto& q = call.question;
  ordered_json o;
  o["provider"] = q.provider;
  o["model"] = q.model;
  o["message"] = q.message;
  o["api_key"] = q.api_key;
  o["stream"] = false;
  ordered_json history = ordered_json::array();
  for (const auto& m : q.history) history.push_back(to_json(m));
  o["history"] = std::move(history);
  o["project_id"] = or_null(q.project_id);
  o["thread_id"] = or_null(q.thread_id);
  if (call.project_files) o["project_files"] = texts_json(*call.project_files);
  if (!call.project_reads.empty()) {
    ordered_json reads = ordered_json::array();
    for (const auto& r : call.project_reads) reads.push_back(project_read::to_json(r));
    o["project_reads"] = std::move(reads);
  }
  if (call.reads_closed) o["reads_closed"] = true;
  return o;
}

Result<ChatResponse> send_chat_call(const DaemonState& state, const ChatCall& call, std::chrono::milliseconds limit) {
  DaemonRequest request;
  request.method = "POST";
  request.path = "/chat/send";
  request.timeout = limit;
  // Chat waiting lets a transport failure come back as the chat's own sentence.
  request.wait = WaitKind::Chat;
  try {
    // dump throws on text that is not valid UTF-8, and that is reported as a serialisation failure
    // instead of escaping.
    request.body = chat_request_body(call).dump();
  } catch (const std::exception& ex) {
    return fail(std::string("Failed to serialize chat request: ") + ex.what());
  }
  auto answer = daemon_call(state, request);
  if (!answer) return fail(answer.error());
  // daemon_json refuses any non-2xx status before parsing.
  auto doc = daemon_json(*answer);
  if (!doc) return fail(doc.error());
  auto read = read_chat_response(*doc);
  if (!read) return fail("Failed to parse daemon response: " + read.error());
  return read;
}

// ---- the command ----

Reply chat_send(const DaemonState& state, const std::string& provider, const std::string& model,
                const std::string& message, const std::vector<HistoryMessage>& history,
                const std::optional<std::string>& project_id, const std::optional<std::string>& thread_id) {
  // Without a secret store, the lookup fails as "no keyring" and still goes through the
  // missing-key sentence.
  auto key = state.secrets ? keychain::get(*state.secrets, provider) : Result<std::string>(fail("no keyring"));
  if (!key) return fail(keychain::missing_key_message(provider, key.error()));

  // The same checker is used for the message, the history and the project reads inside
  // chat_with_project.
  auto check = message_check::key_checker(state.held_keys);
  if (auto refusal = refuse_held_keys(check, message, "Your message", history)) return fail(*refusal);

  project_read::ChatQuestion question;
  question.token = state.token;
  question.provider = provider;
  question.model = model;
  question.message = message;
  question.api_key = std::move(*key);
  question.history = history;
  question.project_id = project_id;
  question.thread_id = thread_id;

  std::optional<std::filesystem::path> folder;
  // The folder stays empty when there is no project id or the project's folder is unusable, and is
  // passed on as such.
  if (project_id) folder = usable_project_folder(state, *project_id);
  auto home = home_folder();

  // Each daemon answer is turned back into JSON, the form chat_with_project works with.
  auto send = [&state](const ChatCall& call) -> Result<ordered_json> {
    auto answer = send_chat_call(state, call);
    if (!answer) return fail(answer.error());
    return to_json(*answer);
  };
  auto final_answer = project_read::chat_with_project(question, folder, home, check, send);
  if (!final_answer) return fail(final_answer.error());
  // Read back into the record, so the interface gets the record's own keys and rules.
  auto read = read_chat_response(json(*final_answer));
  if (!read) return fail("Failed to parse daemon response: " + read.error());
  // The reply given to the interface never carries a read request.
  read->read_request.clear();
  return to_json(*read);
}

}  // namespace murn
