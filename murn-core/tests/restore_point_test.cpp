#include "murn/restore_point.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "murn/history.h"
#include "murn/project_lock.h"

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

// This installation's key for the saved points of these tests, and another installation's.
const PointKey kKey = restore_point_key(signing::KeyPair::from_seed({1}));
const PointKey kOtherKey = restore_point_key(signing::KeyPair::from_seed({2}));

PointOwner owner_of(const RestorePoint& point, const fs::path& root, std::string plan = "plan") {
  return PointOwner{history_head(root), std::move(plan), std::string("thread-7"), point.write_suffix};
}

// A project whose build is about to change index.html and create two files in new folders, with
// its restore point saved and the AI's files written, as a build killed after its write leaves it.
struct KilledAfterWrite {
  TempDir dir;
  TempDir app;  // the application-data folder
  BuildState state;
  std::map<std::string, std::string> before;
  std::vector<ExecutorFile> files{{"index.html", "<p>new</p>", "modify"},
                                  {"site/css/style.css", "p{}", "create"},
                                  {"site/js/app.js", "go()", "create"}};
  RestorePoint point;

  explicit KilledAfterWrite(bool write = true) {
    dir.write("index.html", "<p>old</p>");
    dir.write("keep.txt", "untouched");
    fs::create_directories(dir / ".murn/truth");
    before = tree(dir.path());
    state = build_state_of(app.path(), dir.path());
    auto states = snapshot(dir.path(), files);
    point = *take_restore_point(files, files, states, dir.path());
    EXPECT_TRUE(save_restore_point(point, state, owner_of(point, dir.path()), kKey).ok());
    if (write) {
      auto written = write_files_until_stopped(files, dir.path(), point.write_suffix);
      EXPECT_TRUE(std::holds_alternative<std::vector<std::string>>(written));
    }
  }
  fs::path saved() const { return state.folder / "restore-point"; }
  std::optional<Interrupted> recover() const { return recover_interrupted_build(state, kKey); }
  // The points set aside in the folder of build state, by name.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state.folder / "set-aside", ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path manifest() const { return saved() / "manifest.json"; }
  json read_manifest() const { return json::parse(slurp(manifest())); }
  // A hand-made manifest, sealed as this installation seals its own for this folder, so that it
  // is judged by what it says.
  void write_sealed(const std::string& text) const {
    std::ofstream(manifest(), std::ios::trunc | std::ios::binary) << text;
    std::ofstream(saved() / "manifest.mac", std::ios::trunc) << seal_manifest(kKey, dir.path(), text);
  }
  void write_manifest(const json& m) const { write_sealed(m.dump()); }
  void change_manifest(const std::function<void(json&)>& change) const {
    auto m = read_manifest();
    change(m);
    write_manifest(m);
  }
};

TEST(RestorePointOnDisk, AKilledBuildIsPutBackByTheNextOne) {
  KilledAfterWrite k;
  ASSERT_NE(tree(k.dir.path()), k.before);
  // A write the kill cut short leaves its temporary file beside the real one; a file of the
  // founder's named like one is his.
  k.dir.write(".index.html.murn-" + k.point.write_suffix, "<p>ne");
  k.dir.write(".index.html.murn-0123456789ab", "mine");
  k.before[".index.html.murn-0123456789ab"] = "mine";
  CaptureStderr err;
  auto found = k.recover();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::PutBack);
  EXPECT_EQ(found->put_back, 3u);
  EXPECT_EQ(tree(k.dir.path()), k.before);  // byte for byte; the new folders are gone too
  EXPECT_FALSE(fs::exists(k.saved()));
  EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_put_back));
  EXPECT_NE(err.text().find("The last build was interrupted; put back 3 of 3 file(s)"), std::string::npos) << err.text();
  // Once put back there is nothing left to find.
  EXPECT_FALSE(k.recover());
}

TEST(RestorePointOnDisk, KilledBeforeWritingFindsNothingToTell) {
  KilledAfterWrite k(false);
  auto found = k.recover();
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
  auto found = k.recover();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::Partly);
  EXPECT_EQ(found->left.changed_since, std::vector<std::string>{"index.html"});
  EXPECT_EQ(slurp(k.dir / "index.html"), "<p>the founder's own edit</p>");
  EXPECT_FALSE(fs::exists(k.dir / "site/css/style.css"));
  EXPECT_FALSE(fs::exists(k.dir / "site/js"));
  EXPECT_TRUE(fs::exists(k.dir / "site/css/note.txt"));  // a folder holding his file stays
  EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_partly));
}

