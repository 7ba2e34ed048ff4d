// The project history as the build pipeline reaches it.
#include "murn/executor.h"

namespace murn::executor {
namespace {

// Until the history joins, a build stops after its tests with the commit-failed sentence.
class NoHistory : public BuildHistory {
 public:
  bool inside_another(const fs::path&) override { return false; }
  Result<bool> ensure_truth_rules(const fs::path&) override { return false; }
  Result<std::string> commit_exact(const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                                   const std::vector<std::string>&, const fs::path&) override {
    return fail("Failed to commit: no project history in this build");
  }
  Result<std::string> commit_changes(const std::string&, const std::vector<std::string>&, const fs::path&) override {
    return fail("Failed to commit: no project history in this build");
  }
  std::string history_busy_message(const std::string&, bool repo_notice) override { return commit_failed_message(repo_notice); }
  std::string inside_other_history_message(bool repo_notice) override { return commit_failed_message(repo_notice); }
  std::string commit_failed_message(bool) override {
    return "I wrote this change to your files, but I couldn't save it to your project's history, so nothing was saved "
           "to your project's history.";
  }
};

}  // namespace

std::unique_ptr<BuildHistory> project_history() { return std::make_unique<NoHistory>(); }

}  // namespace murn::executor
