#include "main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace murn::shell {
namespace {

// As before the event loop starts: nothing turns the default main context while a worker queues
// work on it. GLib's own invoke would take the unowned context and run the work on the worker.
TEST(QueueOnMain, WorkFromAWorkerWaitsForTheLoopsThread) {
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    queue_on_main([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  EXPECT_FALSE(ran.load());
  while (!ran.load()) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace murn::shell
