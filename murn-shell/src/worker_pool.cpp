#include "worker_pool.h"

#include <chrono>
#include <thread>

namespace murn::shell {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  drained_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // An idle thread already woken for an earlier job stays counted as idle until it takes that job,
  // so only idle threads beyond the queued jobs are free to take this one.
  if (jobs_.size() > idle_ && threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { work(); }).detach();
  } else {
    wake_.notify_one();
  }
}

std::size_t WorkerPool::idle_threads() {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, std::chrono::seconds(30), [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) drained_.notify_all();
}

}  // namespace murn::shell
