// A Platform for tests: records events, runs main-thread work when drained, answers with a
// RecordingDesktop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "murn/desktop.h"
#include "platform.h"

namespace murn::shell::testing {

class FakePlatform : public Platform {
 public:
  void run_on_main(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void emit(std::string_view event, const json& payload) override { events.emplace_back(std::string(event), payload); }
  std::string version() const override { return "0.1.0"; }
  Desktop& desktop() override { return desktop_; }
  void refresh_open_recent() override { ++refreshes; }
  void quit() override { ++quits; }

  // Runs queued main-thread work until `count` jobs ran or the wait gives up (a hang fails the test).
  bool drain(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    for (std::size_t done = 0; done < count; ++done) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, limit, [&] { return !queued_.empty(); })) return false;
        fn = std::move(queued_.front());
        queued_.pop_front();
      }
      fn();
    }
    return true;
  }

  std::vector<std::pair<std::string, json>> events;
  int refreshes = 0, quits = 0;

 private:
  RecordingDesktop desktop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queued_;
};

}  // namespace murn::shell::testing
