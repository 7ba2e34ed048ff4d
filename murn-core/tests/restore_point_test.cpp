#include "murn/restore_point.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "murn/files.h"
#include "murn/sentences.h"
#include "murn/signing.h"
#include "support/capture_stderr.h"
#include "support/git_sandbox.h"
#include "support/project_tree.h"
#include "support/temp_dir.h"

namespace murn::executor {
namespace {

using testing::CaptureStderr;
using testing::TempDir;
using testing::slurp;
using testing::tree;

// A project whose build is about to change index.html and create two files in new folders, with
// its restore point saved and the AI's files written, as a build killed after its write leaves it.
struct KilledAfterWrite {
  TempDir dir;
  std::map<std::string, std::string> before;
  std::vector<ExecutorFile> files{{"index.html", "<p>new</p>", "modify"},
                                  {"site/css/style.css", "p{}", "create"},
                                  {"site/js/app.js", "go()", "create"}};

  explicit KilledAfterWrite(bool write = true) {
    dir.write("index.html", "<p>old</p>");
    dir.write("keep.txt", "untouched");
    fs::create_directories(dir / ".murn/truth");
    before = tree(dir.path());
    auto states = snapshot(dir.path(), files);
    auto point = take_restore_point(files, files, states, dir.path());
    EXPECT_TRUE(point);
    EXPECT_TRUE(save_restore_point(*point, dir.path(), history_head(dir.path())).ok());
    if (write) {
      auto written = write_files_until_stopped(files, dir.path());
      EXPECT_TRUE(std::holds_alternative<std::vector<std::string>>(written));
    }
  }
  fs::path saved() const { return dir / kSavedRestorePoint; }
  fs::path manifest() const { return saved() / "manifest.json"; }
  json read_manifest() const { return json::parse(slurp(manifest())); }
  void write_manifest(const json& m) const { std::ofstream(manifest(), std::ios::trunc) << m.dump(); }
};

TEST(RestorePointOnDisk, AKilledBuildIsPutBackByTheNextOne) {
  KilledAfterWrite k;
  ASSERT_NE(tree(k.dir.path()), k.before);
  // A write the kill cut short leaves its temporary file beside the real one.
  k.dir.write(".index.html.murn-0123456789ab", "<p>ne");
  CaptureStderr err;
  auto found = recover_interrupted_build(k.dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::PutBack);
  EXPECT_EQ(found->put_back, 3u);
  EXPECT_EQ(tree(k.dir.path()), k.before);  // byte for byte; the new folders are gone too
  EXPECT_FALSE(fs::exists(k.saved()));
  EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_put_back));
  EXPECT_NE(err.text().find("The last build was interrupted; put back 3 of 3 file(s)"), std::string::npos) << err.text();
  // Once put back there is nothing left to find.
  EXPECT_FALSE(recover_interrupted_build(k.dir.path()));
}

TEST(RestorePointOnDisk, KilledBeforeWritingFindsNothingToTell) {
  KilledAfterWrite k(false);
  auto found = recover_interrupted_build(k.dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->put_back, 0u);
  EXPECT_EQ(tree(k.dir.path()), k.before);
  EXPECT_FALSE(interrupted_sentence(*found));
}

TEST(RestorePointOnDisk, FilesChangedSinceStayAsTheyAre) {
  KilledAfterWrite k;
  k.dir.write("index.html", "<p>the founder's own edit</p>");
  fs::remove(k.dir / "site/js/app.js");
  k.dir.write("site/css/note.txt", "his");
  auto found = recover_interrupted_build(k.dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::Partly);
  EXPECT_EQ(found->left.changed_since, std::vector<std::string>{"index.html"});
  EXPECT_EQ(slurp(k.dir / "index.html"), "<p>the founder's own edit</p>");
  EXPECT_FALSE(fs::exists(k.dir / "site/css/style.css"));
  EXPECT_FALSE(fs::exists(k.dir / "site/js"));
  EXPECT_TRUE(fs::exists(k.dir / "site/css/note.txt"));  // a folder holding his file stays
  EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_partly));
}

// A point read back from disk is untrusted: when any part of it is wrong, nothing is touched.
TEST(RestorePointOnDisk, ADamagedPointTouchesNothing) {
  TempDir outside;
  outside.write("victim.txt", "keep me");
  struct Case {
    const char* name;
    std::function<void(const KilledAfterWrite&)> damage;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](const KilledAfterWrite& k) { std::ofstream(k.manifest(), std::ios::trunc) << "{\"schema\":"; }},
      {"other schema",
       [](const KilledAfterWrite& k) {
         auto m = k.read_manifest();
         m["schema"] = "murn.restore-point/v9";
         k.write_manifest(m);
       }},
      {"path out of the project",
       [](const KilledAfterWrite& k) {
         auto m = k.read_manifest();
         m["files"][1]["path"] = "../" + k.dir.path().filename().string() + "/../victim.txt";
         k.write_manifest(m);
       }},
      {"absolute path",
       [&](const KilledAfterWrite& k) {
         auto m = k.read_manifest();
         m["files"][1]["path"] = (outside / "victim.txt").string();
         k.write_manifest(m);
       }},
      {"protected folder",
       [](const KilledAfterWrite& k) {
         auto m = k.read_manifest();
         m["files"][1]["path"] = ".git/config";
         k.write_manifest(m);
       }},
      {"folder out of the project",
       [](const KilledAfterWrite& k) {
         auto m = k.read_manifest();
         m["new_folders"].push_back("../x");
         k.write_manifest(m);
       }},
      {"held bytes changed", [](const KilledAfterWrite& k) { std::ofstream(k.saved() / "0", std::ios::trunc) << "x"; }},
      {"held bytes missing", [](const KilledAfterWrite& k) { fs::remove(k.saved() / "0"); }},
      {"manifest missing", [](const KilledAfterWrite& k) { fs::remove(k.manifest()); }},
      {"a link in its place",
       [&](const KilledAfterWrite& k) {
         fs::rename(k.saved(), outside / "moved");
         fs::create_directory_symlink(outside / "moved", k.saved());
       }},
  };
  for (const auto& c : cases) {
    KilledAfterWrite k;
    auto written = tree(k.dir.path());
    c.damage(k);
    CaptureStderr err;
    auto found = recover_interrupted_build(k.dir.path());
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->kind, Interrupted::Kind::Damaged) << c.name;
    EXPECT_EQ(tree(k.dir.path()), written) << c.name;
    EXPECT_EQ(slurp(outside / "victim.txt"), "keep me") << c.name;
    EXPECT_NE(err.text().find("its restore point is damaged"), std::string::npos) << c.name << err.text();
    EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_unreadable)) << c.name;
    // Set aside, so the next build neither trips over it again nor loses it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(k.saved()))) << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(k.dir / ".murn/restore-point.damaged"))) << c.name;
    EXPECT_FALSE(recover_interrupted_build(k.dir.path())) << c.name;
    fs::remove_all(outside / "moved");
  }
}

