#include "murn/history.h"

#include <git2.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <fstream>

#include "murn/executor.h"
#include "murn/files.h"
#include "murn/founder.h"
#include "murn/sentences.h"
#include "support/capture_stderr.h"
#include "support/git_sandbox.h"
#include "support/temp_dir.h"

namespace murn::executor {
namespace {

using murn::testing::CaptureStderr;
using murn::testing::TempDir;

using murn::testing::git;
using murn::testing::trimmed;

void age(const fs::path& file, std::time_t seconds) {
  std::time_t t = std::time(nullptr) - seconds;
  struct utimbuf times{t, t};
  ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

class History : public ::testing::Test {
 protected:
  void set_identity(bool on) { sandbox.set_identity(on); }
  // A history made by real git with one commit holding `files`.
  void git_init(const fs::path& dir, std::initializer_list<std::pair<const char*, const char*>> files) {
    fs::create_directories(dir);
    git(dir, "init -q -b main");
    for (auto [path, bytes] : files) {
      fs::create_directories((dir / path).parent_path());
      std::ofstream(dir / path, std::ios::binary) << bytes;
    }
    git(dir, "add -A");
    git(dir, "commit -q -m start");
  }
  std::string head(const fs::path& dir) { return trimmed(git(dir, "rev-parse HEAD")); }
  std::string show(const fs::path& dir, const std::string& what) { return git(dir, "show " + what); }

  murn::testing::GitSandbox sandbox;
  TempDir& config_home = sandbox.config_home;
  TempDir dir;
};

TEST(HistoryText, RulesFilesHoldTheirExactTexts) {
  EXPECT_EQ(fresh_gitignore.size(), 1063u);
  EXPECT_EQ(truth_rules_block.size(), 1290u);
  EXPECT_TRUE(fresh_gitignore.starts_with("# MURN keeps its own files in the .murn folder.\n"));
  EXPECT_TRUE(fresh_gitignore.ends_with("!.murn/truth/blueprints/\n\nnode_modules/\n"));
  EXPECT_TRUE(truth_rules_block.starts_with("\n# \u2500\u2500 Added by MURN \u2500"));
  EXPECT_TRUE(truth_rules_block.find("\n!.murn/\n.murn/*\n!.murn/truth/\n") != std::string_view::npos);
  EXPECT_EQ(truth_rules_block.find("node_modules"), std::string_view::npos);
}

TEST(HistoryText, IndexPathsAndBusyTexts) {
  EXPECT_EQ(index_path("./a\\b//c.json"), "a/b/c.json");
  EXPECT_EQ(index_path("/x/./y/"), "x/y");
  EXPECT_EQ(index_path("a/../b"), "a/../b");
  EXPECT_EQ(history_busy(LockReport{".git/index.lock", 30}), "history busy: .git/index.lock\t30");
  EXPECT_EQ(history_busy(std::nullopt), "history busy: \t0");
}

TEST(HistoryText, SentencesAfterAFailedSave) {
  const std::string moment =
      "I wrote this change to your files, but another program was using your project's history at that moment, so "
      "nothing was saved to your project's history. The change is still in your files. Close any other program that "
      "is saving to this project's history, then ask for the change again if you want it saved.";
  auto locked = [](const std::string& duration) {
    return "I wrote this change to your files, but your project's history has been locked for " + duration +
           ", so nothing was saved to your project's history. The change is still in your files. A lock held that "
           "long usually means a program stopped without unlocking it. If no other program is working with this "
           "project, ask someone who works with your code to clear the lock in your project's hidden history folder, "
           "then ask for the change again if you want it saved.";
  };
  struct Case {
    std::string error;
    std::string sentence;
  } cases[] = {
      {"history busy: .git/index.lock\t30", moment},
      {"history busy: .git/index.lock\t599", moment},
      {"history busy: .git/index.lock\t600", locked("ten minutes")},
      {"history busy: .git/index.lock\t1500", locked("25 minutes")},
      {"history busy: .git/index.lock\t+2700", locked("45 minutes")},
      {"history busy: .git/index.lock\t7800", locked("two hours")},
      {"history busy: .git/HEAD.lock\t180000", locked("two days")},
      {"history busy: .git/HEAD.lock\t1123200", locked("13 days")},
      {"history busy: \t9000", moment},                     // no lock name
      {"history busy: .git/index.lock", moment},            // no tab
      {"history busy: .git/index.lock\t-900", moment},      // unreadable age
      {"history busy: .git/index.lock\t9e9", moment},
      {"Failed to create git commit: x\t9000", moment},     // not a busy text
  };
  for (const auto& c : cases) {
    CaptureStderr err;
    EXPECT_EQ(history_busy_message(c.error, false), c.sentence) << c.error;
    bool old = c.sentence != moment;
    EXPECT_EQ(err.text().find("[MURN Executor] The history lock is old: .git/") != std::string::npos, old) << c.error;
  }

  const std::string also = " I also added a few lines to a hidden settings file in your project.";
  EXPECT_EQ(history_busy_message("history busy: .git/index.lock\t30", true),
            "I wrote this change to your files, but another program was using your project's history at that moment, "
            "so nothing was saved to your project's history. The change is still in your files." + also +
                " Close any other program that is saving to this project's history, then ask for the change again if "
                "you want it saved.");
  const std::string inside =
      "I wrote this change to your files, but your project sits inside another folder's history, so nothing was saved "
      "there. The change is still in your files.";
  EXPECT_EQ(inside_other_history_message(false), inside);
  EXPECT_EQ(inside_other_history_message(true), inside + also);
  const std::string failed =
      "I wrote this change to your files, but I couldn't save it to your project's history, so nothing was saved to "
      "your project's history. The change is still in your files.";
  EXPECT_EQ(commit_failed_message(false), failed + " Ask for the change again if you want it saved.");
  EXPECT_EQ(commit_failed_message(true), failed + also + " Ask for the change again if you want it saved.");
  EXPECT_EQ(history_busy_message("history busy: .git/index.lock\t1500", true).find(also), locked("25 minutes").find(" A lock"));
}

TEST_F(History, RulesBlockIsAddedOnceAndNeverCreatesTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    bool added;
    std::string after_prefix;
  } cases[] = {
      {"no final newline", std::string("dist/"), true, "dist/\n"},
      {"ends with a newline", std::string("dist/\n"), true, "dist/\n"},
      {"empty", std::string(""), true, ""},
      {"already has the rules", std::string("x\n!.murn/truth/decisions/\n"), false, ""},
      {"already has the heading", std::string("# \u2500\u2500 Added by MURN \u2500\u2500\n"), false, ""},
      {"no file", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    TempDir project;
    if (c.before) project.write(".gitignore", *c.before);
    auto r = ensure_truth_rules_in_gitignore(project.path());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.added) << c.name;
    if (!c.before) {
      EXPECT_FALSE(fs::exists(project / ".gitignore")) << c.name;
      continue;
    }
    std::string text = *read_file(project / ".gitignore");
    EXPECT_EQ(text, c.added ? c.after_prefix + std::string(truth_rules_block) : *c.before) << c.name;
    auto again = ensure_truth_rules_in_gitignore(project.path());
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again) << c.name;
    EXPECT_EQ(*read_file(project / ".gitignore"), text) << c.name;
  }