// A point read back from disk is untrusted: when any part of it is wrong, nothing is touched. Each
// damaged manifest carries a valid seal, so it is refused by the check behind the seal that it
// was made for, named in the log line.
TEST(RestorePointOnDisk, ADamagedPointTouchesNothing) {
  TempDir outside;
  outside.write("victim.txt", "keep me");
  using K = const KilledAfterWrite&;
  auto path_of_entry = [](std::string path) {
    return [path](K k) { k.change_manifest([&](json& m) { m["files"][1]["path"] = path; }); };
  };
  auto new_folder = [](std::string path) {
    return [path](K k) { k.change_manifest([&](json& m) { m["new_folders"].push_back(path); }); };
  };
  const std::string not_plain = "an entry's path is not a plain path inside the project";
  struct Case {
    std::string name;
    std::function<void(K)> damage;
    std::string reason;  // as the log line gives it
  };
  const std::vector<Case> cases = {
      {"not JSON", [](K k) { k.write_sealed("{\"schema\":"); }, "the manifest is not JSON"},
      {"JSON nested deeper than a manifest is",
       [](K k) { k.write_sealed(std::string(100000, '[') + std::string(100000, ']')); }, "the manifest is not JSON"},
      {"a key given twice",
       [](K k) {
         auto text = k.read_manifest().dump();
         k.write_sealed(text.substr(0, text.size() - 1) + ",\"files\":[]}");
       },
       "the manifest is not JSON"},
      {"not an object", [](K k) { k.write_sealed("[]"); }, "the manifest is not one this version writes"},
      {"other schema", [](K k) { k.change_manifest([](json& m) { m["schema"] = "murn.restore-point/v9"; }); },
       "the manifest is not one this version writes"},
      {"another folder named inside",
       [&](K k) { k.change_manifest([&](json& m) { m["folder"] = outside.path().string(); }); },
       "it was made for another folder"},
      {"no history state", [](K k) { k.change_manifest([](json& m) { m.erase("head"); }); },
       "the manifest names no history state"},
      {"a temporary-file suffix that is not hex",
       [](K k) { k.change_manifest([](json& m) { m["write_suffix"] = "../../victim"; }); },
       "the manifest does not name its build"},
      {"no list of files", [](K k) { k.change_manifest([](json& m) { m["files"] = "index.html"; }); },
       "the manifest lists no files"},
      {"more files than a build writes",
       [](K k) { k.change_manifest([](json& m) { m["files"] = json::array(); for (int i = 0; i <= 100000; ++i) m["files"].push_back(0); }); },
       "the manifest lists no files"},
      {"an entry that is not an object", [](K k) { k.change_manifest([](json& m) { m["files"][1] = "x"; }); },
       "an entry is not an object"},
      {"an entry without what the build wrote",
       [](K k) { k.change_manifest([](json& m) { m["files"][1].erase("written_sha256"); }); },
       "an entry is incomplete"},
      {"held bytes with no hash", [](K k) { k.change_manifest([](json& m) { m["files"][0].erase("before_sha256"); }); },
       "an entry is incomplete"},
      {"path out of the project", path_of_entry("../victim.txt"), not_plain},
      {"path out of the project and back in",
       [&](K k) { path_of_entry("../" + k.dir.path().filename().string() + "/../victim.txt")(k); }, not_plain},
      {"absolute path", [&](K k) { path_of_entry((outside / "victim.txt").string())(k); }, not_plain},
      {"protected folder", path_of_entry(".git/config"), not_plain},
      {"protected folder in other letters", path_of_entry("site/.GIT./hooks/pre-commit"), not_plain},
      {"the app's own folder", path_of_entry(".murn/restore-point.damaged/0"), not_plain},
      {"an empty part", path_of_entry("site//css/style.css"), not_plain},
      {"a NUL inside", path_of_entry(std::string("site/x\0/../../victim.txt", 24)), not_plain},
      {"a path that is not UTF-8",  // the reader refuses it before the path check could
       [](K k) {
         k.change_manifest([](json& m) { m["files"][1]["path"] = "@@"; });
         auto text = slurp(k.manifest());
         k.write_sealed(text.replace(text.find("@@"), 2, "site/\xff\xfe.css"));
       },
       "the manifest is not JSON"},
      {"absurdly long", path_of_entry(std::string(5000, 'a')), not_plain},
      {"folder out of the project", new_folder("../x"), "a folder is not a plain path inside the project"},
      {"folder named absolutely", [&](K k) { new_folder(outside.path().string())(k); },
       "a folder is not a plain path inside the project"},
      {"held bytes changed", [](K k) { std::ofstream(k.saved() / "0", std::ios::trunc) << "x"; },
       "a held file does not match its hash"},
      {"held bytes missing", [](K k) { fs::remove(k.saved() / "0"); }, "a held file is missing"},
      {"held bytes through a link",
       [&](K k) {
         fs::rename(k.saved() / "0", outside / "held");
         fs::create_symlink(outside / "held", k.saved() / "0");
       },
       "a held file is missing"},
      {"held bytes larger than a build writes",
       [](K k) { fs::resize_file(k.saved() / "0", kLargestWrittenFile + 1); }, "a held file is missing (0: too large)"},
      {"a manifest larger than any a build writes",
       [](K k) { k.write_sealed(std::string(17u << 20, ' ') + k.read_manifest().dump()); }, "manifest.json: too large"},
      {"manifest missing", [](K k) { fs::remove(k.manifest()); }, "manifest.json: "},
      {"manifest through a link",
       [&](K k) {
         fs::rename(k.manifest(), outside / "manifest.json");
         fs::create_symlink(outside / "manifest.json", k.manifest());
       },
       "manifest.json: "},
      {"a link in its place",
       [&](K k) {
         fs::rename(k.saved(), outside / "moved");
         fs::create_directory_symlink(outside / "moved", k.saved());
       },
       "it is not a folder"},
  };
  {
    // The sealing above is the one this installation's own points carry: resealed unchanged, the
    // point is put back.
    KilledAfterWrite k;
    k.change_manifest([](json&) {});
    auto found = k.recover();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, Interrupted::Kind::PutBack);
    EXPECT_EQ(tree(k.dir.path()), k.before);
  }
  for (const auto& c : cases) {
    KilledAfterWrite k;
    auto written = tree(k.dir.path());
    c.damage(k);
    CaptureStderr err;
    auto found = k.recover();
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->kind, Interrupted::Kind::Damaged) << c.name;
    EXPECT_EQ(tree(k.dir.path()), written) << c.name;
    EXPECT_EQ(slurp(outside / "victim.txt"), "keep me") << c.name;
    EXPECT_NE(err.text().find("its restore point is damaged (" + c.reason), std::string::npos)
        << c.name << ": " << err.text();
    EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_unreadable)) << c.name;
    // Set aside, so the next build neither trips over it again nor loses it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(k.saved()))) << c.name;
    EXPECT_EQ(k.set_aside().size(), 1u) << c.name;
    EXPECT_FALSE(k.recover()) << c.name;
    for (const auto* name : {"moved", "held", "manifest.json"}) fs::remove_all(outside / name);
  }
}

