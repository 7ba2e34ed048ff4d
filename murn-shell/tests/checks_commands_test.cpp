/*
 * Tests check_message_for_key through the real command table. The held keys are read from an
 * in-memory secret store, and call dispatches the command, runs its one main-thread job and
 * returns the answer. The verdict is clear, key_found with the byte range of the match, or
 * could_not_check when the store cannot be read.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "commands.h"
#include "fake_platform.h"
#include "murn/keyring.h"
#include "murn/message_check.h"
#include "murn/state.h"
#include "worker_pool.h"

namespace murn::shell {
namespace {

struct ChecksCommands : ::testing::Test {
  DaemonState state;
  testing::FakePlatform app;
  WorkerPool pool{2};
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  Dispatcher dispatcher{command_table(), state, app, pool, [this](std::function<void()> fn) { app.run_on_main(std::move(fn)); }};

  void SetUp() override { state.held_keys = std::make_shared<HeldKeys>(store); }

  Reply call(json payload) {
    std::optional<Reply> answer;
    dispatcher.dispatch("check_message_for_key", std::move(payload), [&](Reply r) { answer = std::move(r); });
    EXPECT_TRUE(app.drain(1));
    EXPECT_TRUE(answer.has_value());
    return answer ? std::move(*answer) : Reply(fail("no answer"));
  }
};

TEST_F(ChecksCommands, CheckMessageForKeyAnswersTheVerdict) {
  ASSERT_TRUE(store->store("com.quorvane.murn", "groq", std::string("gq7Lm2") + "Rt9Vw4", "key"));
  EXPECT_EQ(answer_text(*call({{"message", "hello"}})), R"({"verdict":"clear"})");
  // The stored key starts at byte 2 and is 12 bytes long, so the range runs from 2 to 14.
  EXPECT_EQ(answer_text(*call({{"message", std::string("x gq7Lm2") + "Rt9Vw4"}})),
            R"({"verdict":"key_found","level":"certain","at":[{"start":2,"end":14}]})");
  store->set_unavailable(true);
  // invalidate drops the cached keys, so the next check reads the store again and finds it
  // unavailable.
  state.held_keys->invalidate();
  EXPECT_EQ(answer_text(*call({{"message", "hello"}})), R"({"verdict":"could_not_check"})");
  EXPECT_EQ(call(json::object()).error(), missing_key_text("check_message_for_key", "message"));
}

}  // namespace
}  // namespace murn::shell
