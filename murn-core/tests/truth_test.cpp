/*
 * Runs the truth client against a local HTTP stub. Each test registers canned replies by request
 * target, calls one client function, then checks the returned value or the raw request the stub
 * recorded. The fixture points a DaemonTarget at the stub's port with a fixed token, so headers
 * can be matched exactly. The helpers build decision and listing bodies by splicing strings, so a
 * test can vary one key while the rest stays valid. Every response shape is read whole or refused.
 */
#include "murn/truth.h"

#include <gtest/gtest.h>

#include "support/http_stub.h"

namespace murn {
namespace {

using testing::HttpStub;
namespace t = truth;

// The listing test looks for this exact string after "Bearer " in the raw request.
const std::string token(64, 'c');

// Gives everything before the first CRLF, for example "GET /projects/p1/truth/decisions?
// HTTP/1.1".
std::string request_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }
// Assumes the recorded request contains the blank line that ends the headers; the body is
// everything after its four characters.
std::string body_of(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

// A complete decision without design_values or confirmation keys; the round-trip test shows the
// client writing them back as [] and null.
const char* kDecision =
    R"({"id":"d1","title":"Footer","decision":"The footer is dark","status":"active","created_at":"2026-01-01",)"
    R"("rationale":"r","consequences":[],"tags":["look"],"author":"Ann","supersedes":[],)"
    R"("schema_version":"murn.truth.decision/v1"})";

// rest follows the closing bracket of the decisions array, so a test can put in a bad total or
// extra top-level keys, e.g. `,"total":-1`.
std::string listing_with(const std::string& decision, const std::string& rest = R"(,"total":1)") {
  return R"({"decisions":[)" + decision + "]" + rest + "}";
}

// A decision with one key replaced or added: `extra` is spliced in before the closing brace.
std::string decision_with(const std::string& extra) {
  std::string d = kDecision;
  // Drops the final brace and appends ",extra}"; passing a key the decision already has produces a
  // second copy of that key.
  return d.substr(0, d.size() - 1) + "," + extra + "}";
}

class TruthClient : public ::testing::Test {
 protected:
  // Sets only the five fields that read_draft requires; lists stay empty and optionals absent.
  t::DecisionDraft draft() {
    t::DecisionDraft d;
    d.title = "Footer";
    d.decision = "The footer is dark";
    d.rationale = "r";
    d.author = "Ann";
    d.status = "noted";
    return d;
  }
  DaemonTarget target() { return DaemonTarget{static_cast<std::uint16_t>(stub.port()), token}; }
  HttpStub stub;
};

// Both kinds of id follow the same rule, each with its own message: 128 characters pass and 129
// fail, and empty ids, '/', '.', spaces and bytes above ASCII are refused.
TEST(TruthIds, ProjectAndDecisionIdsFollowOneRule) {
  EXPECT_TRUE(t::validate_project_id(std::string(128, 'a')).ok());
  EXPECT_TRUE(t::validate_decision_id("decision_2026-01-01_footer").ok());
  for (std::string bad : {std::string(129, 'a'), std::string(), std::string("a/b"), std::string("a.b"),
                          std::string("a b"), std::string("caf\xc3\xa9")}) {
    EXPECT_EQ(t::validate_project_id(bad).error(), "Invalid project_id") << bad;
    EXPECT_EQ(t::validate_decision_id(bad).error(), "Invalid decision id") << bad;
  }
}

// Project ids are checked before decision ids. With "p 1" and "" both bad, the project error wins.
// The empty request log shows that nothing reached the stub.
TEST_F(TruthClient, BadIdsFailBeforeAnythingIsSentProjectFirst) {
  EXPECT_EQ(t::list_decisions(target(), "a/b", std::nullopt).error(), "Invalid project_id");
  EXPECT_EQ(t::search_truth(target(), "", "q", std::nullopt, std::nullopt).error(), "Invalid project_id");
  EXPECT_EQ(t::create_decision(target(), "a.b", draft()).error(), "Invalid project_id");
  EXPECT_EQ(t::promote_decision(target(), "p1", "", "archived").error(), "Invalid decision id");
  EXPECT_EQ(t::promote_decision(target(), "p 1", "", "archived").error(), "Invalid project_id");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(TruthClient, SearchSendsItsPairsFormEncoded) {
  // The cases show how search is encoded. A space becomes '+', '&' and '/' are percent-encoded,
  // and '*', '-', '.' and '_' stay as they are. An empty query still sends "q=". node_type and
  // limit appear only when set, even when empty or 0.
  struct Case {
    std::string query;
    std::optional<std::string> node_type;
    std::optional<std::uint32_t> limit;
    std::string target;
  } cases[] = {
      {"red button", std::nullopt, 5u, "/projects/p1/truth/search?q=red+button&limit=5"},
      {"caf\xc3\xa9 & tea", std::nullopt, std::nullopt, "/projects/p1/truth/search?q=caf%C3%A9+%26+tea"},
      {"", std::nullopt, std::nullopt, "/projects/p1/truth/search?q="},
      {"a*b-c._d/e", std::string(""), 0u, "/projects/p1/truth/search?q=a*b-c._d%2Fe&node_type=&limit=0"},
      {"x", std::string("decision"), 4294967295u, "/projects/p1/truth/search?q=x&node_type=decision&limit=4294967295"},
  };
  for (const auto& c : cases) {
    stub.set(c.target, {200, R"({"results":[],"query":"q","total_results":0})"});
    auto found = t::search_truth(target(), "p1", c.query, c.node_type, c.limit);
    EXPECT_TRUE(found.ok()) << c.target << ": " << found.error();
    // The request line must equal the registered target, so any other encoding or pair order fails
    // here.
    EXPECT_EQ(request_line(stub.requests().back()), "GET " + c.target + " HTTP/1.1");
  }
}

TEST_F(TruthClient, ListingOpensTheQueryEvenWithoutAPair) {
  struct Case {
    std::optional<std::string> status;
    std::string target;
  } cases[] = {{std::nullopt, "/projects/p1/truth/decisions?"},
               {std::string("active"), "/projects/p1/truth/decisions?status=active"},
               {std::string(""), "/projects/p1/truth/decisions?status="}};
  for (const auto& c : cases) {
    stub.set(c.target, {200, R"({"decisions":[],"total":0})"});
    auto listed = t::list_decisions(target(), "p1", c.status);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_TRUE(listed->unreadable.empty());
    const std::string raw = stub.requests().back();
    EXPECT_EQ(request_line(raw), "GET " + c.target + " HTTP/1.1");
    EXPECT_NE(raw.find("Authorization: Bearer " + token + "\r\n"), std::string::npos);
    EXPECT_NE(raw.find("Host: 127.0.0.1:" + std::to_string(stub.port()) + "\r\n"), std::string::npos);
    EXPECT_EQ(raw.find("Content-Type"), std::string::npos);
  }
}

// For a 409 answer, a string detail is returned verbatim, even when empty. An object's string
// message is returned. A list's msg strings are joined with "; ". Any other shape, such as a list
// with no msg string, a number, a non-string message, non-JSON or an empty body, falls back to the
// status, the route template and the raw body.
TEST_F(TruthClient, ErrorAnswersUseTheServiceWords) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"detail":"A decision cannot go back to proposed. Archive it instead."})",
       "A decision cannot go back to proposed. Archive it instead."},
      {R"({"detail":{"message":"In the message.","code":7}})", "In the message."},
      {R"({"detail":[{"msg":"first"},{"loc":1},{"msg":"third"}]})", "first; third"},
      {R"({"detail":""})", ""},
      {R"({"detail":[{"loc":1},"x"]})",
       R"(Daemon returned HTTP 409 Conflict for /truth/decisions/{id}/status: {"detail":[{"loc":1},"x"]})"},
      {R"({"detail":5})", R"(Daemon returned HTTP 409 Conflict for /truth/decisions/{id}/status: {"detail":5})"},
      {R"({"detail":{"message":3}})",
       R"(Daemon returned HTTP 409 Conflict for /truth/decisions/{id}/status: {"detail":{"message":3}})"},
      {"not json", "Daemon returned HTTP 409 Conflict for /truth/decisions/{id}/status: not json"},
      {"", "Daemon returned HTTP 409 Conflict for /truth/decisions/{id}/status: "},
  };
  for (const auto& c : cases) {
    stub.set("/projects/p1/truth/decisions/d1/status", {409, c.body});
    EXPECT_EQ(t::promote_decision(target(), "p1", "d1", "archived").error(), c.want) << c.body;
  }
  // A code with no known reason phrase is written as "<unknown status code>".
  stub.set("/projects/p1/truth/decisions?", {599, "{}"});
  EXPECT_EQ(t::list_decisions(target(), "p1", std::nullopt).error(),
            "Daemon returned HTTP 599 <unknown status code> for /truth/decisions: {}");
}

