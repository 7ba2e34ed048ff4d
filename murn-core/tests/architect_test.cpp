/*
 * Tests the architect planning path. read_blueprint turns a plan JSON into a typed blueprint and
 * refuses the whole plan on any missing, null, mistyped or out-of-range key. to_json writes a
 * blueprint back in its own fixed key order, fills in defaults and drops unknown keys.
 * plan_architecture posts to the daemon's /architect/plan through an HttpStub, and the tests check
 * the sorted body, the strict reading of the answer, HTTP failures and the wait sentences.
 * architect_plan is then driven end to end. It needs a stored provider key before any request,
 * asks GET /projects for the folder, hands that folder to an injected excerpt reader and refuses a
 * request or user turn that holds a stored key.
 */
#include "murn/architect.h"

#include <gtest/gtest.h>

#include "murn/keychain.h"
#include "murn/keyring.h"
#include "murn/message_check.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace murn {
namespace {

using testing::HttpStub;
using namespace std::chrono_literals;

// Sets every blueprint key, the optional ones included, so a read-back can be compared with one
// full serialization. truth_context has keys out of order at both levels so the output shows how
// free-form objects are written.
json full_plan() {
  return json::parse(R"({
    "schema_version": "1", "id": "bp_1", "title": "Contact form", "created_at": "2026-01-01T00:00:00Z",
    "request": "add a form", "summary": "S", "done_line": "the form works", "overview": "O",
    "truth_context": {"z": [1, {"b": 1, "a": 2}], "a": null},
    "steps": [{"order": 1, "title": "T", "description": "D", "files_to_create": ["a.html"],
               "files_to_modify": [], "tests_required": ["t"], "added_by_murn": true, "added_because": "why",
               "needed_for_the_request": true}],
    "edge_case_sweep": [{"state": "s", "scenario": "c", "handling": "h"}],
    "self_critique": {"weaknesses": [], "missing": ["m"], "assumptions": [], "improvements": []},
    "risks": ["r"], "estimated_complexity": "low",
    "decision": {"title": "t", "decision": "d", "rationale": "r", "consequences": [], "tags": ["x"],
                 "design_values": [{"kind": "colour", "role": "accent", "value": "#fff"}]},
    "status": "draft", "only_what_was_asked": true, "founder_deletes": ["old.js"]
  })");
}

// Removes exactly the keys the reader treats as optional and empties steps, so each default can be
// seen on its own.
json minimal_plan() {
  json p = full_plan();
  for (const char* k : {"summary", "done_line", "decision", "only_what_was_asked", "founder_deletes"}) p.erase(k);
  p["steps"] = json::array();
  return p;
}

// Top-level and step keys come out in the blueprint's field order, not alphabetically. The
// free-form truth_context comes out with sorted keys ("a" before "z", and inside the array "a"
// before "b"), because the json type stores object keys sorted.
TEST(BlueprintDocument, WritesEveryKeyInItsOwnOrder) {
  auto plan = read_blueprint(full_plan());
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(to_json(*plan).dump(),
            R"({"schema_version":"1","id":"bp_1","title":"Contact form","created_at":"2026-01-01T00:00:00Z",)"
            R"("request":"add a form","summary":"S","done_line":"the form works","overview":"O",)"
            R"("truth_context":{"a":null,"z":[1,{"a":2,"b":1}]},)"
            R"("steps":[{"order":1,"title":"T","description":"D","files_to_create":["a.html"],"files_to_modify":[],)"
            R"("tests_required":["t"],"added_by_murn":true,"added_because":"why","needed_for_the_request":true}],)"
            R"("edge_case_sweep":[{"state":"s","scenario":"c","handling":"h"}],)"
            R"("self_critique":{"weaknesses":[],"missing":["m"],"assumptions":[],"improvements":[]},)"
            R"("risks":["r"],"estimated_complexity":"low","decision":{"title":"t","decision":"d","rationale":"r",)"
            R"("consequences":[],"tags":["x"],"design_values":[{"kind":"colour","role":"accent","value":"#fff"}]},)"
            R"("status":"draft","only_what_was_asked":true,"founder_deletes":["old.js"]})");
}