TEST(RestorePointOnDisk, AChangeThatReachedTheHistoryStays) {
  testing::GitSandbox sandbox;
  KilledAfterWrite k(false);
  drop_restore_point(k.dir.path());
  testing::git(k.dir.path(), "init -q");
  testing::git(k.dir.path(), "add index.html keep.txt");
  testing::git(k.dir.path(), "commit -q -m first");
  auto states = snapshot(k.dir.path(), k.files);
  auto point = take_restore_point(k.files, k.files, states, k.dir.path());
  ASSERT_TRUE(save_restore_point(*point, k.dir.path(), history_head(k.dir.path())).ok());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(write_files_until_stopped(k.files, k.dir.path())));
  // A decision saved since moves HEAD, but the build's change is not in the history: put back.
  k.dir.write("decision.md", "yes");
  testing::git(k.dir.path(), "add decision.md");
  testing::git(k.dir.path(), "commit -q -m decision");
  auto killed_once = tree(k.dir.path());
  auto put_back = recover_interrupted_build(k.dir.path());
  ASSERT_TRUE(put_back);
  EXPECT_EQ(put_back->kind, Interrupted::Kind::PutBack);
  auto expected = k.before;
  expected["decision.md"] = "yes";
  EXPECT_EQ(tree(k.dir.path()), expected);

  // The build's own commit was made: its change stays.
  ASSERT_TRUE(save_restore_point(*point, k.dir.path(), history_head(k.dir.path())).ok());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(write_files_until_stopped(k.files, k.dir.path())));
  testing::git(k.dir.path(), "add -A . ':!.murn'");
  testing::git(k.dir.path(), "commit -q -m 'executor: plan'");
  auto written = tree(k.dir.path());
  ASSERT_EQ(written, killed_once);
  auto found = recover_interrupted_build(k.dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::Committed);
  EXPECT_EQ(tree(k.dir.path()), written);
  EXPECT_FALSE(fs::exists(k.saved()));
  EXPECT_FALSE(interrupted_sentence(*found));
}

TEST(RestorePointOnDisk, SavedWholeOrNotAtAllAndDroppedWhenTheBuildEnds) {
  KilledAfterWrite k(false);
  // One point at a time: the one there has not been put back.
  auto point = take_restore_point(k.files, k.files, snapshot(k.dir.path(), k.files), k.dir.path());
  EXPECT_FALSE(save_restore_point(*point, k.dir.path(), "").ok());
  {
    drop_restore_point(k.dir.path());
    RestorePointOnDisk guard(k.dir.path());
    ASSERT_TRUE(guard.save(*point).ok());
    EXPECT_TRUE(fs::exists(k.manifest()));
  }
  EXPECT_FALSE(fs::exists(k.saved()));
  for (const auto& e : fs::directory_iterator(k.dir / ".murn"))
    EXPECT_EQ(e.path().filename(), "truth") << "left behind: " << e.path();

  // A process killed while saving leaves only a temporary folder, which is not a restore point.
  fs::create_directories(k.dir / ".murn/restore-point.tmp-abc");
  k.dir.write(".murn/restore-point.tmp-abc/0", "<p>old</p>");
  EXPECT_FALSE(recover_interrupted_build(k.dir.path()));
  EXPECT_FALSE(fs::exists(k.dir / ".murn/restore-point.tmp-abc"));

  // Nothing is saved through a .murn that is a link.
  TempDir elsewhere;
  TempDir linked;
  fs::create_directory_symlink(elsewhere.path(), linked / ".murn");
  RestorePoint empty;
  empty.root = linked.path();
  EXPECT_FALSE(save_restore_point(empty, linked.path(), "").ok());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// The real thing: a process that saved its point and wrote its files dies by SIGKILL.
TEST(RestorePointOnDisk, SurvivesARealKill) {
  TempDir dir;
  dir.write("index.html", "<p>old</p>");
  fs::create_directories(dir / ".murn");
  auto before = tree(dir.path());
  std::vector<ExecutorFile> files{{"index.html", "<p>new</p>", "modify"}, {"a/b.js", "x", "create"}};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto point = take_restore_point(files, files, snapshot(dir.path(), files), dir.path());
    RestorePointOnDisk guard(dir.path());
    if (!point || !guard.save(*point).ok()) ::_exit(3);
    write_files_until_stopped(files, dir.path());
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(slurp(dir / "index.html"), "<p>new</p>");
  auto found = recover_interrupted_build(dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_put_back));
}

}  // namespace
}  // namespace murn::executor