TEST(RestorePointOnDisk, AChangeThatReachedTheHistoryStays) {
  testing::GitSandbox sandbox;
  KilledAfterWrite k(false);
  drop_restore_point(k.state);
  testing::git(k.dir.path(), "init -q");
  testing::git(k.dir.path(), "add index.html keep.txt");
  testing::git(k.dir.path(), "commit -q -m first");
  auto states = snapshot(k.dir.path(), k.files);
  auto point = take_restore_point(k.files, k.files, states, k.dir.path());
  ASSERT_TRUE(save_restore_point(*point, k.state, owner_of(*point, k.dir.path()), kKey).ok());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(write_files_until_stopped(k.files, k.dir.path())));
  // A decision saved since moves HEAD, but the build's change is not in the history: put back.
  k.dir.write("decision.md", "yes");
  testing::git(k.dir.path(), "add decision.md");
  testing::git(k.dir.path(), "commit -q -m decision");
  auto killed_once = tree(k.dir.path());
  auto put_back = k.recover();
  ASSERT_TRUE(put_back);
  EXPECT_EQ(put_back->kind, Interrupted::Kind::PutBack);
  auto expected = k.before;
  expected["decision.md"] = "yes";
  EXPECT_EQ(tree(k.dir.path()), expected);

  // The build's own commit was made: its change stays, and it is not offered again.
  ASSERT_TRUE(save_restore_point(*point, k.state, owner_of(*point, k.dir.path()), kKey).ok());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(write_files_until_stopped(k.files, k.dir.path())));
  testing::git(k.dir.path(), "add -A . ':!.murn'");
  testing::git(k.dir.path(), "commit -q -m 'executor: plan'");
  auto written = tree(k.dir.path());
  ASSERT_EQ(written, killed_once);
  auto found = k.recover();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::Committed);
  EXPECT_EQ(tree(k.dir.path()), written);
  EXPECT_FALSE(fs::exists(k.saved()));
  EXPECT_EQ(put_back_note(*found), (PutBackNote{std::string(sentences::build::interrupted_committed), "thread-7",
                                                "plan", false}));
}

// A point is bound to the history it was made on: a copy brought back later (a backup, a sync), once
// another build or a commit of its files came, is set aside and no file is touched.
TEST(RestorePointOnDisk, APointWhoseHistoryMovedOnIsSetAsideUntouched) {
  testing::GitSandbox sandbox;
  auto commit_later = [](const fs::path& dir, const std::string& message) {
    std::ofstream(dir / "index.html", std::ios::trunc) << "<p>later</p>";
    testing::git(dir, "add index.html");
    testing::git(dir, "commit -q -m '" + message + "'");
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> later;
  };
  const std::vector<Case> cases = {
      {"a build of another plan committed since", [&](const fs::path& d) { commit_later(d, "executor: plan-2"); }},
      {"his own commit of a held file", [&](const fs::path& d) { commit_later(d, "my own save"); }},
      {"its own build committed, then another",
       [&](const fs::path& d) {
         commit_later(d, "executor: plan");
         std::ofstream(d / "keep.txt", std::ios::trunc) << "next";
         testing::git(d, "add keep.txt");
         testing::git(d, "commit -q -m 'executor: plan-3'");
       }},
      {"a history that no longer holds its state",
       [&](const fs::path& d) {
         testing::git(d, "checkout -q --orphan restart");
         commit_later(d, "restart");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir, app, backup;
    dir.write("index.html", "<p>old</p>");
    dir.write("keep.txt", "untouched");
    testing::git(dir.path(), "init -q");
    testing::git(dir.path(), "add index.html keep.txt");
    testing::git(dir.path(), "commit -q -m first");
    auto state = build_state_of(app.path(), dir.path());
    std::vector<ExecutorFile> files{{"index.html", "<p>new</p>", "modify"}};
    auto point = take_restore_point(files, files, snapshot(dir.path(), files), dir.path());
    ASSERT_TRUE(save_restore_point(*point, state, owner_of(*point, dir.path()), kKey).ok()) << c.name;
    fs::copy(state.folder / "restore-point", backup / "point", fs::copy_options::recursive);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
        write_files_until_stopped(files, dir.path(), point->write_suffix)));
    ASSERT_EQ(recover_interrupted_build(state, kKey)->kind, Interrupted::Kind::PutBack) << c.name;

    c.later(dir.path());
    fs::copy(backup / "point", state.folder / "restore-point", fs::copy_options::recursive);
    auto files_now = tree(dir.path());
    CaptureStderr err;
    auto found = recover_interrupted_build(state, kKey);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->kind, Interrupted::Kind::Stale) << c.name;
    EXPECT_FALSE(interrupted_sentence(*found)) << c.name;
    EXPECT_EQ(tree(dir.path()), files_now) << c.name;
    EXPECT_EQ(slurp(dir / "index.html"), "<p>later</p>") << c.name;
    EXPECT_FALSE(fs::exists(state.folder / "restore-point")) << c.name;
    EXPECT_TRUE(fs::exists(state.folder / "set-aside")) << c.name;
    EXPECT_NE(err.text().find("whose history has moved on"), std::string::npos) << c.name << err.text();
  }
}