// An absent optional key becomes empty text, a null decision, a false flag or an empty array. An
// optional key that is present but null is refused instead, as the broken_plans rows show.
TEST(BlueprintDocument, AbsentDefaultsAreFilledIn) {
  auto plan = read_blueprint(minimal_plan());
  ASSERT_TRUE(plan.ok()) << plan.error();
  auto out = to_json(*plan);
  EXPECT_EQ(out["summary"], "");
  EXPECT_EQ(out["done_line"], "");
  EXPECT_TRUE(out["decision"].is_null());
  EXPECT_EQ(out["only_what_was_asked"], false);
  EXPECT_EQ(out["founder_deletes"], ordered_json::array());
  EXPECT_EQ(out["steps"], ordered_json::array());
}

// truth_context may be any JSON value and is carried unchanged, which the exact dump comparison
// checks. Unknown keys at the top level and in self_critique are dropped silently. An unknown key
// inside decision is refused, as a broken_plans row shows.
TEST(BlueprintDocument, CarriesAnyTruthContextAndDropsUnknownKeys) {
  for (const char* value : {"null", "3", "\"t\"", "[1,\"x\"]"}) {
    json p = minimal_plan();
    p["truth_context"] = json::parse(value);
    p["extra"] = 1;
    p["self_critique"]["extra"] = 1;
    auto plan = read_blueprint(p);
    ASSERT_TRUE(plan.ok()) << value << ": " << plan.error();
    auto out = to_json(*plan);
    EXPECT_EQ(out["truth_context"].dump(), value);
    EXPECT_FALSE(out.contains("extra"));
    EXPECT_FALSE(out["self_critique"].contains("extra"));
  }
  // A null decision is accepted as absent. A step's unknown key is dropped, and a negative order
  // passes because only fractions and values too large for the field are refused.
  json p = full_plan();
  p["decision"] = nullptr;
  p["steps"][0]["order"] = -1;
  p["steps"][0]["junk"] = "x";
  auto plan = read_blueprint(p);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_FALSE(plan->decision.has_value());
  EXPECT_EQ(to_json(*plan)["steps"][0].dump().find("junk"), std::string::npos);
  EXPECT_EQ(plan->steps[0].order, -1);
}

// Each row breaks one reading rule; the whole plan is refused and the fault names the key.
struct Broken {
  const char* name;
  // Changes a fresh copy of full_plan so that each row breaks exactly one rule.
  void (*change)(json&);
  const char* names;  // a word the fault must hold
};

// Rows cover missing required keys and nulls where a value is needed, even for optional keys. They
// also cover wrong JSON types, an order that is fractional or too large for a 32-bit int
// (3000000000), and an unknown key inside decision.
const Broken broken_plans[] = {
    {"missing status", [](json& p) { p.erase("status"); }, "status"},
    {"missing id", [](json& p) { p.erase("id"); }, "id"},
    {"missing truth_context", [](json& p) { p.erase("truth_context"); }, "truth_context"},
    {"missing step title", [](json& p) { p["steps"][0].erase("title"); }, "title"},
    {"missing edge case handling", [](json& p) { p["edge_case_sweep"][0].erase("handling"); }, "handling"},
    {"missing critique list", [](json& p) { p["self_critique"].erase("assumptions"); }, "assumptions"},
    {"decision without design_values", [](json& p) { p["decision"].erase("design_values"); }, "design_values"},
    {"design value without role", [](json& p) { p["decision"]["design_values"][0].erase("role"); }, "role"},
    {"null summary", [](json& p) { p["summary"] = nullptr; }, "summary"},
    {"null founder_deletes", [](json& p) { p["founder_deletes"] = nullptr; }, "founder_deletes"},
    {"null only_what_was_asked", [](json& p) { p["only_what_was_asked"] = nullptr; }, "only_what_was_asked"},
    {"null added_because", [](json& p) { p["steps"][0]["added_because"] = nullptr; }, "added_because"},
    {"null risks", [](json& p) { p["risks"] = nullptr; }, "risks"},
    {"title a number", [](json& p) { p["title"] = 3; }, "title"},
    {"steps an object", [](json& p) { p["steps"] = json::object(); }, "steps"},
    {"risk not text", [](json& p) { p["risks"] = json::array({1}); }, "risks"},
    {"order a fraction", [](json& p) { p["steps"][0]["order"] = 2.5; }, "order"},
    {"order too large", [](json& p) { p["steps"][0]["order"] = 3000000000LL; }, "order"},
    {"flag a text", [](json& p) { p["steps"][0]["added_by_murn"] = "yes"; }, "added_by_murn"},
    {"decision a text", [](json& p) { p["decision"] = "use blue"; }, "decision"},
    {"unknown key in decision", [](json& p) { p["decision"]["why"] = "x"; }, "why"},
};

