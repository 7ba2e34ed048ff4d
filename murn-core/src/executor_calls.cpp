// The build's two service calls and the strict reading of their answers.
#include <chrono>
#include <limits>

#include "murn/daemon.h"
#include "murn/diag.h"
#include "murn/executor.h"
#include "murn/logging.h"
#include "murn/sentences.h"

namespace murn::executor {
namespace {

using namespace std::chrono_literals;

// Reads the value with `at`, which throws when the key is absent, so callers run `require` first.
// A value of any other JSON type, null included, fails with a message naming the key and the type
// that was found.
Result<std::string> text_field(const json& object, const char* key) {
  const auto& v = object.at(key);
  if (!v.is_string()) return fail(std::string("invalid type: ") + json_type_name(v) + " for `" + key + "`, expected a string");
  return v.get<std::string>();
}

// Takes only JSON integers that fit in a signed 32-bit value. A float such as 2.0 fails as a wrong
// type. The unsigned branch needs only the upper bound. For example, 3000000000 fails as out of
// range and -5 comes back as -5.
Result<std::int32_t> int_field(const json& object, const char* key) {
  const auto& v = object.at(key);
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(u);
    } else {
      auto i = v.get<std::int64_t>();
      if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(i);
    }
    return fail(std::string("invalid value: integer out of range for `") + key + "`, expected i32");
  }
  return fail(std::string("invalid type: ") + json_type_name(v) + " for `" + key + "`, expected i32");
}

// Checks that the value is an object, then checks the keys in the order given, and reports only
// the first one missing. A key whose value is null counts as present here; the per-field readers
// reject it afterwards.
Status require(const json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return fail("invalid type: " + json_type_name(object) + ", expected an object");
  for (const char* k : keys)
    if (!object.contains(k)) return fail(std::string("missing field `") + k + "`");
  return {};
}

// All three fields must be present and must be strings. The checks run path, content, action, and
// the first error stops the entry.
Result<ExecutorFile> read_file_entry(const json& v) {
  if (auto ok = require(v, {"path", "content", "action"}); !ok) return fail(ok.error());
  auto path = text_field(v, "path");
  if (!path) return fail(path.error());
  auto content = text_field(v, "content");
  if (!content) return fail(content.error());
  auto action = text_field(v, "action");
  if (!action) return fail(action.error());
  return ExecutorFile{std::move(*path), std::move(*content), std::move(*action)};
}

// Same rules as a file entry, for the two-field notes used by both `file_errors` and
// `corrections`.
Result<ExecutorFileError> read_note(const json& v) {
  if (auto ok = require(v, {"path", "reason"}); !ok) return fail(ok.error());
  auto path = text_field(v, "path");
  if (!path) return fail(path.error());
  auto reason = text_field(v, "reason");
  if (!reason) return fail(reason.error());
  return ExecutorFileError{std::move(*path), std::move(*reason)};
}

