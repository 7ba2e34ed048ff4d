// Runs support/https_fake.py with a certificate made for the run (openssl req), for tests of
// outside HTTPS calls. Needs python3 and openssl; ok() is false when either is missing.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace murn::testing {

class HttpsFake {
 public:
  HttpsFake() {
    // One certificate for the server, another that the client may be told to trust instead.
    for (const char* name : {"server", "stranger"}) {
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                        (dir_ / (std::string(name) + ".key")).string() + "' -out '" +
                        (dir_ / (std::string(name) + ".pem")).string() + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return;
    }
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = std::string(MURN_SOURCE_DIR) + "/murn-core/tests/support/https_fake.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, cert(), (dir_ / "server.key").string(), log()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~HttpsFake() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ok() const { return port_ > 0; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string cert() const { return (dir_ / "server.pem").string(); }
  std::string stranger_cert() const { return (dir_ / "stranger.pem").string(); }
  std::string log() const { return (dir_ / "requests.jsonl").string(); }
  // The request lines logged so far.
  std::vector<std::string> requests() const {
    std::ifstream in(log());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace murn::testing
