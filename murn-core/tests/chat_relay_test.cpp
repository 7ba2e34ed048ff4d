#include "murn/chat_relay.h"

#include <fstream>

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

const std::string no_connection =
    "Something inside me didn't answer, so nothing happened. Quit MURN and open it again, then try again.";
const std::string held = "sk-ant-" + std::string(40, 'H');

std::string body_of(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

class Chat : public ::testing::Test {
 protected:
  Chat() {
    state.token = std::string(64, 'f');
    state.port = static_cast<std::uint16_t>(stub.port());
    state.secrets = secrets;
    state.held_keys = std::make_shared<HeldKeys>(secrets);
    EXPECT_TRUE(secrets->store(std::string(keychain::service), "anthropic", held, "k").ok());
  }
  void store_openai() {
    ASSERT_TRUE(secrets->store(std::string(keychain::service), "openai", "sk-openai-test", "k").ok());
  }
  void list(const std::string& path) {
    stub.set("/projects", {200, json::array({{{"id", "p1"}, {"name", "n"}, {"path", path}, {"created_at", "c"}}}).dump()});
  }
  std::vector<std::string> chat_bodies() const {
    std::vector<std::string> out;
    for (const auto& raw : stub.requests()) {
      if (raw.rfind("POST /chat/send", 0) == 0) out.push_back(body_of(raw));
    }
    return out;
  }
  Reply send(const std::string& message = "hi", std::vector<HistoryMessage> history = {},
             std::optional<std::string> project = std::nullopt) {
    return chat_send(state, "openai", "gpt", message, history, project, std::nullopt);
  }
  HttpStub stub;
  testing::TempDir tmp;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  DaemonState state;
};

TEST_F(Chat, MissingKeyEndsItWithNoRequest) {
  auto r = send("hi", {}, "unknown");
  EXPECT_EQ(r.error(), "There's no OpenAI key on this computer yet. Add one in Settings → API Keys.");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Chat, WithoutAProjectOneRequestInItsOwnKeyOrder) {
  store_openai();
  stub.set("/chat/send", {200, R"({"provider":"openai","extra":[1],"read_request":["a.js"]})"});
  auto r = send();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"content":null,"model":null,"provider":"openai","finish_reason":null,"usage":null,)"
                       R"("error":null,"proposal":null,"proposal_rejected":null,"plan_requested":false})");
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], R"({"provider":"openai","model":"gpt","message":"hi","api_key":"sk-openai-test",)"
                       R"("stream":false,"history":[],"project_id":null,"thread_id":null})");
  EXPECT_EQ(stub.requests().size(), 1u);  // no project list asked for
}

TEST_F(Chat, AnswerIsReadStrictlyAndWrittenInOrder) {
  store_openai();
  stub.set("/chat/send",
           {200, R"({"plan_requested":true,"provider":"p","content":"c","usage":{"output_tokens":2,"input_tokens":1},)"
                 R"("error":{"message":"m","type":"t"},"proposal":{"title":"t","decision":"d","rationale":"r",)"
                 R"("consequences":[],"tags":[],"node_id":"n"},"proposal_rejected":{"message":"x"}})"});
  auto r = send();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"content":"c","model":null,"provider":"p","finish_reason":null,)"
                       R"("usage":{"input_tokens":1,"output_tokens":2},"error":{"type":"t","message":"m","provider_code":null},)"
                       R"("proposal":{"title":"t","decision":"d","rationale":"r","consequences":[],"tags":[],"node_id":"n",)"
                       R"("design_values":[]},"proposal_rejected":{"message":"x"},"plan_requested":true})");
}

TEST_F(Chat, UnreadableAnswersFailToParse) {
  store_openai();
  const char* bodies[] = {
      R"({"content":"no provider"})",
      R"({"provider":"p","plan_requested":null})",
      R"({"provider":"p","provider":"q"})",
      R"({"provider":"p","usage":{"input_tokens":1}})",
      R"({"provider":"p","error":{"type":"t","message":"m","provider_code":4294967296}})",
      R"({"provider":"p","error":{"type":"t","message":"m","provider_code":-1}})",
      R"({"provider":"p","proposal":{"title":"t","decision":"d","rationale":"r","consequences":[],"tags":[]}})",
      R"({"provider":"p","read_request":null})",
      "not json",
  };
  for (const char* body : bodies) {
    stub.set("/chat/send", {200, body});
    auto r = send();
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().rfind("Failed to parse daemon response: ", 0), 0u) << body << ": " << r.error();
  }
  stub.set("/chat/send", {404, "{}"});
  EXPECT_EQ(send().error(), "Daemon returned HTTP 404 Not Found for /chat/send");
}

