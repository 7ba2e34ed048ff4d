// The project history and the design engine as the build pipeline reaches them.
#include "murn/daemon.h"
#include "murn/doln.h"
#include "murn/executor.h"
#include "murn/history.h"

namespace murn::executor {
namespace {

// Adapts the BuildHistory interface to the executor's free functions of the same names, so the
// build pipeline reaches the project history through one object. It keeps no state of its own.
class ProjectHistory : public BuildHistory {
 public:
  // True only when the history found at root reports that it lies inside another history, meaning
  // inside_another() returns non-null.
  bool inside_another(const fs::path& root) override { return history_at(root).inside_another() != nullptr; }
  Result<bool> ensure_truth_rules(const fs::path& root) override { return ensure_truth_rules_in_gitignore(root); }
  Result<std::string> commit_exact(const std::string& message,
                                   const std::vector<std::pair<std::string, std::string>>& files,
                                   const std::vector<std::string>& extra, const fs::path& root) override {
    // The interface passes files as path and bytes pairs. They are copied into FileToCommit
    // records in the same order before the commit.
    std::vector<FileToCommit> given;
    given.reserve(files.size());
    for (const auto& [path, bytes] : files) given.push_back(FileToCommit{path, bytes});
    return id_of(executor::commit_exact(message, given, extra, root));
  }
  Result<std::string> commit_changes(const std::string& message, const std::vector<std::string>& paths,
                                     const fs::path& root) override {
    return id_of(executor::commit_changes(message, paths, root));
  }
  std::string history_busy_message(const std::string& failure, bool repo_notice) override {
    return executor::history_busy_message(failure, repo_notice);
  }
  std::string inside_other_history_message(bool repo_notice) override {
    return executor::inside_other_history_message(repo_notice);
  }
  std::string commit_failed_message(bool repo_notice) override { return executor::commit_failed_message(repo_notice); }

 private:
  // The build keeps only the id; a save whose index update failed still stands (and was logged).
  static Result<std::string> id_of(Result<CommitMade> made) {
    // A failed commit passes its error through unchanged. On success only the new id leaves this
    // adapter.
    if (!made) return fail(made.error());
    return std::move(made->id);
  }
};

}  // namespace

// Each call returns a fresh instance. The class has no fields, so any two instances behave the
// same.
std::unique_ptr<BuildHistory> project_history() { return std::make_unique<ProjectHistory>(); }

DesignFindings decided_colours() {
  // The returned callable copies each kept file's path and content into a scanned file. It then
  // asks the daemon at the service's port, using its token, for the project's findings.
  return [](const Service& service, const std::string& project_id, const std::vector<ExecutorFile>& kept) {
    std::vector<findings::ScannedFile> files;
    files.reserve(kept.size());
    for (const auto& f : kept) files.push_back({f.path, f.content});
    return doln::build_findings(DaemonTarget{service.port, service.token}, project_id, files);
  };
}

}  // namespace murn::executor