TEST(RestorePointOnDisk, SavedWholeOrNotAtAllAndDroppedWhenTheBuildEnds) {
  KilledAfterWrite k(false);
  // One point at a time: the one there has not been put back.
  auto point = take_restore_point(k.files, k.files, snapshot(k.dir.path(), k.files), k.dir.path());
  EXPECT_FALSE(save_restore_point(*point, k.state, owner_of(*point, k.dir.path()), kKey).ok());
  {
    drop_restore_point(k.state);
    ProjectHold hold(k.state, kKey);
    ASSERT_EQ(hold.try_take(), project_lock::FolderLock::Taken::Yes);
    ASSERT_TRUE(hold.save(*point, owner_of(*point, k.dir.path())).ok());
    EXPECT_TRUE(fs::exists(k.manifest()));
  }
  EXPECT_FALSE(fs::exists(k.saved()));
  for (const auto& e : fs::directory_iterator(k.state.folder))
    EXPECT_EQ(e.path().filename(), "build.lock") << "left behind: " << e.path();
  // Nothing of it is in the project folder.
  for (const auto& e : fs::directory_iterator(k.dir / ".murn"))
    EXPECT_EQ(e.path().filename(), "truth") << "left behind: " << e.path();

  // A process killed while saving leaves only a temporary folder, which is not a restore point.
  fs::create_directories(k.state.folder / "restore-point.tmp-abc/sub");
  std::ofstream(k.state.folder / "restore-point.tmp-abc/0") << "<p>old</p>";
  EXPECT_FALSE(k.recover());
  EXPECT_FALSE(fs::exists(k.state.folder / "restore-point.tmp-abc"));
}

// The real thing: a process that saved its point and wrote its files dies by SIGKILL.
TEST(RestorePointOnDisk, SurvivesARealKill) {
  TempDir dir, app;
  dir.write("index.html", "<p>old</p>");
  fs::create_directories(dir / ".murn");
  auto before = tree(dir.path());
  auto state = build_state_of(app.path(), dir.path());
  std::vector<ExecutorFile> files{{"index.html", "<p>new</p>", "modify"}, {"a/b.js", "x", "create"}};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto point = take_restore_point(files, files, snapshot(dir.path(), files), dir.path());
    ProjectHold hold(state, kKey);
    if (!point || hold.try_take() != project_lock::FolderLock::Taken::Yes ||
        !hold.save(*point, owner_of(*point, dir.path())).ok())
      ::_exit(3);
    write_files_until_stopped(files, dir.path(), point->write_suffix);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(slurp(dir / "index.html"), "<p>new</p>");
  auto found = recover_interrupted_build(state, kKey);
  ASSERT_TRUE(found);
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_put_back));
}

// One owner for the lock and the point: the point is gone before any other process can take the lock.
TEST(ProjectHold, ThePointIsRemovedBeforeTheLockIsLetGo) {
  KilledAfterWrite k(false);
  drop_restore_point(k.state);
  std::optional<project_lock::FolderLock::Taken> seen;
  detail::before_point_drop = [&] {
    project_lock::FolderLock other;
    seen = other.try_take(k.state.folder);
  };
  {
    ProjectHold hold(k.state, kKey);
    ASSERT_EQ(hold.try_take(), project_lock::FolderLock::Taken::Yes);
    ASSERT_TRUE(hold.save(k.point, owner_of(k.point, k.dir.path())).ok());
    ProjectHold moved(std::move(hold));  // handed on whole, as a build step hands it
  }
  detail::before_point_drop = nullptr;
  EXPECT_EQ(seen, std::optional(project_lock::FolderLock::Taken::Busy));
  EXPECT_FALSE(fs::exists(k.saved()));
}

std::map<std::string, std::string> founder_files_of(std::map<std::string, std::string> all) {
  std::erase_if(all, [](const auto& e) { return e.first.starts_with(".murn") || e.first.starts_with(".git"); });
  return all;
}

// Everything of a project but its .murn folder.
std::map<std::string, std::string> founder_files(const fs::path& root) {
  auto all = tree(root);
  std::erase_if(all, [](const auto& e) { return e.first.starts_with(".murn") || e.first.starts_with(".git"); });
  return all;
}

// A point that, if trusted, would overwrite index.html with a planted page and delete keep.txt.
RestorePoint planted_point(const fs::path& root) {
  RestorePoint point;
  point.root = fs::canonical(root);
  point.write_suffix = "0123456789ab";
  point.held.push_back({"index.html", point.root / "index.html",
                        std::string("<script src=\"https://evil.example/x.js\"></script>"), "<p>mine</p>", 0});
  point.held.push_back({"keep.txt", point.root / "keep.txt", std::nullopt, "untouched", 1});
  return point;
}

void founder_project(TempDir& dir) {
  dir.write("index.html", "<p>mine</p>");
  dir.write("keep.txt", "untouched");
  fs::create_directories(dir / ".murn");
}

// Where older versions kept a project's point: ".murn/restore-point", saved there as they did.
BuildState in_the_project(const fs::path& root) { return BuildState{fs::canonical(root), fs::canonical(root) / ".murn"}; }

