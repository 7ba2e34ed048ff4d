// A pool of blocking workers: each job runs on a thread of its own choosing and may block for as long
// as it needs (a chat call waits up to 11 minutes). Threads are started as jobs arrive, up to a cap,
// and end after a while without work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace murn::shell {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 64);
  // Waits for every queued and running job to finish.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`. A job must not throw (the dispatcher wraps bodies).
  void submit(std::function<void()> job);

  // Threads waiting for work.
  std::size_t idle_threads();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable wake_, drained_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace murn::shell