  TempDir folder;
  fs::create_directory(folder / ".gitignore");
  EXPECT_FALSE(*ensure_truth_rules_in_gitignore(folder.path()));

  // The block's rules keep decisions and plans and ignore the rest of .murn, as real git reads them.
  TempDir project;
  git_init(project.path(), {{".gitignore", ".murn/\n"}});
  ASSERT_TRUE(*ensure_truth_rules_in_gitignore(project.path()));
  project.write(".murn/truth/decisions/d.json", "{}");
  project.write(".murn/truth/blueprints/b.json", "{}");
  project.write(".murn/truth/other/o.json", "{}");
  project.write(".murn/cache/c", "x");
  std::string status = git(project.path(), "status --porcelain --untracked-files=all");
  EXPECT_NE(status.find(".murn/truth/decisions/d.json"), std::string::npos) << status;
  EXPECT_NE(status.find(".murn/truth/blueprints/b.json"), std::string::npos) << status;
  EXPECT_EQ(status.find("other"), std::string::npos) << status;
  EXPECT_EQ(status.find("cache"), std::string::npos) << status;

  if (::geteuid() != 0) {
    TempDir locked;
    locked.write(".gitignore", "a\n");
    ::chmod((locked / ".gitignore").c_str(), 0);
    auto r = ensure_truth_rules_in_gitignore(locked.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not read " + (locked / ".gitignore").string() + ": Permission denied (os error 13)");
  }
}

TEST_F(History, WhereTheHistoryIs) {
  EXPECT_TRUE(history_at(dir.path()).no_history());

  git_init(dir / "p", {{"a.txt", "a"}});
  EXPECT_NE(history_at(dir / "p").here(), nullptr);
  EXPECT_NE(history_at(fs::path((dir / "p").string() + "/")).here(), nullptr);
  fs::create_directory_symlink(dir / "p", dir / "link");
  EXPECT_NE(history_at(dir / "link").here(), nullptr);

  fs::create_directories(dir / "p" / "sub");
  auto inside = history_at(dir / "p" / "sub");
  ASSERT_NE(inside.inside_another(), nullptr);
  EXPECT_TRUE(same_place(inside.inside_another()->folder, dir / "p"));
  EXPECT_EQ(inside.inside_another()->folder.string().back(), 'p');

  TempDir future;
  git_init(future.path(), {{"a", "a"}});
  git(future.path(), "config core.repositoryformatversion 99");
  EXPECT_TRUE(history_at(future.path()).unreadable());

  EXPECT_TRUE(same_place(dir / "missing" / "x", fs::path((dir / "missing" / "x").string() + "/")));
  EXPECT_FALSE(same_place(dir / "missing" / "x", dir / "missing" / "y"));
}

TEST_F(History, ANewHistoryStartsWithItsRulesFile) {
  dir.write("index.html", "<p>hi</p>");
  std::vector<FileToCommit> files{{"index.html", "<p>hi</p>"}};
  auto made = commit_exact("executor: first\r\nMURN-Page-Check: opened\n", files, {}, dir.path());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->id.size(), 40u);
  EXPECT_TRUE(made->index_updated);

