// Probe subcommands of project history: build commits, one-file commits, the last page answer.
#include <iostream>

#include "murn/files.h"
#include "murn/founder.h"
#include "murn/history.h"
#include "murn/page_check.h"
#include "probe.h"

namespace {

namespace fs = std::filesystem;

// The founder profile the application would use, so a new history can sign with the founder's name.
void use_founder_profile() {
  if (auto data = murn::app_data_path()) murn::founder::use_profile_at(murn::founder::path_in(*data));
}

// Both commit commands report through this: the new commit's id with exit 0, or the failure text
// on stdout with exit 1.
int print(const murn::Result<murn::executor::CommitMade>& made) {
  if (!made) {
    std::cout << made.error() << "\n";
    return 1;
  }
  std::cout << made->id << "\n";
  return 0;
}

}  // namespace

MURN_PROBE("commit", "commit PROJECT MESSAGE PATH...  (a build commit of the paths as they are on disk)") {
  if (args.size() < 3) return murn::probe::usage_error("commit PROJECT MESSAGE PATH...");
  use_founder_profile();
  // Every argument after MESSAGE is a path, so "commit P M a b" commits a and b; commit_changes
  // takes the message first and the project folder last.
  std::vector<std::string> paths(args.begin() + 2, args.end());
  return print(murn::executor::commit_changes(args[1], paths, fs::path(args[0])));
}

MURN_PROBE("commit-one", "commit-one PROJECT PATH MESSAGE  (the file's bytes on disk, alone)") {
  if (args.size() != 3) return murn::probe::usage_error("commit-one PROJECT PATH MESSAGE");
  use_founder_profile();
  fs::path project(args[0]);
  // PATH is joined under PROJECT, so it is project-relative, and the bytes read are committed
  // under that same relative name.
  auto bytes = murn::read_file(project / args[1]);
  if (!bytes) {
    std::cout << "Failed to stage " << args[1] << ": " << bytes.error() << "\n";
    return 1;
  }
  return print(murn::executor::commit_one_file(args[2], args[1], *bytes, project));
}

MURN_PROBE("last-opened", "last-opened PROJECT  (whether the last build that settled it opened the page: yes or no)") {
  if (args.size() != 1) return murn::probe::usage_error("last-opened PROJECT");
  // The answer is only in the printed word; the exit status is 0 for both yes and no.
  std::cout << (murn::page_check::last_build_opened_the_page(fs::path(args[0])) ? "yes" : "no") << "\n";
  return 0;
}