TEST(BlueprintDocument, BrokenPlansAreRefusedWhole) {
  for (const auto& row : broken_plans) {
    json p = full_plan();
    row.change(p);
    auto plan = read_blueprint(p);
    ASSERT_FALSE(plan.ok()) << row.name;
    EXPECT_NE(plan.error().find(row.names), std::string::npos) << row.name << ": " << plan.error();
  }
  // The unknown-key fault must start with this exact wording; rfind with position 0 tests for a
  // prefix.
  auto unknown = [] {
    json p = full_plan();
    p["decision"]["why"] = "x";
    return read_blueprint(p).error();
  }();
  EXPECT_EQ(unknown.rfind("unknown field `why`, expected", 0), 0u) << unknown;
}

// Each test gets its own stub on a free port. The daemon state points at that port with a
// 64-character token, and the request carries the smallest set of fields plan_architecture sends.
class Plans : public ::testing::Test {
 protected:
  Plans() {
    state.token = std::string(64, 'd');
    state.port = static_cast<std::uint16_t>(stub.port());
    request.provider = "openai";
    request.model = "m";
    request.request = "add a form";
    request.api_key = "sk-x";
    request.project_id = "p1";
  }
  // Takes the first request the stub recorded and cuts off the headers at the first blank line;
  // at(0) throws if nothing was sent.
  std::string body() const {
    auto raw = stub.requests().at(0);
    return raw.substr(raw.find("\r\n\r\n") + 4);
  }
  HttpStub stub;
  DaemonState state;
  PlanRequest request;
};

// Body keys are written in alphabetical order, both at the top level and inside each history entry
// (content before role).
TEST_F(Plans, RequestBodyIsSorted) {
  stub.set("/architect/plan", {200, "{}"});
  request.history = {{"user", "hi"}};
  request.excerpt.project_files = std::vector<std::string>{"a.js"};
  request.excerpt.code_hits = "a.js:\n  L1: x";
  request.thread_id = "t1";
  auto r = plan_architecture(state, request);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(body(), R"({"api_key":"sk-x","code_hits":"a.js:\n  L1: x","history":[{"content":"hi","role":"user"}],)"
                    R"("model":"m","project_files":["a.js"],"project_id":"p1","provider":"openai",)"
                    R"("request":"add a form","thread_id":"t1"})");
}

// An empty excerpt sends project_files as null but code_hits as empty text, and an unset thread_id
// is null.
TEST_F(Plans, EmptyExcerptSendsNullFilesAndEmptyHits) {
  stub.set("/architect/plan", {200, "{}"});
  ASSERT_TRUE(plan_architecture(state, request).ok());
  EXPECT_EQ(body(), R"({"api_key":"sk-x","code_hits":"","history":[],"model":"m","project_files":null,)"
                    R"("project_id":"p1","provider":"openai","request":"add a form","thread_id":null})");
}