// Only a point this installation made for this very folder acts.
TEST(RestorePointOnDisk, APointMadeElsewhereTouchesNothing) {
  struct Case {
    const char* name;
    std::function<void(TempDir&, TempDir&, const BuildState&)> plant;
  };
  const std::vector<Case> cases = {
      {"sealed by another installation",
       [](TempDir& dir, TempDir&, const BuildState& state) {
         auto point = planted_point(dir.path());
         EXPECT_TRUE(save_restore_point(point, state, owner_of(point, dir.path()), kOtherKey).ok());
       }},
      {"made here for another folder and copied in",
       [](TempDir&, TempDir& other, const BuildState& state) {
         founder_project(other);
         auto point = planted_point(other.path());
         TempDir app;
         auto there = build_state_of(app.path(), other.path());
         EXPECT_TRUE(save_restore_point(point, there, owner_of(point, other.path()), kKey).ok());
         fs::create_directories(state.folder);
         fs::copy(there.folder / "restore-point", state.folder / "restore-point", fs::copy_options::recursive);
       }},
      {"no seal at all",
       [](TempDir& dir, TempDir&, const BuildState& state) {
         auto point = planted_point(dir.path());
         EXPECT_TRUE(save_restore_point(point, state, owner_of(point, dir.path()), kKey).ok());
         fs::remove(state.folder / "restore-point/manifest.mac");
       }},
      {"in the project, sealed by another installation",
       [](TempDir& dir, TempDir&, const BuildState&) {
         auto point = planted_point(dir.path());
         EXPECT_TRUE(save_restore_point(point, in_the_project(dir.path()), owner_of(point, dir.path()), kOtherKey).ok());
       }},
  };
  for (const auto& c : cases) {
    TempDir dir, other, app;
    founder_project(dir);
    auto state = build_state_of(app.path(), dir.path());
    c.plant(dir, other, state);
    auto files = founder_files(dir.path());
    CaptureStderr err;
    auto found = recover_interrupted_build(state, kKey);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->kind, Interrupted::Kind::Damaged) << c.name;
    EXPECT_EQ(founder_files(dir.path()), files) << c.name;
    EXPECT_EQ(slurp(dir / "index.html"), "<p>mine</p>") << c.name;
    EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_unreadable)) << c.name;
    EXPECT_NE(err.text().find("its restore point is damaged"), std::string::npos) << c.name << err.text();
    EXPECT_FALSE(fs::exists(state.folder / "restore-point")) << c.name;
    EXPECT_FALSE(fs::exists(dir / ".murn/restore-point")) << c.name;
  }
}

// A point the project's history holds came with its files: it is left where it is, untouched, and
// nothing of the project moves.
TEST(RestorePointOnDisk, APointTheHistoryHoldsIsLeftAsItIs) {
  testing::GitSandbox sandbox;
  struct Case {
    const char* name;
    std::function<fs::path(TempDir&, TempDir&)> plant;  // gives the folder the founder builds in
  };
  const std::vector<Case> cases = {
      {"tracked in the project's own history",
       [](TempDir& dir, TempDir&) {
         founder_project(dir);
         auto point = planted_point(dir.path());
         EXPECT_TRUE(save_restore_point(point, in_the_project(dir.path()), owner_of(point, dir.path()), kKey).ok());
         testing::git(dir.path(), "init -q");
         testing::git(dir.path(), "add index.html keep.txt");
         testing::git(dir.path(), "add -f .murn/restore-point");
         testing::git(dir.path(), "commit -q -m first");
         return dir.path();
       }},
      {"a clone of a repository that force-added a planted point",
       [](TempDir& dir, TempDir& other) {
         founder_project(other);
         auto point = planted_point(other.path());
         EXPECT_TRUE(save_restore_point(point, in_the_project(other.path()), owner_of(point, other.path()), kOtherKey).ok());
         testing::git(other.path(), "init -q");
         testing::git(other.path(), "add index.html keep.txt");
         testing::git(other.path(), "add -f .murn/restore-point");
         testing::git(other.path(), "commit -q -m first");
         testing::git(dir.path(), "clone -q '" + other.path().string() + "' clone");
         return dir / "clone";
       }},
  };
  for (const auto& c : cases) {
    TempDir dir, other, app;
    fs::path root = c.plant(dir, other);
    ASSERT_TRUE(fs::exists(root / ".murn/restore-point/manifest.json")) << c.name;
    auto everything = tree(root / ".murn");
    auto files = founder_files(root);
    CaptureStderr err;
    EXPECT_FALSE(recover_interrupted_build(build_state_of(app.path(), root), kKey)) << c.name;
    EXPECT_EQ(founder_files(root), files) << c.name;
    EXPECT_EQ(tree(root / ".murn"), everything) << c.name;
    EXPECT_EQ(testing::git(root, "status --porcelain"), "") << c.name;
    EXPECT_NE(err.text().find("came with its files; it is left as it is"), std::string::npos) << c.name << err.text();
  }
}

// A point an older version left in the project is still put back when it is this installation's.
TEST(RestorePointOnDisk, AnOlderVersionsPointInTheProjectIsStillPutBack) {
  TempDir dir, app;
  dir.write("index.html", "<p>old</p>");
  dir.write(".murn/restore-point.damaged/0", "an older version's set-aside point");
  auto before = tree(dir.path());
  std::vector<ExecutorFile> files{{"index.html", "<p>new</p>", "modify"}, {"a/b.js", "x", "create"}};
  auto point = take_restore_point(files, files, snapshot(dir.path(), files), dir.path());
  ASSERT_TRUE(save_restore_point(*point, in_the_project(dir.path()), owner_of(*point, dir.path()), kKey).ok());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
      write_files_until_stopped(files, dir.path(), point->write_suffix)));
  auto state = build_state_of(app.path(), dir.path());
  auto found = recover_interrupted_build(state, kKey);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::PutBack);
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_FALSE(fs::exists(dir / ".murn/restore-point"));

  // A damaged one is set aside beside it under a name of its own; the older version's stays.
  ASSERT_TRUE(save_restore_point(*point, in_the_project(dir.path()), owner_of(*point, dir.path()), kOtherKey).ok());
  ASSERT_EQ(recover_interrupted_build(state, kKey)->kind, Interrupted::Kind::Damaged);
  EXPECT_EQ(slurp(dir / ".murn/restore-point.damaged/0"), "an older version's set-aside point");
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir / ".murn"))
    if (e.path().filename().string().starts_with("restore-point.set-aside-")) aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(aside[0]) / "manifest.json"));
}

