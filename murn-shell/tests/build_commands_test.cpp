/*
 * Tests the build commands and their stop registry. start_build checks an id and registers it in
 * BuildStops, and the registration lasts as long as the returned guard; stop sets that build's
 * shared flag. The BuildCommands fixture runs the real command table through a Dispatcher with an
 * in-memory secret store, a fake platform and two workers. Its call method dispatches, runs one
 * main-thread job for task commands and returns the Reply. Other tests cover refusals that happen
 * before anything is written or registered, where build_reply puts an interrupted build's put-back
 * note, a restore with nothing to restore, and the plan-key commands.
 */
#include <gtest/gtest.h>

#include "build_stops.h"
#include "commands.h"
#include "fake_platform.h"
#include "murn/keyring.h"
#include "murn/signing.h"
#include "murn/state.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"
#include "worker_pool.h"

namespace murn::shell {
namespace {

using murn::testing::TempDir;
using testing::FakePlatform;

TEST(BuildStops, IdRuleAndRegistration) {
  auto stops = std::make_shared<BuildStops>();
  // 64 characters is the longest id accepted; the bad list below covers one character too many, an
  // empty id, punctuation outside the allowed set and a non-ASCII letter.
  const std::string longest(64, 'a');
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a_b"), std::string("a/b"),
                                 std::string("a@b"), std::string("a`b"), std::string("é")}) {
    auto started = start_build(stops, bad);
    ASSERT_FALSE(started.ok()) << bad;
    EXPECT_EQ(started.error(), "I couldn't start the build. Try again.");
    // A refused id is never registered, so stopping it finds nothing.
    EXPECT_FALSE(stops->stop(bad));
  }
  {
    auto running = start_build(stops, longest);
    ASSERT_TRUE(running.ok());
    EXPECT_TRUE(stops->stop(longest));
    // stop returns true and sets the atomic flag that the running build holds.
    EXPECT_TRUE((*running)->flag()->load());
  }
  EXPECT_FALSE(stops->stop(longest)) << "dropping the guard deregisters the id";
}

TEST(BuildStops, AReusedIdKeepsTheLaterBuildStoppable) {
  auto stops = std::make_shared<BuildStops>();
  auto first = start_build(stops, "same-id");
  auto second = start_build(stops, "same-id");
  ASSERT_TRUE(first.ok() && second.ok());
  // Dropping the first guard must not remove the second one's registration under the same id, so
  // the later build can still be stopped.
  first->reset();
  EXPECT_TRUE(stops->stop("same-id"));
  EXPECT_TRUE((*second)->flag()->load());
}

struct BuildCommands : ::testing::Test {
  // app_data points into a fresh temporary folder; held_keys reads the same secret store that the
  // tests write to.
  BuildCommands() {
    state.app_data = tmp / "data";
    state.token = std::string(64, 'b');
    state.secrets = secrets;
    state.build_stops = std::make_shared<BuildStops>();
    state.held_keys = std::make_shared<HeldKeys>(secrets);
  }
  Reply call(const std::string& name, json payload) {
    const Command* cmd = dispatcher.find(name);
    EXPECT_NE(cmd, nullptr) << name;
    std::optional<Reply> answer;
    dispatcher.dispatch(name, std::move(payload), [&](Reply r) { answer = std::move(r); });
    // A task command answers only once the fake platform runs the main-thread job its worker
    // queued.
    if (cmd && cmd->runs == Runs::Task) {
      EXPECT_TRUE(app.drain(1));
    }
    // A call that never answered becomes a failure, so the test fails on the value and never
    // dereferences an empty optional.
    return answer ? std::move(*answer) : Reply(fail("no answer"));
  }
  json run_args(std::string build_id) {
    // threadId is sent as null; buildId is the only field the tests change.
    return {{"provider", "openai"}, {"model", "m"}, {"blueprintId", "plan-1"}, {"projectId", "p"},
            {"projectPath", tmp.path().string()}, {"buildId", build_id}, {"threadId", nullptr}};
  }

  TempDir tmp;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  DaemonState state;
  FakePlatform app;
  WorkerPool pool{2};
  // The last argument sends worker results through the fake platform's main-thread queue, which
  // drain then runs.
  Dispatcher dispatcher{command_table(), state, app, pool, [this](std::function<void()> fn) { app.run_on_main(std::move(fn)); }};
};