  EXPECT_EQ(*read_file(dir / ".gitignore"), fresh_gitignore);
  EXPECT_EQ(trimmed(git(dir.path(), "symbolic-ref HEAD")), "refs/heads/main");
  EXPECT_EQ(git(dir.path(), "log --format=%B"),
            "executor: first\r\nMURN-Page-Check: opened\n\nchore: initialize project (MURN)\n");
  EXPECT_EQ(trimmed(git(dir.path(), "ls-tree -r --name-only HEAD~1")), ".gitignore");
  EXPECT_EQ(trimmed(git(dir.path(), "ls-tree -r --name-only HEAD")), ".gitignore\nindex.html");
  EXPECT_EQ(trimmed(git(dir.path(), "log -g --format=%gs -1 main")), "commit: executor: first");
  EXPECT_EQ(trimmed(git(dir.path(), "log --format=%an%n%ae -1")), "Ada Founder\nada@example.org");
  EXPECT_EQ(git(dir.path(), "status --porcelain"), "");
  int rc = 0;
  git(dir.path(), "fsck --strict", &rc);
  EXPECT_EQ(rc, 0);
}

TEST_F(History, AFolderWithItsOwnRulesFileGetsNoSeedCommit) {
  for (bool folder : {false, true}) {
    TempDir project;
    if (folder) fs::create_directory(project / ".gitignore");
    else project.write(".gitignore", "mine\n");
    auto made = commit_one_file("decision: keep blue\n", ".murn/truth/decisions/a.json", "{}", project.path());
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(trimmed(git(project.path(), "log --format=%s")), "decision: keep blue");
    EXPECT_EQ(trimmed(git(project.path(), "log -g --format=%gs -1 main")), "commit (initial): decision: keep blue");
    EXPECT_EQ(trimmed(git(project.path(), "ls-tree -r --name-only HEAD")), ".murn/truth/decisions/a.json");
    if (!folder) {
      EXPECT_EQ(*read_file(project / ".gitignore"), "mine\n");
    }
  }
}

TEST_F(History, OneFileSavesExactlyThatFile) {
  git_init(dir.path(), {{"run.sh", "#!/bin/sh\n"}, {"dir/x", "x"}, {"keep.json", "{}"}});
  ::chmod((dir / "run.sh").c_str(), 0755);
  git(dir.path(), "add run.sh");
  git(dir.path(), "commit -q -m exec");
  std::string start = head(dir.path());

  struct Case {
    const char* path;
    const char* bytes;
    std::string error;
  } refusals[] = {
      {"keep.json", "{}", "already saved: keep.json"},
      {"./keep.json", "{}", "already saved: keep.json"},
      {"run.sh", "echo", "not an ordinary file: run.sh"},
      {"dir", "now a file", "not exactly one file: 2 changes"},
      {"../out.json", "{}", "Failed to stage ../out.json: "},
  };
  for (const auto& c : refusals) {
    auto r = commit_one_file("m", c.path, c.bytes, dir.path());
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.path << ": " << r.error();
    EXPECT_EQ(head(dir.path()), start) << c.path;
  }

  auto made = commit_one_file("decision: one\n\nMURN-Decision: a\n", ".\\.murn//truth/decisions/a.json", "{\"a\":1}",
                              dir.path());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->id, head(dir.path()));
  EXPECT_EQ(trimmed(git(dir.path(), "diff --name-status HEAD~1 HEAD")), "A\t.murn/truth/decisions/a.json");
  EXPECT_EQ(git(dir.path(), "show HEAD:.murn/truth/decisions/a.json"), "{\"a\":1}");
  EXPECT_EQ(git(dir.path(), "log -1 --format=%B"), "decision: one\n\nMURN-Decision: a\n\n");
  // Nothing was written into the working folder; the index knows the file, so git sees it deleted.
  EXPECT_FALSE(fs::exists(dir / ".murn"));
  EXPECT_EQ(trimmed(git(dir.path(), "status --porcelain")), " D .murn/truth/decisions/a.json");
}

