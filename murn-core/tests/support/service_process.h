// The real background service (python3 -s -m src.main) in a scratch data folder, for tests that
// talk to it. port() is 0 when it did not come up within ten seconds.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "murn/files.h"
#include "murn/json.h"

namespace murn::testing {

// Spawns the service with a minimal environment and polls its data folder until the service writes
// the port it listens on.
class ServiceProcess {
 public:
  ServiceProcess(const std::filesystem::path& service_dir, const std::filesystem::path& data, const std::string& token) {
    // The child gets only these four variables; HOME points at the data folder as well.
    std::vector<std::string> env_text = {"MURN_DAEMON_TOKEN=" + token, "MURN_APP_DATA_DIR=" + data.string(),
                                         "PATH=/usr/bin:/bin", "HOME=" + data.string()};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Python's -s flag keeps the user site-packages folder off the module path.
    std::string python = "/usr/bin/python3", s = "-s", m = "-m", mod = "src.main";
    char* argv[] = {python.data(), s.data(), m.data(), mod.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child starts in service_dir, so -m src.main is resolved from that folder.
    posix_spawn_file_actions_addchdir_np(&actions, service_dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // 200 rounds of 50 ms give the ten-second limit. The loop ends at the first non-zero port or
    // at once if the spawn failed.
    for (int i = 0; i < 200 && pid_ > 0 && !port_; ++i) {
      if (auto text = read_file(data / "runtime.json")) {
        auto parsed = parse_strict(*text);
        // A missing, partly written or unparsable runtime.json leaves port_ at 0, and the file is
        // read again in the next round.
        if (parsed && parsed->is_object() && parsed->contains("port")) port_ = (*parsed)["port"].get<int>();
      }
      if (!port_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Stops the child and reaps it, so it does not outlive the test.
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace murn::testing
