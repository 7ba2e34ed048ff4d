#include "murn/sessions.h"

#include <gtest/gtest.h>

#include <regex>

#include "murn/command.h"
#include "support/http_stub.h"

namespace murn {
namespace {

using testing::HttpStub;

const std::string token(64, 'b');

std::string body_of(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }
std::string request_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

class Sessions : public ::testing::Test {
 protected:
  Sessions() {
    state.token = token;
    state.port = static_cast<std::uint16_t>(stub.port());
  }
  sessions::SaveRequest save(std::string messages = "[]") {
    sessions::SaveRequest q;
    q.project_id = "p1";
    q.session_id = "s1";
    q.provider = "openai";
    q.model = "gpt";
    q.title = "T";
    q.messages_json = std::move(messages);
    q.blueprint_json = "null";
    q.result_json = "null";
    q.cycles_json = "[]";
    return q;
  }
  HttpStub stub;
  DaemonState state;
};

TEST(SessionIds, AcceptsPlainIdsUpTo128) {
  EXPECT_TRUE(sessions::validate_session_id(std::string(128, 'a')).ok());
  EXPECT_TRUE(sessions::validate_session_id("A-z_09").ok());
  for (std::string bad : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                          std::string("a b"), std::string("caf\xc3\xa9")}) {
    auto r = sessions::validate_session_id(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Invalid session_id");
  }
}

TEST_F(Sessions, BadIdsFailBeforeAnyRequestProjectFirst) {
  EXPECT_EQ(session_load(state, "bad id", "bad id").error(), "Invalid project_id");
  EXPECT_EQ(session_delete(state, "p1", "x.y").error(), "Invalid session_id");
  EXPECT_EQ(session_rename(state, "p1", "", "t").error(), "Invalid session_id");
  EXPECT_EQ(session_list(state, "a/b").error(), "Invalid project_id");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Sessions, ListIsRewrittenInOwnOrderWithDefaults) {
  stub.set("/projects/p1/sessions",
           {200, R"([{"title":"T","model":"m","extra":1,"message_count":2,"provider":"openai","updated_at":"u",)"
                 R"("created_at":"c","id":"s1"},{"id":"s2","created_at":"c","updated_at":"u","provider":"p",)"
                 R"("model":"m","message_count":0}])"});
  auto reply = session_list(state, "p1");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->dump(),
            R"([{"id":"s1","created_at":"c","updated_at":"u","provider":"openai","model":"m","message_count":2,)"
            R"("preview":"","title":"T"},{"id":"s2","created_at":"c","updated_at":"u","provider":"p","model":"m",)"
            R"("message_count":0,"preview":"","title":""}])");
  auto raw = stub.requests().at(0);
  EXPECT_EQ(request_line(raw), "GET /projects/p1/sessions HTTP/1.1");
  EXPECT_NE(raw.find("Authorization: Bearer " + token), std::string::npos) << raw;
  EXPECT_NE(raw.find("Host: 127.0.0.1:" + std::to_string(stub.port()) + "\r\n"), std::string::npos) << raw;
}

TEST_F(Sessions, OneBadRecordSpoilsTheWholeAnswer) {
  const char* bodies[] = {
      R"([{"id":"s","created_at":"c","updated_at":"u","provider":"p","model":"m"}])",                       // no count
      R"([{"id":"s","created_at":"c","updated_at":"u","provider":"p","model":"m","message_count":1,"title":null}])",
      R"([{"id":"s","created_at":"c","updated_at":"u","provider":"p","model":"m","message_count":-1}])",
      R"([{"id":"s","id":"t","created_at":"c","updated_at":"u","provider":"p","model":"m","message_count":1}])",
      R"({"not":"a list"})",
      "not json",
  };
  for (const char* body : bodies) {
    stub.set("/projects/p1/sessions", {200, body});
    auto reply = session_list(state, "p1");
    ASSERT_FALSE(reply.ok()) << body;
    EXPECT_EQ(reply.error().rfind("Failed to parse daemon response: ", 0), 0u) << reply.error();
    EXPECT_EQ(reply.error().find("json.exception"), std::string::npos) << reply.error();
  }
  EXPECT_TRUE(session_list(state, "p1").error().ends_with(" at line 1 column 2")) << session_list(state, "p1").error();
}

TEST_F(Sessions, LoadKeepsOptionalKeysOnlyWhenPresent) {
  stub.set("/projects/p1/sessions/s1",
           {200, R"({"id":"s1","created_at":"c","updated_at":"u","provider":"p","model":"m","junk":true,)"
                 R"("messages":[{"timestamp":"t","content":"hi","role":"user"},)"
                 R"({"role":"assistant","content":"yo","timestamp":"t2","looked_at":"a.js","is_error":false,"sent_at":null}]})"});
  auto reply = session_load(state, "p1", "s1");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->dump(),
            R"({"id":"s1","created_at":"c","updated_at":"u","provider":"p","model":"m","messages":[)"
            R"({"role":"user","content":"hi","timestamp":"t"},)"
            R"({"role":"assistant","content":"yo","timestamp":"t2","is_error":false,"looked_at":"a.js"}],)"
            R"("title":"","blueprint":null,"result":null,"cycles":null})");

