/*
 * Tests decision-record commands against an HttpStub that gives fixed answers at set request paths
 * and records every request. The fixture points the daemon port at the stub and sets a token; call
 * dispatches a task command and runs its one main-thread job. Arguments and drafts are checked
 * before any request is sent. When a created or re-statused decision file lies inside a git
 * repository, it is committed, and a history field reports whether it was saved and, if not, why.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "commands.h"
#include "fake_platform.h"
#include "murn/state.h"
#include "support/git_sandbox.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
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
    // Every request goes to the stub's port, so stub.requests lists all requests the commands
    // made.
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
  // limit must be an unsigned 32-bit integer; a value one past the maximum, a negative, a fraction
  // and a string each fail with an error naming the field.
  for (json limit : {json(4294967296ull), json(-1), json(2.5), json("5")}) {
    Reply r = call("truth_search", {{"projectId", "p1"}, {"query", "q"}, {"limit", limit}});
    ASSERT_FALSE(r.ok()) << limit;
    EXPECT_NE(r.error().find("`limit`"), std::string::npos) << r.error();
  }
  EXPECT_EQ(call("truth_search", {{"projectId", "p1"}}).error(), missing_key_text("truth_search", "query"));
  // A project id containing a dot is refused before any request.
  EXPECT_EQ(call("truth_search", {{"projectId", "a.b"}, {"query", "q"}}).error(), "Invalid project_id");
  EXPECT_TRUE(stub.requests().empty());

  // The stub key is the exact request path, so the largest allowed limit appears unchanged in the
  // query.
  stub.set("/projects/p1/truth/search?q=q&limit=4294967295", {200, R"({"results":[],"query":"q","total_results":0})"});
  Reply ok = call("truth_search", {{"projectId", "p1"}, {"query", "q"}, {"nodeType", nullptr}, {"limit", 4294967295u}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The search answer is passed back exactly as the service wrote it.
  EXPECT_EQ(ok->dump(), R"({"results":[],"query":"q","total_results":0})");
}

TEST_F(DecisionsCommands, ListingWithoutStatusAsksWithoutAFilter) {
  // The two paths answer with different totals, so each reply shows which query was sent.
  stub.set("/projects/p1/truth/decisions?", {200, R"({"decisions":[],"total":0})"});
  stub.set("/projects/p1/truth/decisions?status=", {200, R"({"decisions":[],"total":3})"});
  // A null or absent status sends no filter, an empty string still sends status=, and every reply
  // gains an empty unreadable list.
  EXPECT_EQ(call("truth_list_decisions", {{"projectId", "p1"}, {"status", nullptr}})->dump(),
            R"({"decisions":[],"total":0,"unreadable":[]})");
  EXPECT_EQ(call("truth_list_decisions", {{"projectId", "p1"}})->dump(), R"({"decisions":[],"total":0,"unreadable":[]})");
  EXPECT_EQ(call("truth_list_decisions", {{"projectId", "p1"}, {"status", ""}})->dump(),
            R"({"decisions":[],"total":3,"unreadable":[]})");
  EXPECT_EQ(stub.requests().size(), 3u);
}

// A complete draft; the tests below remove fields from copies of it or add fields to them.
const json kDraft = {{"title", "Blue links"}, {"decision", "Links are blue"}, {"rationale", "r"},
                     {"author", "MURN"},  {"status", "noted"}};

TEST_F(DecisionsCommands, ADraftThatDoesNotReadNeverReachesTheService) {
  json no_author = kDraft;
  // Without author the draft does not read, and the error names the draft field.
  no_author.erase("author");
  Reply r = call("truth_create_decision", {{"projectId", "p1"}, {"draft", no_author}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("`draft`"), std::string::npos) << r.error();
  json bad_confirmation = kDraft;
  // A confirmation whose shape does not read is refused as well.
  bad_confirmation["confirmation"] = {{"reply", "yes"}};
  EXPECT_FALSE(call("truth_create_decision", {{"projectId", "p1"}, {"draft", bad_confirmation}}).ok());
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(DecisionsCommands, TheFolderComesFromTheAnsweredPathWithoutAskingForTheProjectList) {
  murn::testing::GitSandbox sandbox;
  murn::testing::TempDir site;
  // The site folder becomes a git repository on branch main, so the decision file written below
  // lies inside a repository.
  murn::testing::git(site.path(), "init -q -b main");
  // The project list fails (nothing answers /projects): the history save still happens.
  std::string file = (site / ".murn/truth/decisions/n1.json").string();
  std::filesystem::create_directories(site / ".murn/truth/decisions");
  std::ofstream(file) << R"({"id":"n1","title":"Blue links","status":"noted"})";
  // The service answers with the path of the file the test wrote; the folder is found from that
  // path, not from the project list.
  stub.set("/projects/p1/truth/decisions", {200, json{{"id", "n1"}, {"path", file}, {"indexed", 1}}.dump()});
  Reply created = call("truth_create_decision", {{"projectId", "p1"}, {"draft", kDraft}, {"buildSave", nullptr}});
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ((*created)["history"]["saved"], true) << created->dump();
  // No request was ever sent to /projects.
  for (const auto& r : stub.requests()) EXPECT_NE(r.rfind("GET /projects ", 0), 0u) << r;
  // The commit subject marks the record as a note and not the user's decision, followed by its
  // title.
  EXPECT_EQ(murn::testing::trimmed(murn::testing::git(site.path(), "log -1 --format=%s")),
            "MURN's note, not your decision: Blue links");

  // The status change of that committed file is committed the same way.
  std::ofstream(file, std::ios::trunc) << R"({"id":"n1","title":"Blue links","status":"archived"})";
  stub.set("/projects/p1/truth/decisions/n1/status",
           {200, json{{"id", "n1"}, {"path", file}, {"previous_status", "noted"}, {"status", "archived"},
                      {"indexed", 1}}.dump()});
  // Changing the status of a committed file commits the change too.
  Reply changed = call("truth_promote_decision", {{"projectId", "p1"}, {"decisionId", "n1"}, {"status", "archived"}});
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ((*changed)["history"]["saved"], true) << changed->dump();

  // A file that cannot be placed: no folder for a new one, and no history at all for a change.
  murn::testing::TempDir elsewhere;
  std::string loose = (elsewhere / "n2.json").string();
  stub.set("/projects/p1/truth/decisions", {200, json{{"id", "n2"}, {"path", loose}, {"indexed", 1}}.dump()});
  // A path outside any project folder: creating the decision still succeeds, and history reports
  // it unsaved with code no_folder.
  Reply unplaced = call("truth_create_decision", {{"projectId", "p1"}, {"draft", kDraft}});
  ASSERT_TRUE(unplaced.ok()) << unplaced.error();
  EXPECT_EQ(unplaced->dump(),
            R"({"id":"n2","path":")" + loose + R"(","indexed":1,"skipped":[],"index_error":null,)"
            R"("history":{"saved":false,"commit":null,"code":"no_folder",)"
            R"("reason":"the project folder it belongs to is missing"}})");
  stub.set("/projects/p1/truth/decisions/n2/status",
           {200, json{{"id", "n2"}, {"path", loose}, {"previous_status", "noted"}, {"status", "archived"},
                      {"indexed", 1}}.dump()});
  Reply unplaced_change = call("truth_promote_decision", {{"projectId", "p1"}, {"decisionId", "n2"}, {"status", "archived"}});
  ASSERT_TRUE(unplaced_change.ok()) << unplaced_change.error();
  // A status change for such a file has null history.
  EXPECT_TRUE((*unplaced_change)["history"].is_null()) << unplaced_change->dump();

  // A status change of a file that was never committed has no history.
  std::string fresh = (site / ".murn/truth/decisions/n3.json").string();
  std::ofstream(fresh) << R"({"id":"n3","title":"t","status":"archived"})";
  stub.set("/projects/p1/truth/decisions/n3/status",
           {200, json{{"id", "n3"}, {"path", fresh}, {"previous_status", "noted"}, {"status", "archived"},
                      {"indexed", 1}}.dump()});
  // n3 was written but never committed, so its change also has null history.
  Reply changed_fresh = call("truth_promote_decision", {{"projectId", "p1"}, {"decisionId", "n3"}, {"status", "archived"}});
  ASSERT_TRUE(changed_fresh.ok()) << changed_fresh.error();
  EXPECT_EQ(changed_fresh->dump(),
            R"({"id":"n3","path":")" + fresh + R"(","previous_status":"noted","status":"archived","skipped":[],)"
            R"("indexed":1,"index_error":null,"history":null})");

  // An answer that does not read fails the call, and nothing is committed.
  std::string before = murn::testing::git(site.path(), "rev-parse HEAD");
  // The extra x field makes the service answer unreadable: the call fails with the parse text, and
  // HEAD does not move.
  stub.set("/projects/p1/truth/decisions", {200, json{{"id", "n1"}, {"path", file}, {"indexed", 1}, {"x", 1}}.dump()});
  Reply unread = call("truth_create_decision", {{"projectId", "p1"}, {"draft", kDraft}});
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().rfind("Failed to parse daemon response for /truth/decisions: ", 0), 0u) << unread.error();
  EXPECT_EQ(murn::testing::git(site.path(), "rev-parse HEAD"), before);
}

}  // namespace
}  // namespace murn::shell
