/*
 * Tests the Dispatcher against a small local command table. Each Command gives a name, whether it
 * runs inline or as a task on the worker pool, a function that turns a worker failure into a
 * reply, and a body that reads arguments through CommandContext. Inline commands answer before
 * dispatch returns. Task commands run on a worker and answer through the main-thread queue, which
 * drain runs. The globals let two task_waits bodies wait for each other across workers, and the
 * last tests check the real table's names and which of its commands must run on workers.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <stdexcept>

#include "fake_platform.h"
#include "murn/state.h"
#include "worker_pool.h"

namespace murn::shell {
namespace {

using testing::FakePlatform;

std::promise<void>* g_release = nullptr;
std::shared_future<void>* g_released = nullptr;
std::atomic<int> g_started{0};

// Each row gives a name, a run mode, a worker-failure mapper and a body; join_error produces the
// standard text such as "Task join error: task panicked: boom".
const Command test_table[] = {
    {"echo", Runs::Inline, join_error,
     [](const CommandContext& c) -> Reply {
       auto m = c.args.text("message");
       if (!m) return fail(m.error());
       return json(*m);
     }},
    {"inline_throws", Runs::Inline, join_error, [](const CommandContext&) -> Reply { throw std::runtime_error("bad"); }},
    {"task_echo", Runs::Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto m = c.args.text("message");
       if (!m) return fail(m.error());
       return json(*m + " from a worker");
     }},
    {"task_throws", Runs::Task, join_error, [](const CommandContext&) -> Reply { throw std::runtime_error("boom"); }},
    {"task_throws_custom", Runs::Task, [](std::string_view) -> Reply { return fail("no icon"); },
     [](const CommandContext&) -> Reply { throw 42; }},
    {"task_waits", Runs::Task, join_error,
     [](const CommandContext&) -> Reply {
       ++g_started;
       // Both calls must be running at once for either to finish.
       if (g_started == 2) g_release->set_value();
       // The 20-second bound stops a hang when the second call never starts; "serialised" then
       // shows that the calls ran one after the other.
       if (g_released->wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("serialised");
       return json(true);
     }},
};

struct DispatcherTest : ::testing::Test {
  DaemonState state;
  FakePlatform app;
  // Eight workers leave room for both task_waits bodies to run at once.
  WorkerPool pool{8};
  Dispatcher dispatcher{test_table, state, app, pool, [this](std::function<void()> fn) { app.run_on_main(std::move(fn)); }};

  // Dispatches and returns the answer, draining main-thread work for task commands.
  Reply call(const std::string& name, json payload, bool task) {
    std::optional<Reply> answer;
    dispatcher.dispatch(name, std::move(payload), [&](Reply r) { answer = std::move(r); });
    if (task) {
      EXPECT_FALSE(answer.has_value()) << "a task must not answer before its worker ran";
      EXPECT_TRUE(app.drain(1));
    }
    EXPECT_TRUE(answer.has_value());
    return answer ? std::move(*answer) : Reply(fail("no answer"));
  }
};

TEST_F(DispatcherTest, UnknownNamesAnswerNotFound) {
  // Lookup is exact: a case change, a trailing space or an empty name all miss.
  for (const char* name : {"Echo", "echo ", "", "chat_Send"}) {
    Reply r = call(name, json::object(), false);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), command_not_found_text(name));
  }
}

TEST_F(DispatcherTest, InlineAnswersBeforeReturning) {
  // Extra keys such as level are ignored by the body.
  Reply r = call("echo", {{"message", "hi"}, {"level", "info"}}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, json("hi"));
}

TEST_F(DispatcherTest, DecodingFailuresStopTheBody) {
  Reply missing = call("echo", json::object(), false);
  EXPECT_EQ(missing.error(), missing_key_text("echo", "message"));
  Reply wrong = call("echo", {{"message", 3}}, false);
  // Each decoding failure has its own text: a missing key, a wrong type with the decoder's
  // message, and a payload that is not an object.
  EXPECT_EQ(wrong.error(), invalid_args_text("echo", "message", "invalid type: number, expected a string"));
  Reply bytes = call("echo", "raw", false);
  EXPECT_EQ(bytes.error(), bytes_payload_text("echo"));
}

TEST_F(DispatcherTest, InlineBodyThatThrowsFailsOnlyItsCall) {
  Reply r = call("inline_throws", json::object(), false);
  ASSERT_FALSE(r.ok());
  // The thrown message shows up in the error, and the dispatcher keeps serving the calls that
  // follow.
  EXPECT_NE(r.error().find("bad"), std::string::npos);
  EXPECT_TRUE(call("echo", {{"message", "still here"}}, false).ok());
}

TEST_F(DispatcherTest, TaskAnswersOnTheMainThreadAfterItsWorker) {
  Reply r = call("task_echo", {{"message", "hi"}}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, json("hi from a worker"));
  Reply missing = call("task_echo", json::object(), true);
  EXPECT_EQ(missing.error(), missing_key_text("task_echo", "message"));
}

TEST_F(DispatcherTest, TaskWhoseWorkerThrowsAnswersItsWorkerFailure) {
  Reply r = call("task_throws", json::object(), true);
  ASSERT_FALSE(r.ok());
  // A std::exception thrown on a worker comes back through join_error with its message.
  EXPECT_EQ(r.error(), "Task join error: task panicked: boom");
  Reply custom = call("task_throws_custom", json::object(), true);
  EXPECT_EQ(custom.error(), "no icon");
}

TEST_F(DispatcherTest, TwoTasksRunTogether) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  g_release = &release;
  g_released = &released;
  // The body reads these globals, so they are set and reset before both dispatches.
  g_started = 0;
  std::vector<Reply> answers;
  for (int i = 0; i < 2; ++i) {
    dispatcher.dispatch("task_waits", json::object(), [&](Reply r) { answers.push_back(std::move(r)); });
  }
  // Two main-thread jobs deliver both answers; if the bodies ran one at a time, the first would
  // time out and fail.
  ASSERT_TRUE(app.drain(2));
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_TRUE(a.ok()) << a.error();
}

TEST(CommandTable, NamesAreUniqueSnakeCase) {
  std::set<std::string_view> seen;
  // A name must start with a lowercase letter, followed only by lowercase letters, digits or
  // underscores.
  std::regex snake("[a-z][a-z0-9_]*");
  for (const auto& c : command_table()) {
    EXPECT_TRUE(seen.insert(c.name).second) << "twice: " << c.name;
    EXPECT_TRUE(std::regex_match(std::string(c.name), snake)) << c.name;
    EXPECT_NE(c.body, nullptr) << c.name;
    // Task rows must have a failure mapper, because a worker body may throw.
    if (c.runs == Runs::Task) {
      EXPECT_NE(c.worker_failure, nullptr) << c.name;
    }
  }
}

TEST(CommandTable, CallsThatWaitOnTheServiceRunOnWorkers) {
  // These wait for the service (up to 90 s); inline they would freeze the window.
  const std::set<std::string_view> waiting = {"list_projects", "session_list",   "session_load",     "session_save",
                                              "session_delete", "session_rename", "transcribe_audio"};
  for (const auto& c : command_table()) {
    if (waiting.count(c.name)) {
      EXPECT_EQ(c.runs, Runs::Task) << c.name;
    }
  }
}

TEST(CommandTable, RevealsRunOnWorkers) {
  // A reveal asks the file manager over D-Bus and may wait seconds for its answer.
  std::size_t reveals = 0;
  for (const auto& c : command_table()) {
    if (!c.name.starts_with("reveal_")) continue;
    ++reveals;
    EXPECT_EQ(c.runs, Runs::Task) << c.name;
  }
  // Exactly three commands in the table start with reveal_.
  EXPECT_EQ(reveals, 3u);
}

}  // namespace
}  // namespace murn::shell
