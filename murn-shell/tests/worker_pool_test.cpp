#include "worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace murn::shell {
namespace {

// Waits until the pool has `count` idle threads (a hang fails the test).
bool wait_idle(WorkerPool& pool, std::size_t count) {
  for (int i = 0; i < 4000; ++i) {
    if (pool.idle_threads() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// From a pool with one idle thread: a long job, then a quick one sent at once. The idle thread
// is woken for the long job; the quick one must get a thread of its own rather than wait.
TEST(WorkerPool, QuickJobDoesNotWaitBehindALongOne) {
  for (int round = 0; round < 10; ++round) {
    WorkerPool pool{8};
    std::promise<void> warmed;
    pool.submit([&] { warmed.set_value(); });
    warmed.get_future().wait();
    ASSERT_TRUE(wait_idle(pool, 1));

    std::promise<void> release_long;
    std::shared_future<void> released = release_long.get_future().share();
    std::promise<void> quick_done;
    pool.submit([released] { released.wait(); });
    pool.submit([&] { quick_done.set_value(); });
    bool quick_ran = quick_done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release_long.set_value();
    ASSERT_TRUE(quick_ran) << "round " << round << ": the quick job waited for the long one";
  }
}

TEST(WorkerPool, JobsBeyondTheCapWaitForAFreeThread) {
  WorkerPool pool{1};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> second_done;
  pool.submit([released] { released.wait(); });
  pool.submit([&] { second_done.set_value(); });
  auto second = second_done.get_future();
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace murn::shell