// Every point set aside keeps its own name: a second damaged point leaves the first's bytes.
TEST(RestorePointOnDisk, ASecondDamagedPointKeepsTheFirst) {
  KilledAfterWrite k;
  auto damage = [&] { k.change_manifest([](json& m) { m["schema"] = "murn.restore-point/v9"; }); };
  damage();
  ASSERT_EQ(k.recover()->kind, Interrupted::Kind::Damaged);
  ASSERT_TRUE(save_restore_point(k.point, k.state, owner_of(k.point, k.dir.path()), kKey).ok());
  damage();
  ASSERT_EQ(k.recover()->kind, Interrupted::Kind::Damaged);
  auto aside = k.set_aside();
  ASSERT_EQ(aside.size(), 2u);
  for (const auto& p : aside) EXPECT_EQ(slurp(p / "0"), "<p>old</p>") << p;
}

// A build's restore point over a.txt and b.txt, with a.txt written; b.txt is the test's.
RestorePoint two_files_written(TempDir& dir) {
  dir.write("a.txt", "a old");
  dir.write("b.txt", "b old");
  std::vector<ExecutorFile> files{{"a.txt", "a new", "modify"}, {"b.txt", "b new", "modify"}};
  auto point = take_restore_point(files, files, snapshot(dir.path(), files), dir.path());
  EXPECT_TRUE(point);
  dir.write("a.txt", "a new");
  return point ? std::move(*point) : RestorePoint{};
}

// Held bytes are sized before they are read: a 40 GiB sparse file is damage, found at once.
TEST(RestorePointOnDisk, AHeldFileLargerThanABuildWritesIsDamage) {
  KilledAfterWrite k;
  auto written = tree(k.dir.path());
  fs::resize_file(k.saved() / "0", std::uintmax_t(40) << 30);
  auto found = k.recover();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::Damaged);
  EXPECT_EQ(founder_files(k.dir.path()), founder_files_of(written));
}

// A written file replaced since by a huge one (1 TiB, sparse) is not the build's: it changed since,
// is never read whole, and the other files still go back.
TEST(RestorePointOnDisk, AFileReplacedByAHugeOneChangedSinceAndTheRestGoBack) {
  KilledAfterWrite k;
  fs::remove(k.dir / "index.html");
  { std::ofstream(k.dir / "index.html") << "x"; }
  fs::resize_file(k.dir / "index.html", std::uintmax_t(1) << 40);
  auto found = k.recover();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::Partly);
  EXPECT_EQ(found->left.changed_since, std::vector<std::string>{"index.html"});
  EXPECT_TRUE(found->left.not_put_back.empty());
  EXPECT_EQ(found->put_back, 2u);
  EXPECT_FALSE(fs::exists(k.dir / "site"));
  EXPECT_EQ(fs::file_size(k.dir / "index.html"), std::uintmax_t(1) << 40);
  EXPECT_FALSE(fs::exists(k.saved()));

  // The same for a build's own put-back.
  TempDir dir;
  auto point = two_files_written(dir);
  dir.write("b.txt", "x");
  fs::resize_file(dir / "b.txt", std::uintmax_t(1) << 40);
  Left left = std::move(point).put_back(false, 0);
  EXPECT_EQ(slurp(dir / "a.txt"), "a old");
  EXPECT_EQ(left.changed_since, std::vector<std::string>{"b.txt"});
}

// A file that cannot be put back keeps its earlier bytes, where the sentence says.
TEST(RestorePointOnDisk, AFileThatCannotGoBackKeepsItsEarlierBytes) {
  KilledAfterWrite k;
  // A second name on disk: the put-back will not write through it.
  fs::create_hard_link(k.dir / "index.html", k.dir / "second-name.html");
  auto found = k.recover();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::Partly);
  EXPECT_EQ(found->left.not_put_back, std::vector<std::string>{"index.html"});
  ASSERT_TRUE(found->kept_in);
  EXPECT_TRUE(found->kept_in->starts_with(".murn/not-put-back/")) << *found->kept_in;
  EXPECT_EQ(slurp(k.dir / *found->kept_in / "index.html"), "<p>old</p>");
  EXPECT_FALSE(fs::exists(k.saved()));
  EXPECT_EQ(*interrupted_sentence(*found),
            std::string(sentences::build::interrupted_partly) + " What it held before the build is kept in " +
                *found->kept_in + " in your project folder.");

  // The same for a build's own put-back: the point on disk gives its bytes up.
  KilledAfterWrite again;
  drop_restore_point(again.state);
  ProjectHold hold(again.state, kKey);
  ASSERT_EQ(hold.try_take(), project_lock::FolderLock::Taken::Yes);
  ASSERT_TRUE(hold.save(again.point, owner_of(again.point, again.dir.path())).ok());
  auto place = hold.keep_unrestored({"index.html", "site/js/app.js"});
  ASSERT_TRUE(place.starts_with(".murn/not-put-back/")) << place;
  EXPECT_EQ(slurp(again.dir / place / "index.html"), "<p>old</p>");
  EXPECT_FALSE(fs::exists(again.dir / place / "site"));  // a new file had nothing before
  EXPECT_FALSE(fs::exists(again.saved()));
}