// Search errors name the status and the real project path but leave out the body's detail. A 200
// reply without total_results gives the search parse prefix.
TEST_F(TruthClient, SearchErrorsNameOnlyTheStatusAndProject) {
  stub.set("/projects/p1/truth/search?q=x", {500, R"({"detail":"inner words"})"});
  EXPECT_EQ(t::search_truth(target(), "p1", "x", std::nullopt, std::nullopt).error(),
            "Daemon returned HTTP 500 Internal Server Error for /projects/p1/truth/search");
  stub.set("/projects/p1/truth/search?q=y", {200, R"({"results":[],"query":"y"})"});
  EXPECT_EQ(t::search_truth(target(), "p1", "y", std::nullopt, std::nullopt).error().rfind(
                "Failed to parse daemon search response: ", 0),
            0u);
}

TEST_F(TruthClient, AnUnreachableServiceGivesEachEndpointsText) {
  DaemonTarget nowhere{static_cast<std::uint16_t>(1), token};  // nothing listens on port 1
  // Each error comes from a real connection attempt made while this table is built. Every endpoint
  // has its own prefix, followed by transport text that begins with the request URL.
  struct Case {
    std::string error;
    std::string prefix;
  } cases[] = {
      {t::list_decisions(nowhere, "p1", std::nullopt).error(), "Could not reach the daemon to list decisions: "},
      {t::list_decisions_within(nowhere, "p1", std::string("active"), std::chrono::seconds(5)).error(),
       "Could not reach the daemon to list decisions: "},
      {t::search_truth(nowhere, "p1", "x", std::nullopt, std::nullopt).error(), "Daemon search request failed: "},
      {t::create_decision(nowhere, "p1", draft()).error(), "Could not reach the daemon to save the decision: "},
      {t::promote_decision(nowhere, "p1", "d1", "archived").error(),
       "Could not reach the daemon to update the decision: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.rfind(c.prefix + "error sending request for url (http://127.0.0.1:1/projects/p1/truth/", 0), 0u)
        << c.error;
  }
}

// One bad part refuses the whole listing: unknown keys, a design value kind "color", an extra
// design value key, null design_values, a short confirmation, a repeated key, a negative or
// fractional total, extra top-level keys, or an unreadable entry with an extra key.
TEST_F(TruthClient, ListingsAreReadWholeOrNotAtAll) {
  struct Case {
    std::string body;
    bool readable;
  } cases[] = {
      {listing_with(kDecision), true},
      {listing_with(decision_with(R"("extra":1)")), false},
      {listing_with(decision_with(R"("design_values":[{"kind":"color","role":"brand","value":"#fff"}])")), false},
      {listing_with(decision_with(R"("design_values":[{"kind":"colour","role":"b","value":"#fff","x":1}])")), false},
      {listing_with(decision_with(R"("design_values":null)")), false},
      {listing_with(decision_with(R"("confirmation":{"reply":"yes"})")), false},
      {listing_with(decision_with(R"("title":"again")")), false},  // a key given twice
      {listing_with(kDecision, R"(,"total":-1)"), false},
      {listing_with(kDecision, R"(,"total":2.5)"), false},
      {listing_with(kDecision, R"(,"total":1,"more":true)"), false},
      {listing_with(kDecision, R"(,"total":1,"unreadable":[{"source":"s","reason":"r","x":1}])"), false},
      {R"({"decisions":[],"total":0,"unreadable":[{"source":"s","reason":"r"}]})", true},
  };
  for (const auto& c : cases) {
    stub.set("/projects/p1/truth/decisions?", {200, c.body});
    auto listed = t::list_decisions(target(), "p1", std::nullopt);
    EXPECT_EQ(listed.ok(), c.readable) << c.body;
    if (!c.readable) {
      EXPECT_EQ(listed.error().rfind("Failed to parse daemon response for /truth/decisions: ", 0), 0u) << listed.error();
    }
  }
}

// The dump shows a fixed key order whatever order arrives. total moves after decisions, and
// missing design_values and confirmation become [] and null. Design values are written kind, role,
// value, and confirmations reply, replied_at, thread_id, via, shown_text.
TEST_F(TruthClient, ListingIsWrittenWithEveryKeyInOrder) {
  std::string confirmed = decision_with(
      R"("design_values":[{"role":"brand","kind":"colour","value":"#1a73e8"}],)"
      R"("confirmation":{"via":"reply","reply":"yes","replied_at":"t","thread_id":"th","shown_text":"s"})");
  stub.set("/projects/p1/truth/decisions?status=active",
           {200, R"({"total":7,"decisions":[)" + std::string(kDecision) + "," + confirmed + "]}"});
  Reply reply = fail("");
  {
    // The state ends with this block, before the reply is checked.
    DaemonState state;
    state.token = token;
    state.port = static_cast<std::uint16_t>(stub.port());
    reply = truth_list_decisions(state, "p1", std::string("active"));
  }
  ASSERT_TRUE(reply.ok()) << reply.error();
  const std::string plain =
      R"({"id":"d1","title":"Footer","decision":"The footer is dark","status":"active","created_at":"2026-01-01",)"
      R"("rationale":"r","consequences":[],"tags":["look"],"design_values":[],"author":"Ann","supersedes":[],)"
      R"("schema_version":"murn.truth.decision/v1","confirmation":null})";
  const std::string with =
      R"({"id":"d1","title":"Footer","decision":"The footer is dark","status":"active","created_at":"2026-01-01",)"
      R"("rationale":"r","consequences":[],"tags":["look"],)"
      R"("design_values":[{"kind":"colour","role":"brand","value":"#1a73e8"}],"author":"Ann","supersedes":[],)"
      R"("schema_version":"murn.truth.decision/v1","confirmation":{"reply":"yes","replied_at":"t","thread_id":"th",)"
      R"("via":"reply","shown_text":"s"}})";
  // total is passed through as 7 even though two decisions are listed.
  EXPECT_EQ(reply->dump(), R"({"decisions":[)" + plain + "," + with + R"(],"total":7,"unreadable":[]})");
}

// Unknown hit keys such as rank and took_ms are dropped, a whole score is written as 3.0, and
// superseded_by is added as null. A null or string score fails the whole search.
TEST_F(TruthClient, SearchHitsSkipUnknownKeysAndTakeWholeScores) {
  stub.set("/projects/p1/truth/search?q=dark",
           {200, R"({"results":[{"id":"d1","node_type":"decision","title":"Footer","score":3,"snippet":"s",)"
                 R"("status":"active","rank":1}],"query":"dark","total_results":1,"took_ms":2})"});
  DaemonState state;
  state.token = token;
  state.port = static_cast<std::uint16_t>(stub.port());
  auto reply = truth_search(state, "p1", "dark", std::nullopt, std::nullopt);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->dump(),
            R"({"results":[{"id":"d1","node_type":"decision","title":"Footer","score":3.0,"snippet":"s",)"
            R"("status":"active","superseded_by":null}],"query":"dark","total_results":1})");
  for (std::string hit : {R"("score":null)", R"("score":"3")"}) {
    stub.set("/projects/p1/truth/search?q=bad",
             {200, R"({"results":[{"id":"d1","node_type":"n","title":"t",)" + hit +
                       R"(,"snippet":"s","status":"a"}],"query":"bad","total_results":1})"});
    EXPECT_FALSE(truth_search(state, "p1", "bad", std::nullopt, std::nullopt).ok()) << hit;
  }
}

// The posted body keeps every list, even when empty, and leaves out unset optionals such as
// confirmation. The result adds skipped [] and index_error null.
TEST_F(TruthClient, DraftsAreSentWithListsAndWithoutAbsentOptionals) {
  stub.set("/projects/p1/truth/decisions", {200, R"({"id":"d1","path":"/p/.murn/truth/decisions/d1.json","indexed":3})"});
  auto created = t::create_decision(target(), "p1", draft());
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(created->skipped.empty());
  EXPECT_EQ(t::to_json(*created).dump(),
            R"({"id":"d1","path":"/p/.murn/truth/decisions/d1.json","indexed":3,"skipped":[],"index_error":null})");
  const std::string raw = stub.requests().back();
  EXPECT_EQ(request_line(raw), "POST /projects/p1/truth/decisions HTTP/1.1");
  EXPECT_NE(raw.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(body_of(raw),
            R"({"title":"Footer","decision":"The footer is dark","rationale":"r","consequences":[],"author":"Ann",)"
            R"("status":"noted","tags":[],"related":[],"supersedes":[],"design_values":[]})");

  stub.set("/projects/p1/truth/decisions", {200, R"({"id":"d1","path":"/p","indexed":3,"queued":true})"});
  EXPECT_EQ(t::create_decision(target(), "p1", draft()).error().rfind(
                "Failed to parse daemon response for /truth/decisions: ", 0),
            0u);
}

// The status string is sent as given, even "not-a-status". A fractional indexed refuses the
// answer.
TEST_F(TruthClient, PromoteSendsOnlyTheStatusAndReadsTheAnswer) {
  stub.set("/projects/p1/truth/decisions/d1/status",
           {200, R"({"id":"d1","path":"/p/x.json","previous_status":"active","status":"archived","indexed":1})"});
  auto changed = t::promote_decision(target(), "p1", "d1", "not-a-status");
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(body_of(stub.requests().back()), R"({"status":"not-a-status"})");
  EXPECT_EQ(t::to_json(*changed).dump(),
            R"({"id":"d1","path":"/p/x.json","previous_status":"active","status":"archived","skipped":[],)"
            R"("indexed":1,"index_error":null})");
  stub.set("/projects/p1/truth/decisions/d1/status",
           {200, R"({"id":"d1","path":"/p","previous_status":"a","status":"b","indexed":1.5})"});
  EXPECT_EQ(t::promote_decision(target(), "p1", "d1", "b").error().rfind(
                "Failed to parse daemon response for /truth/decisions/{id}/status: ", 0),
            0u);
}

// Unknown top-level keys are ignored and a null node_id reads as absent. A confirmation needs
// exactly its five keys, and a kind of "Colour" is refused.
TEST(TruthDraft, ReadsTheInterfacesDraft) {
  json base = json::parse(R"({"title":"T","decision":"D","rationale":"R","author":"A","status":"active",)"
                          R"("unknown":1,"node_id":null,"confirmation":{"reply":"yes","replied_at":"t",)"
                          R"("thread_id":"th","via":"reply","shown_text":"s"}})");
  auto read = t::read_draft(base);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->node_id.has_value());
  EXPECT_EQ(t::to_json(*read).dump(),
            R"({"title":"T","decision":"D","rationale":"R","consequences":[],"author":"A","status":"active",)"
            R"("tags":[],"related":[],"supersedes":[],"design_values":[],"confirmation":{"reply":"yes",)"
            R"("replied_at":"t","thread_id":"th","via":"reply","shown_text":"s"}})");

  for (const char* key : {"title", "decision", "rationale", "author", "status"}) {
    json without = base;
    without.erase(key);
    EXPECT_FALSE(t::read_draft(without).ok()) << key;
  }
  json extra = base;
  extra["confirmation"]["extra"] = "x";
  EXPECT_FALSE(t::read_draft(extra).ok());
  json short_one = base;
  short_one["confirmation"].erase("via");
  EXPECT_FALSE(t::read_draft(short_one).ok());
  json bad_kind = base;
  bad_kind["design_values"] = json::parse(R"([{"kind":"Colour","role":"r","value":"#fff"}])");
  EXPECT_FALSE(t::read_draft(bad_kind).ok());
}

}  // namespace
}  // namespace murn