  stub.set("/projects/p1/sessions/s1",
           {200, R"({"id":"s1","created_at":"c","updated_at":"u","provider":"p","model":"m","messages":[],)"
                 R"("builder_model":"bm","builder_provider":"bp","cycles":[{"z":1,"a":2}]})"});
  reply = session_load(state, "p1", "s1");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->dump(),
            R"({"id":"s1","created_at":"c","updated_at":"u","provider":"p","model":"m","messages":[],"title":"",)"
            R"("blueprint":null,"result":null,"cycles":[{"a":2,"z":1}],"builder_provider":"bp","builder_model":"bm"})");

  stub.set("/projects/p1/sessions/s1",
           {200, R"({"id":"s1","created_at":"c","updated_at":"u","provider":"p","model":"m",)"
                 R"("messages":[{"role":"user","content":"hi"}]})"});
  EXPECT_EQ(session_load(state, "p1", "s1").error().rfind("Failed to parse daemon response: ", 0), 0u);
}

TEST_F(Sessions, StatusOutsideTwoHundredsNamesThePath) {
  EXPECT_EQ(session_load(state, "p1", "gone").error(), "Daemon returned HTTP 404 Not Found for /projects/p1/sessions/gone");
  stub.set("/projects/p1/sessions/s1/title", {500, "{}"});
  EXPECT_EQ(session_rename(state, "p1", "s1", "x").error(),
            "Daemon returned HTTP 500 Internal Server Error for /projects/p1/sessions/s1/title");
}

TEST_F(Sessions, SaveBodyIsSortedAndCompact) {
  stub.set("/projects/p1/sessions/save", {200, R"({"status":"saved","session_id":"s1","x":1})"});
  auto q = save(R"([ {"timestamp":"t","role":"user","content":"hi","b":{"z":1,"a":[1, 2]}} ])");
  q.blueprint_json = R"({"id":"b","id":"c"})";
  q.cycles_json = "[]  \n";
  auto reply = session_save(state, q, std::string("bp"), std::string("bm"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"session_id":"s1","status":"saved"})");
  auto raw = stub.requests().at(0);
  EXPECT_EQ(request_line(raw), "POST /projects/p1/sessions/save HTTP/1.1");
  EXPECT_NE(raw.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(body_of(raw),
            R"({"blueprint":{"id":"c"},"builder_model":"bm","builder_provider":"bp","cycles":[],)"
            R"("messages":[{"b":{"a":[1,2],"z":1},"content":"hi","role":"user","timestamp":"t"}],"model":"gpt",)"
            R"("provider":"openai","result":null,"session_id":"s1","title":"T"})");
}

TEST_F(Sessions, SaveSendsTheBuilderPairOnlyWhole) {
  stub.set("/projects/p1/sessions/save", {200, R"({"session_id":"s1","status":"saved"})"});
  ASSERT_TRUE(session_save(state, save(), std::string("bp"), std::nullopt).ok());
  ASSERT_TRUE(session_save(state, save(), std::string(""), std::string("")).ok());
  auto requests = stub.requests();
  EXPECT_EQ(body_of(requests.at(0)).find("builder_"), std::string::npos);
  EXPECT_NE(body_of(requests.at(1)).find(R"("builder_model":"","builder_provider":"")"), std::string::npos);
}

TEST_F(Sessions, SaveRefusesBrokenJsonTextsInOrder) {
  auto q = save("[");
  q.blueprint_json = "{";
  auto r = session_save(state, q, std::nullopt, std::nullopt);
  // The reader's message names what went wrong and where, never the library's own error codes.
  std::regex form(R"(.+ at line \d+ column \d+)");
  auto located = [&](const std::string& error, const std::string& prefix) {
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
    EXPECT_TRUE(std::regex_match(error.substr(std::min(error.size(), prefix.size())), form)) << error;
  };
  located(r.error(), "Invalid messages JSON: ");
  EXPECT_TRUE(r.error().ends_with(" at line 1 column 1") || r.error().ends_with(" at line 1 column 2")) << r.error();
  q = save("42");
  q.cycles_json = "[]\n  x";
  r = session_save(state, q, std::nullopt, std::nullopt);
  located(r.error(), "Invalid cycles JSON: ");
  EXPECT_NE(r.error().find(" at line 2 column "), std::string::npos) << r.error();
  q = save(std::string(127, '[') + std::string(127, ']'));
  q.result_json = std::string(128, '[') + std::string(128, ']');
  r = session_save(state, q, std::nullopt, std::nullopt);
  EXPECT_EQ(r.error(), "Invalid result JSON: recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Sessions, RenameAndDeleteSendTheirMethods) {
  stub.set("/projects/p1/sessions/s1/title", {200, R"({"session_id":"s1","status":"renamed"})"});
  stub.set("/projects/p1/sessions/s1", {200, R"({"session_id":"s1","status":"deleted"})"});
  ASSERT_TRUE(session_rename(state, "p1", "s1", "").ok());
  ASSERT_TRUE(session_delete(state, "p1", "s1").ok());
  auto requests = stub.requests();
  EXPECT_EQ(request_line(requests.at(0)), "PATCH /projects/p1/sessions/s1/title HTTP/1.1");
  EXPECT_EQ(body_of(requests.at(0)), R"({"title":""})");
  EXPECT_EQ(request_line(requests.at(1)), "DELETE /projects/p1/sessions/s1 HTTP/1.1");
}

TEST(SessionsDown, ServiceNotRunningNamesTheAddressTwice) {
  DaemonState state;
  state.token = token;
  std::uint16_t port;
  {
    HttpStub gone;
    port = static_cast<std::uint16_t>(gone.port());
  }
  state.port = port;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/projects/p1/sessions";
  EXPECT_EQ(session_list(state, "p1").error(),
            "Failed to reach daemon at " + url + ": error sending request for url (" + url + ")");
}

}  // namespace
}  // namespace murn