// An absent key and a null value both give an empty optional. An empty array gives an optional
// holding an empty vector, so callers can tell "not sent" from "sent empty". One bad item fails
// the whole list with that item's error.
template <class T, class Read>
Result<std::optional<std::vector<T>>> optional_list(const json& object, const char* key, Read read) {
  if (!object.contains(key) || object.at(key).is_null()) return std::optional<std::vector<T>>();
  const auto& v = object.at(key);
  if (!v.is_array()) return fail(std::string("invalid type: ") + json_type_name(v) + " for `" + key + "`, expected a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto one = read(item);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace

// `ordered_json` keeps insertion order, so the output always reads path, then reason.
ordered_json to_json(const ExecutorFileError& note) {
  ordered_json out = ordered_json::object();
  out["path"] = note.path;
  out["reason"] = note.reason;
  return out;
}

// Keys come out in the order status, passed, failed, output, whatever order the service sent them
// in.
ordered_json to_json(const ExecutorTestResponse& r) {
  ordered_json out = ordered_json::object();
  out["status"] = r.status;
  out["passed"] = r.passed;
  out["failed"] = r.failed;
  out["output"] = r.output;
  return out;
}

// Every field of the generate answer is optional, but a field that is present must have the right
// shape. The checks run files, error, file_errors, corrections, so when several are malformed the
// error reported is the first in that order.
Result<ExecutorGenerateResponse> read_generate_response(std::string_view body) {
  auto doc = parse_strict(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("invalid type: " + json_type_name(*doc) + ", expected an object");
  ExecutorGenerateResponse out;
  auto files = optional_list<ExecutorFile>(*doc, "files", read_file_entry);
  if (!files) return fail(files.error());
  out.files = std::move(*files);
  // A null `error` leaves `out.error` unset, just as an absent one does. Only a non-null value has
  // to be a string.
  if (doc->contains("error") && !(*doc)["error"].is_null()) {
    auto error = text_field(*doc, "error");
    if (!error) return fail(error.error());
    out.error = std::move(*error);
  }
  auto notes = optional_list<ExecutorFileError>(*doc, "file_errors", read_note);
  if (!notes) return fail(notes.error());
  out.file_errors = std::move(*notes);
  auto corrections = optional_list<ExecutorFileError>(*doc, "corrections", read_note);
  if (!corrections) return fail(corrections.error());
  out.corrections = std::move(*corrections);
  return out;
}

// Unlike the generate answer, all four fields are required, and the two counts must fit a signed
// 32-bit integer.
Result<ExecutorTestResponse> read_test_response(std::string_view body) {
  auto doc = parse_strict(body);
  if (!doc) return fail(doc.error());
  if (auto ok = require(*doc, {"status", "passed", "failed", "output"}); !ok) return fail(ok.error());
  ExecutorTestResponse out;
  auto status = text_field(*doc, "status");
  if (!status) return fail(status.error());
  auto passed = int_field(*doc, "passed");
  if (!passed) return fail(passed.error());
  auto failed = int_field(*doc, "failed");
  if (!failed) return fail(failed.error());
  auto output = text_field(*doc, "output");
  if (!output) return fail(output.error());
  return ExecutorTestResponse{std::move(*status), *passed, *failed, std::move(*output)};
}

Service service_for(std::string token) { return Service{daemon_port(), std::move(token)}; }

// Unset optional fields are left out rather than sent as null. `current_files` becomes a JSON
// object keyed by path, so if a path repeats, the later text overwrites the earlier one.
json generate_body(const GenerateRequest& r) {
  json body = json::object();  // a sorted map: the keys go out in alphabetical order
  body["api_key"] = r.api_key;
  body["blueprint_id"] = r.blueprint_id;
  json files = json::object();
  for (const auto& [path, text] : r.current_files) files[path] = text;
  body["current_files"] = std::move(files);
  body["model"] = r.model;
  body["project_id"] = r.project_id;
  body["provider"] = r.provider;
  if (r.retry_context) body["retry_context"] = *r.retry_context;
  if (r.thread_id) body["thread_id"] = *r.thread_id;
  return body;
}

namespace {

// Shared by both calls. It serializes the body, sends it, and returns the raw answer body only
// when both the transport and the daemon's status check succeed. The caller does the parsing.
Result<std::string> post(const Service& service, std::string path, const json& body, std::string_view what,
                         std::chrono::milliseconds timeout, std::optional<WaitKind> wait) {
  DaemonRequest request;
  request.method = "POST";
  request.path = std::move(path);
  request.timeout = timeout;
  request.wait = wait;
  try {
    // Serialization can throw. The exception is turned into an ordinary failure that names the
    // call through `what`.
    request.body = body.dump();
  } catch (const std::exception& e) {
    return fail("Failed to serialize " + std::string(what) + " request: " + e.what());
  }
  auto answer = daemon_call(DaemonTarget{service.port, service.token}, request);
  if (!answer) return fail(answer.error());
  if (auto ok = check_daemon_status(*answer); !ok) return fail(ok.error());
  return std::move(answer->body);
}

}  // namespace

Result<ExecutorGenerateResponse> generate_code(const Service& service, const GenerateRequest& request) {
  // The generate call may wait up to 2460 s and passes `WaitKind::Build`. The test call below
  // allows 90 s and passes no wait kind.
  auto body = post(service, "/executor/generate", generate_body(request), "executor", 2460s, WaitKind::Build);
  if (!body) return fail(body.error());
  auto read = read_generate_response(*body);
  // Only parse errors get this prefix. Transport and status errors from `post` pass through
  // unchanged.
  if (!read) return fail("Failed to parse daemon response: " + read.error());
  return read;
}

Result<ExecutorTestResponse> run_tests(const Service& service, const std::string& project_id,
                                       const std::string& test_command) {
  json body = json::object();
  body["project_id"] = project_id;
  body["test_command"] = test_command;
  auto text = post(service, "/executor/test", body, "test", 90s, std::nullopt);
  if (!text) return fail(text.error());
  auto read = read_test_response(*text);
  if (!read) return fail("Failed to parse daemon response: " + read.error());
  return read;
}

// An empty result means there is nothing to report: the status is "passed" or "not_run". "failed"
// maps to the tests-failed sentence. Any other status, including an empty string, counts as tests
// that never reached a verdict. Both reporting cases log a diagnostic.
std::optional<std::string> classify_test_status(const ExecutorTestResponse& r) {
  if (r.status == "passed" || r.status == "not_run") return std::nullopt;
  if (r.status == "failed") {
    diag(tag::executor, "Tests failed after the write (" + std::to_string(r.failed) + " failed); nothing committed");
    return std::string(sentences::build::tests_failed);
  }
  diag(tag::executor, "Tests did not reach a verdict (status " + quoted(r.status) + ", " +
                          std::to_string(r.output.size()) + " characters of output); nothing committed");
  return std::string(sentences::build::tests_unfinished);
}

receipts::TestResults to_test_results(const ExecutorTestResponse& r) {
  // The receipt keeps unsigned counts; a negative count from the service is kept as zero.
  return receipts::TestResults{r.status, static_cast<std::uint32_t>(r.passed < 0 ? 0 : r.passed),
                               static_cast<std::uint32_t>(r.failed < 0 ? 0 : r.failed), r.output};
}

}  // namespace murn::executor