TEST_F(History, BuildCommitsKeepModesAndTheFoundersStagedWork) {
  git_init(dir.path(), {{"run.sh", "#!/bin/sh\n"}, {"page.html", "old"}, {"style.css", "a{}"}});
  ::chmod((dir / "run.sh").c_str(), 0755);
  git(dir.path(), "add run.sh");
  git(dir.path(), "commit -q -m exec");
  // The founder has staged a version of their own of page.html.
  dir.write("page.html", "founder's");
  git(dir.path(), "add page.html");
  std::string staged = trimmed(git(dir.path(), "rev-parse :page.html"));

  dir.write("style.css", "b{}");
  dir.write("run.sh", "#!/bin/sh\necho hi\n");
  std::vector<FileToCommit> files{{"page.html", "built"}, {"run.sh", "#!/bin/sh\necho hi\n"}};
  std::vector<std::string> from_disk{"style.css"};
  auto made = commit_exact("executor: build\n", files, from_disk, dir.path());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(made->index_updated);

  EXPECT_EQ(git(dir.path(), "show HEAD:page.html"), "built");
  EXPECT_EQ(git(dir.path(), "show HEAD:style.css"), "b{}");
  EXPECT_EQ(trimmed(git(dir.path(), "ls-tree HEAD run.sh")).substr(0, 6), "100755");
  EXPECT_EQ(trimmed(git(dir.path(), "rev-parse :page.html")), staged);
  std::string status = git(dir.path(), "status --porcelain");
  EXPECT_NE(status.find("M  page.html"), std::string::npos) << status;  // still the founder's, against the new commit
  EXPECT_EQ(status.find("style.css"), std::string::npos) << status;
  EXPECT_EQ(status.find("run.sh"), std::string::npos) << status;
  int rc = 0;
  git(dir.path(), "fsck --strict", &rc);
  EXPECT_EQ(rc, 0);

  // Unchanged bytes still make a commit outside one-file mode, with its parent's tree.
  auto again = commit_exact("executor: again\n", {}, from_disk, dir.path());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(trimmed(git(dir.path(), "rev-parse HEAD^{tree}")), trimmed(git(dir.path(), "rev-parse HEAD~1^{tree}")));

  std::vector<std::string> missing{"gone.txt"};
  std::string before = head(dir.path());
  auto r = commit_changes("receipt: x", missing, dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to stage gone.txt: No such file or directory (os error 2)");
  EXPECT_EQ(head(dir.path()), before);
}

// Each state of a history that must refuse the save and leave everything as it was.
TEST_F(History, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // the project folder
    std::string error;                              // prefix of the error
  };
  std::vector<Case> cases = {
      {"inside another history",
       [&](const fs::path& d) {
         git_init(d, {{"a", "a"}});
         fs::create_directories(d / "site");
         return d / "site";
       },
       "inside another history: "},
      {"index lock 25 minutes old",
       [&](const fs::path& d) {
         git_init(d, {{"a", "a"}});
         std::ofstream(d / ".git/index.lock") << "";
         age(d / ".git/index.lock", 25 * 60 + 30);
         return d;
       },
       "history busy: .git/index.lock\t15"},
      {"HEAD lock",
       [&](const fs::path& d) {
         git_init(d, {{"a", "a"}});
         std::ofstream(d / ".git/HEAD.lock") << "";
         age(d / ".git/HEAD.lock", 30);
         return d;
       },
       "history busy: .git/HEAD.lock\t3"},
      {"lock of the branch HEAD names",
       [&](const fs::path& d) {
         git_init(d, {{"a", "a"}});
         git(d, "checkout -q -b work");
         std::ofstream(d / ".git/refs/heads/work.lock") << "";
         return d;
       },
       "history busy: .git/refs/heads/work.lock\t"},
      {"unreadable history",
       [&](const fs::path& d) {
         git_init(d, {{"a", "a"}});
         git(d, "config core.repositoryformatversion 99");
         return d;
       },
       "history unreadable: the history could not be opened"},
      {"last commit's tree missing",
       [&](const fs::path& d) {
         git_init(d, {{"a", "a"}});
         std::string tree = trimmed(git(d, "rev-parse HEAD^{tree}"));
         fs::remove(d / ".git/objects" / tree.substr(0, 2) / tree.substr(2));
         return d;
       },
       "Failed to read the last commit: "},
      {"no identity, no history",
       [&](const fs::path& d) {
         set_identity(false);
         fs::create_directories(d);
         return d;
       },
       "no git name: no name and email are set for this computer"},
      {"no identity in an existing history",
       [&](const fs::path& d) {
         git_init(d, {{"a", "a"}});
         set_identity(false);
         return d;
       },
       "no git name: no name to save under"},
  };
  for (const auto& c : cases) {
    set_identity(true);
    TempDir root;
    fs::path project = c.make(root / "p");
    std::string log_before = git(root / "p", "log --all --format=%H");
    std::string config_before = read_file(root / "p" / ".git" / "config").ok() ? *read_file(root / "p/.git/config") : "";
    auto r = commit_one_file("decision: x\n", "d.json", "{}", project);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    EXPECT_EQ(git(root / "p", "log --all --format=%H"), log_before) << c.name;
    std::string config_after = read_file(root / "p" / ".git" / "config").ok() ? *read_file(root / "p/.git/config") : "";
    EXPECT_EQ(config_after, config_before) << c.name;
    EXPECT_FALSE(fs::exists(project / "d.json")) << c.name;
    if (c.error.starts_with("history busy: .git/index.lock")) {
      EXPECT_NE(history_busy_message(r.error(), false).find("has been locked for 25 minutes,"), std::string::npos);
    }
    if (std::string(c.name) == "no identity, no history") {
      EXPECT_FALSE(fs::exists(project / ".git")) << c.name;
    }
  }
}

