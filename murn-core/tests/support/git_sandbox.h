// Git for tests that make histories: libgit2's user and system configuration pointed at a folder of
// the test's own (with or without an identity), the founder profile at nothing, so no case depends
// on the machine's git settings; and real git commands run as another program would.
#pragma once

#include <git2.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "murn/founder.h"
#include "support/temp_dir.h"

namespace murn::testing {

// A real git command in `dir` with an identity of its own; its output (stdout and stderr).
inline std::string git(const std::filesystem::path& dir, const std::string& args, int* status = nullptr) {
  std::string cmd = "git -C '" + dir.string() + "' -c user.name=Other -c user.email=other@example.org " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Holds the redirection for its lifetime; starts with an identity.
class GitSandbox {
 public:
  GitSandbox() {
    git_libgit2_init();
    for (int level : levels_) {
      git_buf buf = GIT_BUF_INIT;
      git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf);
      saved_.emplace_back(buf.ptr ? buf.ptr : "");
      git_buf_dispose(&buf);
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, config_home.path().c_str());
    }
    founder::use_profile_at(config_home / "no-founder.json");
    set_identity(true);
  }
  ~GitSandbox() {
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, levels_[i], saved_[i].c_str());
    }
  }
  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  void set_identity(bool on) {
    config_home.write(".gitconfig", on ? "[user]\n\tname = Ada Founder\n\temail = ada@example.org\n" : "");
  }

  TempDir config_home;

 private:
  std::vector<int> levels_{GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_SYSTEM,
                           GIT_CONFIG_LEVEL_PROGRAMDATA};
  std::vector<std::string> saved_;
};

}  // namespace murn::testing
