/*
 * Runs the founder record and receipt verification commands through the real dispatcher, with app
 * data in a temporary folder. call dispatches and, when told the command is a task, drains one
 * main-thread job before taking the reply; founder commands answer during dispatch, verify_receipt
 * on a worker.
 */
#include <gtest/gtest.h>

#include <optional>

#include "commands.h"
#include "fake_platform.h"
#include "murn/state.h"
#include "support/temp_dir.h"
#include "worker_pool.h"

namespace murn::shell {
namespace {

struct RecordsCommands : ::testing::Test {
  murn::testing::TempDir data;
  DaemonState state;
  testing::FakePlatform app;
  WorkerPool pool{2};
  Dispatcher dispatcher{command_table(), state, app, pool, [this](std::function<void()> fn) { app.run_on_main(std::move(fn)); }};

  // Each test gets its own app data folder, so the founder record starts unset.
  void SetUp() override { state.app_data = data.path(); }

  // Here the caller says whether to drain, and a missing answer is itself a test failure.
  Reply call(const std::string& name, json payload, bool task) {
    std::optional<Reply> answer;
    dispatcher.dispatch(name, std::move(payload), [&](Reply r) { answer = std::move(r); });
    if (task) {
      EXPECT_TRUE(app.drain(1));
    }
    EXPECT_TRUE(answer.has_value());
    return answer ? std::move(*answer) : Reply(fail("no answer"));
  }
};

// An unset record reads as empty and unasked; setting trims the name and marks it asked; an email
// with a space is refused, and leaving out email is a missing-key error rather than an empty
// value.
TEST_F(RecordsCommands, FounderRoundTrip) {
  EXPECT_EQ(call("founder_get", json::object(), false)->dump(), R"({"name":"","email":"","asked":false})");
  EXPECT_EQ(call("founder_set", {{"name", " Ada "}, {"email", "a@b"}}, false)->dump(),
            R"({"name":"Ada","email":"a@b","asked":true})");
  EXPECT_EQ(call("founder_set", {{"name", "Ada"}, {"email", "a b"}}, false).error(),
            "That doesn't look like an email address. You can also leave it empty.");
  EXPECT_EQ(call("founder_set", {{"name", "Ada"}}, false).error(), missing_key_text("founder_set", "email"));
}

// A receipt id that climbs a folder still gets an ok reply, with the failure in its outcome and
// error fields; only a missing argument makes the reply itself an error.
TEST_F(RecordsCommands, VerifyReceiptAnswersOnAWorker) {
  Reply bad = call("verify_receipt", {{"projectPath", "/p"}, {"receiptId", "../x"}}, true);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)["outcome"], "failed");
  EXPECT_EQ((*bad)["error"], "Invalid receipt id");
  EXPECT_EQ(call("verify_receipt", {{"projectPath", "/p"}}, true).error(), missing_key_text("verify_receipt", "receiptId"));
}

}  // namespace
}  // namespace murn::shell