// States of a history in which the save goes on.
TEST_F(History, UnusualHistoriesStillSave) {
  {  // A detached HEAD moves HEAD itself; no branch moves.
    TempDir d;
    git_init(d.path(), {{"a", "a"}});
    std::string main_before = trimmed(git(d.path(), "rev-parse main"));
    git(d.path(), "checkout -q --detach");
    auto r = commit_one_file("decision: x\n", "d.json", "{}", d.path());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(head(d.path()), r->id);
    EXPECT_EQ(trimmed(git(d.path(), "rev-parse main")), main_before);
    EXPECT_EQ(trimmed(git(d.path(), "rev-parse HEAD~1")), main_before);
  }
  {  // A shallow clone keeps its graft and passes fsck.
    TempDir d;
    git_init(d / "origin", {{"a", "a"}});
    d.write("origin/b", "b");
    git(d / "origin", "add b");
    git(d / "origin", "commit -q -m two");
    git(d.path(), "clone -q --depth 1 file://" + (d / "origin").string() + " shallow");
    auto r = commit_one_file("decision: x\n", "d.json", "{}", d / "shallow");
    ASSERT_TRUE(r.ok()) << r.error();
    int rc = 0;
    std::string out = git(d / "shallow", "fsck", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(trimmed(git(d / "shallow", "log --format=%s")), "decision: x\ntwo");
  }
  {  // A bare history at the project folder has no index of the founder's to touch.
    TempDir d;
    git_init(d / "work", {{"a", "a"}});
    git(d.path(), "clone -q --bare work bare.git");
    auto r = commit_one_file("decision: x\n", "d.json", "{}", d / "bare.git");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->index_updated);
    EXPECT_FALSE(fs::exists(d / "bare.git" / "index"));
    EXPECT_EQ(trimmed(git(d / "bare.git", "log --format=%s main")), "decision: x\nstart");
  }
  {  // No identity anywhere but the founder's name: the new history signs with it.
    TempDir d;
    set_identity(false);
    founder::use_profile_at(config_home / "founder.json");
    config_home.write("founder.json", "{\"name\": \" Bea \", \"email\": \"\", \"asked\": true}");
    auto r = commit_one_file("decision: x\n", "d.json", "{}", d.path());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(trimmed(git(d.path(), "log --format=%an/%ae -1")), "Bea/founder@murn.invalid");
    EXPECT_EQ(trimmed(git(d.path(), "config --local user.name")), "Bea");
  }
}