// An empty object gives a null blueprint and null error, and an unknown key in the answer is
// ignored. A blueprint that fails read_blueprint fails the whole answer, even when an error text
// comes with it.
TEST_F(Plans, AnswersAreReadStrictly) {
  stub.set("/architect/plan", {200, "{}"});
  EXPECT_EQ(to_json(*plan_architecture(state, request)).dump(), R"({"blueprint":null,"error":null})");
  stub.set("/architect/plan", {200, R"({"error":"No plan today.","x":1})"});
  EXPECT_EQ(to_json(*plan_architecture(state, request)).dump(), R"({"blueprint":null,"error":"No plan today."})");

  json broken = full_plan();
  broken.erase("status");
  stub.set("/architect/plan", {200, json{{"blueprint", broken}, {"error", "also"}}.dump()});
  auto r = plan_architecture(state, request);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to parse daemon response: ", 0), 0u);
  EXPECT_NE(r.error().find("status"), std::string::npos);

  // The first "{" after position 0 opens the blueprint object, because "blueprint" is the only
  // key. Inserting "id" there gives the blueprint a duplicate id, which must be refused.
  std::string twice = json{{"blueprint", full_plan()}}.dump();
  twice.insert(twice.find("{", 1) + 1, R"("id":"other",)");
  stub.set("/architect/plan", {200, twice});
  r = plan_architecture(state, request);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("id"), std::string::npos) << r.error();

  // Duplicate keys, non-JSON text and a non-2xx status are each refused. The status case names the
  // code, its reason phrase and the path.
  stub.set("/architect/plan", {200, R"({"error":"a","error":"b"})"});
  EXPECT_EQ(plan_architecture(state, request).error().rfind("Failed to parse daemon response: ", 0), 0u);
  stub.set("/architect/plan", {200, "<html>"});
  EXPECT_EQ(plan_architecture(state, request).error().rfind("Failed to parse daemon response: ", 0), 0u);
  stub.set("/architect/plan", {500, "{}"});
  EXPECT_EQ(plan_architecture(state, request).error(),
            "Daemon returned HTTP 500 Internal Server Error for /architect/plan");
}

// The stub waits 1500ms while the call allows 300ms, so the timeout sentence is returned instead
// of a plan.
TEST_F(Plans, SlowAndAbsentServiceGiveTheWaitSentences) {
  stub.set("/architect/plan", {200, "{}", "application/json", 1500ms});
  EXPECT_EQ(plan_architecture(state, request, 300ms).error(),
            "The AI took too long to make the plan, so no plan was made. Ask for the plan again, or pick another "
            "model.");
  // The stub lives only inside the block, so once the block ends its captured port has no
  // listener, and the call gives the no-answer sentence.
  DaemonState down;
  {
    HttpStub gone;
    down.port = static_cast<std::uint16_t>(gone.port());
  }
  EXPECT_EQ(plan_architecture(down, request).error(),
            "Something inside me didn't answer, so nothing happened. Quit MURN and open it again, then try again.");
}

}  // namespace
}  // namespace murn

namespace murn {
namespace {

using testing::HttpStub;

// A key-shaped value long enough to be found when stored, so the tests can put it into request
// text word for word.
const std::string stored_key = "sk-proj-" + std::string(40, 'Q');

// The daemon state and HeldKeys share one in-memory secret store, so keys stored by a test are
// both usable and checked for. By default the plan endpoint answers with an error text and no
// blueprint.
class PlanCommand : public ::testing::Test {
 protected:
  PlanCommand() {
    state.token = std::string(64, 'e');
    state.port = static_cast<std::uint16_t>(stub.port());
    state.secrets = secrets;
    state.held_keys = std::make_shared<HeldKeys>(secrets);
    stub.set("/architect/plan", {200, R"({"error":"none yet"})"});
  }
  // ASSERT inside a void helper only ends this helper, not the calling test.
  void store(const std::string& provider, const std::string& key) {
    ASSERT_TRUE(secrets->store(std::string(keychain::service), provider, key, "k").ok());
  }
  // Makes GET /projects list the single project p1 with the given folder path.
  void list(const std::string& path) {
    stub.set("/projects", {200, json::array({{{"id", "p1"}, {"name", "n"}, {"path", path}, {"created_at", "c"}}}).dump()});
  }
  // Reduces each recorded request to its method and target, so the order of calls can be compared.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& raw : stub.requests()) out.push_back(raw.substr(0, raw.find(" HTTP/1.1")));
    return out;
  }
  // Returns the body of the first POST to /architect/plan, or empty text if none was sent.
  std::string plan_body() const {
    for (const auto& raw : stub.requests()) {
      if (raw.rfind("POST /architect/plan", 0) == 0) return raw.substr(raw.find("\r\n\r\n") + 4);
    }
    return "";
  }
  // The injected excerpt reader records the folder it was given and returns a fixed excerpt. A
  // test can then tell whether the folder was used and find the excerpt in the plan body.
  Reply run(const std::string& request = "add a form", std::vector<HistoryMessage> history = {}) {
    return architect_plan(state, "openai", "m", request, "p1", history, std::nullopt,
                          [this](const std::filesystem::path& folder, std::string_view, const auto&, const auto&) {
                            seen_folder = folder;
                            return PlanExcerpt{std::vector<std::string>{"index.html"}, "index.html:\n  L1: <form>"};
                          });
  }
  HttpStub stub;
  testing::TempDir tmp;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  DaemonState state;
  std::optional<std::filesystem::path> seen_folder;
};

// With no stored key for the provider the command stops at once; the stub records no request, not
// even GET /projects.
TEST_F(PlanCommand, MissingKeyEndsItBeforeAnyRequest) {
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "There's no OpenAI key on this computer yet. Add one in Settings → API Keys.");
  EXPECT_TRUE(stub.requests().empty());
}