TEST_F(BuildCommands, EarlyAnswersTouchNothingAndLeaveNoRegistration) {
  // The id check comes first; a valid id next hits the missing provider key, and b-1 is not left
  // registered afterwards.
  EXPECT_EQ(call("executor_run", run_args("bad id")).error(), "I couldn't start the build. Try again.");
  EXPECT_EQ(call("executor_run", run_args("b-1")).error(),
            "There's no OpenAI key on this computer yet. Add one in Settings → API Keys.");
  EXPECT_FALSE(state.build_stops->stop("b-1"));
  // Once a provider key is stored, the next refusal is the missing signing key, and no .murn
  // folder has been made in the project.
  ASSERT_TRUE(secrets->store("com.quorvane.murn", "openai", "sk-x", "k").ok());
  auto no_signing_key = call("executor_run", run_args("b-2"));
  EXPECT_TRUE(no_signing_key.error().starts_with("Signing key not found")) << no_signing_key.error();
  EXPECT_FALSE(std::filesystem::exists(tmp / ".murn"));
  // A payload missing the other required fields fails the call.
  EXPECT_FALSE(call("executor_run", {{"provider", "openai"}}).ok());
}

// The put-back of an interrupted build travels beside the build's own answer, never inside it.
TEST(BuildReplies, ThePutBackHasAFieldOfItsOwn) {
  const executor::PutBackNote put_back{
      "The last build was interrupted before it finished, so I put back every file it had changed.", "thread-2",
      "plan-0", true};
  const ordered_json note{{"sentence", put_back.sentence}, {"thread_id", "thread-2"}, {"blueprint_id", "plan-0"},
                          {"build_again", true}};
  executor::ExecutorRunResult written;
  written.files_written = {"index.html"};
  written.put_back = put_back;
  // build_reply takes the run outcome and an optional note; on success the note goes under
  // put_back and error is null.
  auto ok = build_reply({written, put_back});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["put_back"], note);
  EXPECT_TRUE((*ok)["error"].is_null());

  // Without a note, a failed run stays a failed reply.
  auto plain = build_reply({fail("Stopped. Nothing was changed."), std::nullopt});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "Stopped. Nothing was changed.");

  // A failure with a note becomes a success that carries the failure text under failed, so the
  // page still learns what was put back.
  auto both = build_reply({fail("Stopped. Nothing was changed."), put_back});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, (ordered_json{{"failed", "Stopped. Nothing was changed."}, {"put_back", note}}));
}

TEST_F(BuildCommands, OpeningAFolderWithNoPointAnswersNull) {
  // A folder with nothing to restore answers null; leaving out projectId fails the call.
  auto answer = call("restore_interrupted_build", {{"projectPath", tmp.path().string()}, {"projectId", "p1"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, nullptr);
  EXPECT_FALSE(call("restore_interrupted_build", {{"projectPath", tmp.path().string()}}).ok());
}

TEST_F(BuildCommands, StopAnswersNullAndSaysWhatItFound) {
  auto running = start_build(state.build_stops, "b-3");
  ASSERT_TRUE(running.ok());
  // Captures stderr so the test can count what the stop command logs.
  murn::testing::CaptureStderr err;
  EXPECT_EQ(*call("executor_stop", {{"buildId", "b-3"}}), nullptr);
  EXPECT_EQ(*call("executor_stop", {{"buildId", "unknown"}}), nullptr);
  // Unknown and malformed ids both answer null instead of an error, and each is logged as no such
  // build.
  EXPECT_EQ(*call("executor_stop", {{"buildId", "in/valid"}}), nullptr);
  auto log = err.text();
  EXPECT_NE(log.find("[MURN Executor] Stop requested (build running)"), std::string::npos);
  std::size_t none = 0;
  for (auto at = log.find("Stop requested (no such build running)"); at != std::string::npos;
       at = log.find("Stop requested (no such build running)", at + 1))
    ++none;
  EXPECT_EQ(none, 2u);
  EXPECT_TRUE((*running)->flag()->load());
}

}  // namespace
}  // namespace murn::shell

namespace murn::shell {
namespace {

TEST_F(BuildCommands, PlanKeyCommands) {
  // The recording desktop keeps every reveal request; it stays empty here because there is no plan
  // key to reveal.
  auto desktop = std::make_shared<RecordingDesktop>();
  state.desktop = desktop;
  EXPECT_EQ(*call("plan_key_to_reveal", {{"projectPath", "relative"}}), nullptr);
  // For a relative path, the lookup answers null, but the reveal fails with the file-manager text.
  EXPECT_EQ(call("reveal_plan_key", {{"projectPath", "relative"}}).error(), "The file manager didn't open.");
  EXPECT_EQ(*call("plan_key_to_reveal", {{"projectPath", tmp.path().string()}}), nullptr);
  EXPECT_EQ(*call("reveal_plan_key", {{"projectPath", tmp.path().string()}}), nullptr);
  EXPECT_TRUE(desktop->revealed.empty());
  // No service answers here: the plan check cannot tell, and says nothing.
  EXPECT_EQ(*call("plan_build_check", {{"projectId", "p"}, {"blueprintId", "plan-1"}}), nullptr);
}

}  // namespace
}  // namespace murn::shell