TEST_F(History, AnotherProgramMovingTheBranchKeepsItsCommit) {
  git_init(dir.path(), {{"a", "a"}});
  std::string other;
  detail::before_branch_move = [&] {
    git(dir.path(), "commit -q --allow-empty -m other");
    other = head(dir.path());
  };
  auto r = commit_one_file("decision: x\n", "d.json", "{}", dir.path());
  detail::before_branch_move = nullptr;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to create git commit: ")) << r.error();
  EXPECT_EQ(head(dir.path()), other);
  EXPECT_EQ(trimmed(git(dir.path(), "log --format=%s")), "other\nstart");

  // Git's lock met at the move is a busy history, named by the lock found then.
  detail::before_branch_move = [&] { std::ofstream(dir / ".git/refs/heads/main.lock") << ""; };
  r = commit_one_file("decision: x\n", "d.json", "{}", dir.path());
  detail::before_branch_move = nullptr;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "history busy: .git/refs/heads/main.lock\t0");
  EXPECT_EQ(head(dir.path()), other);
}

TEST_F(History, AnIndexThatCannotBeUpdatedLeavesTheSaveStanding) {
  git_init(dir.path(), {{"a", "a"}});
  fs::remove(dir / ".git/index");
  fs::create_directory(dir / ".git/index");  // no index file can be read or written there
  CaptureStderr err;
  auto made = commit_one_file("decision: x\n", "d.json", "{}", dir.path());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_FALSE(made->index_updated);
  EXPECT_EQ(made->id, head(dir.path()));
  EXPECT_NE(err.text().find("[MURN Executor] commit made; the git index could not be updated for 1 path(s)\n"),
            std::string::npos);
}

TEST_F(History, CanSignReadsTheIdentity) {
  EXPECT_TRUE(can_sign(nullptr));
  set_identity(false);
  EXPECT_FALSE(can_sign(nullptr));
  config_home.write(".gitconfig", "[user]\n\tname = ...\n\temail = a@b\n");
  EXPECT_FALSE(can_sign(nullptr));
  config_home.write(".gitconfig", "[user]\n\tname = Ada\n\temail = \"  \"\n");
  EXPECT_FALSE(can_sign(nullptr));
  config_home.write(".gitconfig", "[user]\n\tname = Ada\n\temail = a@b\n");
  EXPECT_TRUE(can_sign(nullptr));
  git_init(dir.path(), {{"a", "a"}});
  auto at = history_at(dir.path());
  ASSERT_NE(at.here(), nullptr);
  EXPECT_TRUE(can_sign(at.here()->repo.get()));
}

}  // namespace
}  // namespace murn::executor

namespace murn::executor {
namespace {

// The build reaches the history through its own interface; the real one saves into real git.
TEST_F(History, TheBuildsHistoryIsTheProjectsHistory) {
  auto history = project_history();
  git_init(dir / "p", {{".gitignore", "dist/"}, {"a.txt", "a"}});
  fs::create_directories(dir / "p" / "nested");
  EXPECT_TRUE(history->inside_another(dir / "p" / "nested"));
  EXPECT_FALSE(history->inside_another(dir / "p"));
  EXPECT_TRUE(*history->ensure_truth_rules(dir / "p"));

  dir.write("p/plan.json", "{}");
  auto id = history->commit_exact("executor: build\n", {{"a.txt", "b"}}, {"plan.json"}, dir / "p");
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, head(dir / "p"));
  EXPECT_EQ(trimmed(git(dir / "p", "diff --name-only HEAD~1 HEAD")), "a.txt\nplan.json");
  auto receipt = history->commit_changes("receipt: r.json", {".gitignore"}, dir / "p");
  ASSERT_TRUE(receipt.ok()) << receipt.error();
  EXPECT_EQ(git(dir / "p", "show HEAD:.gitignore"), "dist/\n" + std::string(truth_rules_block));

  EXPECT_EQ(history->commit_failed_message(true), commit_failed_message(true));
  EXPECT_EQ(history->inside_other_history_message(false), inside_other_history_message(false));
  EXPECT_EQ(history->history_busy_message("history busy: .git/index.lock\t3", false),
            history_busy_message("history busy: .git/index.lock\t3", false));
}

}  // namespace
}  // namespace murn::executor