// An existing absolute folder reaches the excerpt reader, and its result is sent as code_hits and
// project_files. The listing is always fetched before the plan is posted.
TEST_F(PlanCommand, UsableFolderGivesTheExcerpt) {
  store("openai", "sk-test");
  list(tmp.path().string());
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"blueprint":null,"error":"none yet"})");
  EXPECT_EQ(seen_folder, tmp.path());
  EXPECT_NE(plan_body().find(R"("code_hits":"index.html:\n  L1: <form>")"), std::string::npos) << plan_body();
  EXPECT_NE(plan_body().find(R"("project_files":["index.html"])"), std::string::npos);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /projects", "POST /architect/plan"}));
}

// A relative path, a missing folder, an empty path and a failing listing each skip the excerpt
// reader, yet the plan is still posted with the empty excerpt.
TEST_F(PlanCommand, UnusableFolderStillSendsThePlanWithTheEmptyExcerpt) {
  store("openai", "sk-test");
  for (std::string path : {std::string("relative/site"), (tmp / "gone").string(), std::string("")}) {
    list(path);
    ASSERT_TRUE(run().ok());
  }
  stub.set("/projects", {500, "{}"});
  ASSERT_TRUE(run().ok());
  EXPECT_FALSE(seen_folder.has_value());
  for (const auto& raw : stub.requests()) {
    if (raw.rfind("POST /architect/plan", 0) != 0) continue;
    EXPECT_NE(raw.find(R"("code_hits":"","history":[],"model":"m","project_files":null,"project_id":"p1")"),
              std::string::npos);
  }
}

// A stored key in the request and one in a user history turn get different sentences. Both are
// refused before any call to the daemon.
TEST_F(PlanCommand, RequestOrHistoryHoldingAStoredKeyNeverLeaves) {
  store("openai", "sk-test");
  store("anthropic", stored_key);
  list(tmp.path().string());
  auto r = run("use my key " + stored_key);
  EXPECT_EQ(r.error(), "Your plan request holds something that looks like a key, and I won't send that to the AI.");
  r = run("add a form", {{"user", "here: " + stored_key}});
  EXPECT_EQ(r.error(),
            "An earlier message in this chat holds something that looks like a key, and I won't send that to the AI.");
  EXPECT_TRUE(stub.requests().empty());
}

// Secret-looking text that is not a stored key passes, and so does a stored key inside an
// assistant turn. Only the request and user turns are matched against stored keys.
TEST_F(PlanCommand, ProbableKeysAndTheAIsTurnsDoNotStopARequest) {
  store("openai", "sk-test");
  store("anthropic", stored_key);
  list(tmp.path().string());
  const std::string probable = "Put DB_PASSWORD=supersecret99 in your .env file";
  EXPECT_TRUE(run("add a form", {{"assistant", probable}, {"assistant", "use " + stored_key}}).ok());
  EXPECT_TRUE(run(probable, {{"user", probable}}).ok());
}

}  // namespace
}  // namespace murn