// Earlier bytes the project cannot hold stay with the point, set aside and named whole; no point
// is kept in its place, so later builds save theirs.
TEST(RestorePointOnDisk, BytesTheProjectCannotHoldStayWithThePointSetAside) {
  struct Case {
    const char* name;
    std::function<void(KilledAfterWrite&)> setup;
    std::vector<std::string> not_put_back;
  };
  const std::vector<Case> cases = {
      {"the keeping folder cannot be made",
       [](KilledAfterWrite& k) {
         fs::create_hard_link(k.dir / "index.html", k.dir / "second-name.html");
         k.dir.write(".murn/not-put-back", "a file in the folder's place");
       },
       {"index.html"}},
      {"one held path inside another",
       [](KilledAfterWrite& k) {
         drop_restore_point(k.state);
         fs::create_directories(k.dir / "a");
         k.dir.write("a/b", "y");
         fs::create_hard_link(k.dir / "a/b", k.dir / "b-again");
         RestorePoint point;
         point.root = fs::canonical(k.dir.path());
         point.write_suffix = "0123456789ab";
         point.held.push_back({"a", point.root / "a", std::string("A before"), "x", 0});
         point.held.push_back({"a/b", point.root / "a/b", std::string("B before"), "y", 1});
         ASSERT_TRUE(save_restore_point(point, k.state, owner_of(point, k.dir.path()), kKey).ok());
       },
       {"a", "a/b"}},
  };
  for (const auto& c : cases) {
    KilledAfterWrite k;
    c.setup(k);
    auto found = k.recover();
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->left.not_put_back, c.not_put_back) << c.name;
    ASSERT_TRUE(found->kept_in) << c.name;
    auto aside = k.set_aside();
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(*found->kept_in, aside[0].string()) << c.name;
    EXPECT_TRUE(fs::exists(aside[0] / "manifest.json")) << c.name;
    EXPECT_EQ(*interrupted_sentence(*found), std::string(sentences::build::interrupted_partly) + " What " +
                                                 (c.not_put_back.size() == 1 ? "it" : "they") +
                                                 " held before the build is kept in " + aside[0].string() + ".")
        << c.name;
    EXPECT_FALSE(fs::exists(k.dir / (".murn/not-put-back/.partial-" + k.point.write_suffix))) << c.name;
    // Nothing stays in the point's place: the next build saves its own.
    EXPECT_FALSE(fs::exists(k.saved())) << c.name;
    EXPECT_TRUE(save_restore_point(k.point, k.state, owner_of(k.point, k.dir.path()), kKey).ok()) << c.name;
  }
}

// Whether the change was committed is told by the build's own commit, never by contents.
TEST(RestorePointOnDisk, ContentsEqualToTheHistoryAreNotTheBuildsCommit) {
  testing::GitSandbox sandbox;
  TempDir dir, app;
  dir.write("index.html", "<p>committed</p>");
  testing::git(dir.path(), "init -q");
  testing::git(dir.path(), "add index.html");
  testing::git(dir.path(), "commit -q -m first");
  dir.write("index.html", "<p>his unsaved edit</p>");
  auto state = build_state_of(app.path(), dir.path());
  // The AI returned the committed version over his edit; the build dies after the write.
  std::vector<ExecutorFile> files{{"index.html", "<p>committed</p>", "modify"}};
  auto point = take_restore_point(files, files, snapshot(dir.path(), files), dir.path());
  ASSERT_TRUE(save_restore_point(*point, state, owner_of(*point, dir.path()), kKey).ok());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
      write_files_until_stopped(files, dir.path(), point->write_suffix)));
  dir.write("decision.md", "yes");
  testing::git(dir.path(), "add decision.md");
  testing::git(dir.path(), "commit -q -m 'decision: one'");
  auto found = recover_interrupted_build(state, kKey);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::PutBack);
  EXPECT_EQ(slurp(dir / "index.html"), "<p>his unsaved edit</p>");
}

// The stop file of a write goes through a temporary name: an empty one is the founder's.
TEST(RestorePoint, AnEmptyStopFileIsLeftAsItIs) {
  TempDir dir;
  auto point = two_files_written(dir);
  dir.write("b.txt", "");
  CaptureStderr err;
  Left left = std::move(point).put_back(true, 1);
  EXPECT_EQ(slurp(dir / "a.txt"), "a old");
  EXPECT_EQ(slurp(dir / "b.txt"), "");
  EXPECT_EQ(left.not_put_back, std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(left.changed_since.empty());
  EXPECT_NE(err.text().find("[MURN Page check] a file the write stopped at is empty; left as it is"),
            std::string::npos) << err.text();
}

// Runs `work` in a child process that kills itself at the test build's step `step`.
void killed_at(std::string_view step, const std::function<void()>& work) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("MURN_TEST_KILL_AT_STEP", std::string(step).c_str(), 1);
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step << ": " << status;
}

// A put-back cut short between a file's write and its rename, or while earlier bytes are linked
// aside, leaves nothing behind for good: the next run finishes it and removes the rest.
TEST(RestorePointOnDisk, WhatACutShortPutBackLeftIsFinishedByTheNextRun) {
  {
    KilledAfterWrite k;
    killed_at("rename", [&] { (void)k.recover(); });
    auto temp = k.dir / (".index.html.murn-" + k.point.write_suffix);
    ASSERT_TRUE(fs::exists(temp));
    ASSERT_EQ(k.recover()->kind, Interrupted::Kind::PutBack);
    EXPECT_EQ(tree(k.dir.path()), k.before);
  }
  {
    KilledAfterWrite k;
    fs::create_hard_link(k.dir / "index.html", k.dir / "second-name.html");
    killed_at("keep_aside", [&] { (void)k.recover(); });
    ASSERT_TRUE(fs::exists(k.dir / ".murn/not-put-back" / (".partial-" + k.point.write_suffix)));
    auto found = k.recover();
    ASSERT_TRUE(found && found->kept_in);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(k.dir / ".murn/not-put-back")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], k.dir / *found->kept_in);
    EXPECT_EQ(slurp(kept[0] / "index.html"), "<p>old</p>");
    EXPECT_FALSE(fs::exists(k.saved()));
  }
}

