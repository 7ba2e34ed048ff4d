#include <gtest/gtest.h>

#include <optional>

#include "commands.h"
#include "fake_platform.h"
#include "murn/state.h"
#include "support/http_stub.h"
#include "worker_pool.h"

namespace murn::shell {
namespace {

struct DecisionsCommands : ::testing::Test {
  murn::testing::HttpStub stub;
  DaemonState state;
  testing::FakePlatform app;
  WorkerPool pool{2};
  Dispatcher dispatcher{command_table(), state, app, pool, [this](std::function<void()> fn) { app.run_on_main(std::move(fn)); }};

  void SetUp() override {
    state.token = std::string(64, 'e');
    state.port = static_cast<std::uint16_t>(stub.port());
  }

  Reply call(const std::string& name, json payload) {
    std::optional<Reply> answer;
    dispatcher.dispatch(name, std::move(payload), [&](Reply r) { answer = std::move(r); });
    EXPECT_TRUE(app.drain(1));
    return answer ? std::move(*answer) : Reply(fail("no answer"));
  }
};

TEST_F(DecisionsCommands, SearchArgumentsAreRefusedBeforeAnyRequest) {
  for (json limit : {json(4294967296ull), json(-1), json(2.5), json("5")}) {
    Reply r = call("truth_search", {{"projectId", "p1"}, {"query", "q"}, {"limit", limit}});
    ASSERT_FALSE(r.ok()) << limit;
    EXPECT_NE(r.error().find("`limit`"), std::string::npos) << r.error();
  }
  EXPECT_EQ(call("truth_search", {{"projectId", "p1"}}).error(), missing_key_text("truth_search", "query"));
  EXPECT_EQ(call("truth_search", {{"projectId", "a.b"}, {"query", "q"}}).error(), "Invalid project_id");
  EXPECT_TRUE(stub.requests().empty());

  stub.set("/projects/p1/truth/search?q=q&limit=4294967295", {200, R"({"results":[],"query":"q","total_results":0})"});
  Reply ok = call("truth_search", {{"projectId", "p1"}, {"query", "q"}, {"nodeType", nullptr}, {"limit", 4294967295u}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->dump(), R"({"results":[],"query":"q","total_results":0})");
}

TEST_F(DecisionsCommands, ListingWithoutStatusAsksWithoutAFilter) {
  stub.set("/projects/p1/truth/decisions?", {200, R"({"decisions":[],"total":0})"});
  stub.set("/projects/p1/truth/decisions?status=", {200, R"({"decisions":[],"total":3})"});
  EXPECT_EQ(call("truth_list_decisions", {{"projectId", "p1"}, {"status", nullptr}})->dump(),
            R"({"decisions":[],"total":0,"unreadable":[]})");
  EXPECT_EQ(call("truth_list_decisions", {{"projectId", "p1"}})->dump(), R"({"decisions":[],"total":0,"unreadable":[]})");
  EXPECT_EQ(call("truth_list_decisions", {{"projectId", "p1"}, {"status", ""}})->dump(),
            R"({"decisions":[],"total":3,"unreadable":[]})");
  EXPECT_EQ(stub.requests().size(), 3u);
}

}  // namespace
}  // namespace murn::shell