TEST_F(Chat, SlowAndAbsentServiceGiveTheWaitSentences) {
  stub.set("/chat/send", {200, R"({"provider":"p"})", "application/json", 1500ms});
  project_read::ChatQuestion q;
  q.provider = "openai";
  std::optional<std::vector<std::string>> files;
  std::vector<project_read::ProjectRead> reads;
  ChatCall call{q, files, reads, false};
  EXPECT_EQ(send_chat_call(state, call, 300ms).error(),
            "The AI took too long to answer, so your message got no reply. Send it again, or pick another model.");

  store_openai();
  {
    HttpStub gone;
    state.port = static_cast<std::uint16_t>(gone.port());
  }
  // The failed project list is silent; the chat request then names the unreachable service.
  EXPECT_EQ(send("hi", {}, "p1").error(), no_connection);
}

TEST_F(Chat, AGoneOrUnlistedFolderIsAChatWithoutFiles) {
  store_openai();
  stub.set("/chat/send", {200, R"({"provider":"openai","read_request":["index.html"]})"});
  for (std::string path : {(tmp / "gone").string(), std::string("relative")}) {
    list(path);
    ASSERT_TRUE(send("hi", {}, "p1").ok());
  }
  ASSERT_TRUE(send("hi", {}, "other").ok());
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& b : bodies) {
    EXPECT_NE(b.find(R"("project_id":)"), std::string::npos);
    EXPECT_EQ(b.find("project_files"), std::string::npos) << b;
    EXPECT_EQ(b.find("reads_closed"), std::string::npos) << b;
  }
  EXPECT_NE(bodies[0].find(R"("project_id":"p1")"), std::string::npos);
}

TEST_F(Chat, ReadsTwoFilesInARoundAndAnswersWithThem) {
  store_openai();
  std::filesystem::create_directories(tmp.path());
  {
    std::ofstream(tmp / "index.html") << "<h1>hello</h1>\n";
    std::ofstream(tmp / "app.js") << "console.log(1)\n";
  }
  list(tmp.path().string());
  // The stub answers every round alike: asking to read until reading is closed.
  stub.set("/chat/send", {200, R"({"provider":"openai","content":"done","read_request":["index.html","app.js"]})"});
  auto r = send("what is on the page?", {}, "p1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->contains("read_request"));
  ASSERT_TRUE(r->contains("files_read")) << r->dump();
  auto read = (*r)["files_read"].dump();
  EXPECT_NE(read.find("\"index.html\""), std::string::npos) << read;
  EXPECT_NE(read.find("\"app.js\""), std::string::npos) << read;
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[0].find(R"("project_files":["app.js","index.html"])"), std::string::npos) << bodies[0];
  EXPECT_EQ(bodies[0].find("project_reads"), std::string::npos);
  EXPECT_NE(bodies[1].find(R"("path":"index.html","content":"<h1>hello</h1>\n")"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find(R"("path":"app.js")"), std::string::npos);
  EXPECT_EQ(bodies[1].find("reads_closed"), std::string::npos);
  EXPECT_NE(bodies[2].find(R"("reads_closed":true)"), std::string::npos);
}

TEST_F(Chat, MessageOrHistoryHoldingAStoredKeyNeverLeaves) {
  store_openai();
  list(tmp.path().string());
  EXPECT_EQ(send("my key is " + held).error(),
            "Your message holds something that looks like a key, and I won't send that to the AI.");
  EXPECT_EQ(send("hi", {{"user", "earlier " + held}}, "p1").error(),
            "An earlier message in this chat holds something that looks like a key, and I won't send that to the AI.");
  EXPECT_TRUE(stub.requests().empty());
}

// Only what is surely the founder's key stops a message: probable keys are the composer's to ask
// about, and the AI's own turns never count, whatever they hold.
TEST_F(Chat, ProbableKeysAndTheAIsTurnsDoNotStopAMessage) {
  store_openai();
  stub.set("/chat/send", {200, R"({"provider":"openai","content":"ok"})"});
  const std::string probable = "Put DB_PASSWORD=supersecret99 in your .env file";
  ASSERT_EQ(HeldKeys(secrets).check(probable).level, message_check::Level::probable);
  EXPECT_TRUE(send("next question", {{"user", "where?"}, {"assistant", probable}}).ok());
  EXPECT_TRUE(send("next question", {{"assistant", "your key was " + held}}).ok());
  EXPECT_TRUE(send(probable).ok());
  EXPECT_TRUE(send("hi", {{"user", probable}}).ok());
  EXPECT_EQ(chat_bodies().size(), 4u);
  EXPECT_EQ(send("hi", {{"assistant", probable}, {"user", "mine: " + held}}).error(),
            "An earlier message in this chat holds something that looks like a key, and I won't send that to the AI.");
}

}  // namespace
}  // namespace murn