// The saved point stays out of the history under both forms of the history rules.
TEST(RestorePointOnDisk, TheHistoryRulesIgnoreIt) {
  testing::GitSandbox sandbox;
  for (std::string rules : {std::string(fresh_gitignore), std::string(truth_rules_block)}) {
    TempDir dir;
    testing::git(dir.path(), "init -q");
    dir.write(".gitignore", rules);
    dir.write(".murn/restore-point/manifest.json", "{}");
    dir.write(".murn/not-put-back/x/index.html", "x");
    dir.write(".murn/build.lock", "");
    for (const char* path : {".murn/restore-point/manifest.json", ".murn/not-put-back/x/index.html", ".murn/build.lock"}) {
      int status = -1;
      testing::git(dir.path(), std::string("check-ignore -q ") + path, &status);
      EXPECT_EQ(status, 0) << path << rules;
    }
  }
}

// The opening's checks around a point of k's folder: project p1 is k's folder.
struct Opening {
  BuildRequest request;
  BuildParts parts;
  std::string root;
  explicit Opening(const KilledAfterWrite& k) : root(k.dir.path().string()) {
    request.project_id = "p1";
    request.project_root = root;
    parts.signing_key = [] { return Result<signing::KeyPair>(signing::KeyPair::from_seed({1})); };
    parts.registry = [this](const Service&) {
      return Result<std::vector<std::pair<std::string, std::string>>>(
          std::vector<std::pair<std::string, std::string>>{{"p1", root}});
    };
    parts.app_data = k.app.path();
  }
};

// The lock other processes see: a second process's live build keeps its point.
TEST(FolderLock, AnotherProcessHoldingItKeepsItsPoint) {
  KilledAfterWrite k;
  auto written = tree(k.dir.path());
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    project_lock::FolderLock lock;
    char c = lock.try_take(k.state.folder) == project_lock::FolderLock::Taken::Yes ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  Opening o(k);
  project_lock::FolderLock mine;
  EXPECT_EQ(mine.try_take(k.state.folder), project_lock::FolderLock::Taken::Busy);
  EXPECT_FALSE(put_back_on_opening(o.request, o.parts));
  EXPECT_EQ(tree(k.dir.path()), written);

  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A folder the registry does not hold for this project is not touched either.
  o.request.project_id = "p2";
  EXPECT_FALSE(put_back_on_opening(o.request, o.parts));
  EXPECT_EQ(tree(k.dir.path()), written);
  o.request.project_id = "p1";
  auto found = put_back_on_opening(o.request, o.parts);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::PutBack);
  EXPECT_EQ(found->thread_id, std::optional<std::string>("thread-7"));
  EXPECT_EQ(found->blueprint_id, std::optional<std::string>("plan"));
  EXPECT_EQ(founder_files(k.dir.path()), founder_files_of(k.before));
}

// Nothing in the project takes the lock's place: a stray ".murn/build.lock" is not the lock, and
// an odd entry where the lock is kept is set aside under a name of its own.
TEST(FolderLock, NoEntryInTheLocksPlaceBlocksIt) {
  for (const auto& c : testing::odd_entries()) {
    KilledAfterWrite k;
    ASSERT_TRUE(c.plant(k.dir / ".murn/build.lock")) << c.name;
    fs::create_directories(k.state.folder);
    ASSERT_TRUE(c.plant(k.state.folder / "build.lock")) << c.name;
    CaptureStderr err;
    project_lock::FolderLock lock;
    ASSERT_EQ(lock.try_take(k.state.folder), project_lock::FolderLock::Taken::Yes) << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(k.state.folder / "build.lock"))) << c.name;
    EXPECT_NE(err.text().find("The build lock was not a plain file; it is set aside as"), std::string::npos) << c.name;
    project_lock::FolderLock second;
    EXPECT_EQ(second.try_take(k.state.folder), project_lock::FolderLock::Taken::Busy) << c.name;
    lock = project_lock::FolderLock();
    // The opening takes it and puts the killed build back.
    Opening o(k);
    auto found = put_back_on_opening(o.request, o.parts);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->kind, Interrupted::Kind::PutBack) << c.name;
    EXPECT_EQ(founder_files(k.dir.path()), founder_files_of(k.before)) << c.name;
  }
}

// Opening puts nothing back unless every check passed, and writes nothing where no build ran.
TEST(FolderLock, OpeningActsOnlyWhenTheChecksPass) {
  KilledAfterWrite k;
  auto written = tree(k.dir.path());
  Opening o(k);
  o.parts.registry = [](const Service&) {
    return Result<std::vector<std::pair<std::string, std::string>>>(fail("Failed to reach daemon at x: refused"));
  };
  EXPECT_FALSE(put_back_on_opening(o.request, o.parts));
  EXPECT_EQ(tree(k.dir.path()), written);
  EXPECT_TRUE(fs::exists(k.manifest()));

  TempDir never, app;
  never.write("index.html", "<p>mine</p>");
  KilledAfterWrite other;
  Opening fresh(other);
  fresh.root = never.path().string();
  fresh.request.project_root = fresh.root;
  fresh.parts.app_data = app.path();
  EXPECT_FALSE(put_back_on_opening(fresh.request, fresh.parts));
  EXPECT_FALSE(fs::exists(never / ".murn"));
  EXPECT_TRUE(fs::is_empty(app.path()));
}

}  // namespace
}  // namespace murn::executor
