#include "murn/restore_point.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <chrono>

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
    auto states = snapshot(dir.path(), files);
    point = *take_restore_point(files, files, states, dir.path());
    EXPECT_TRUE(save_restore_point(point, dir.path(), owner_of(point, dir.path()), kKey).ok());
    if (write) {
      auto written = write_files_until_stopped(files, dir.path(), point.write_suffix);
      EXPECT_TRUE(std::holds_alternative<std::vector<std::string>>(written));
    }
  }
  fs::path saved() const { return dir / kSavedRestorePoint; }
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
  auto found = recover_interrupted_build(k.dir.path(), kKey);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::PutBack);
  EXPECT_EQ(found->put_back, 3u);
  EXPECT_EQ(tree(k.dir.path()), k.before);  // byte for byte; the new folders are gone too
  EXPECT_FALSE(fs::exists(k.saved()));
  EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_put_back));
  EXPECT_NE(err.text().find("The last build was interrupted; put back 3 of 3 file(s)"), std::string::npos) << err.text();
  // Once put back there is nothing left to find.
  EXPECT_FALSE(recover_interrupted_build(k.dir.path(), kKey));
}

TEST(RestorePointOnDisk, KilledBeforeWritingFindsNothingToTell) {
  KilledAfterWrite k(false);
  auto found = recover_interrupted_build(k.dir.path(), kKey);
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
  auto found = recover_interrupted_build(k.dir.path(), kKey);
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
    auto found = recover_interrupted_build(k.dir.path(), kKey);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, Interrupted::Kind::PutBack);
    EXPECT_EQ(tree(k.dir.path()), k.before);
  }
  for (const auto& c : cases) {
    KilledAfterWrite k;
    auto written = tree(k.dir.path());
    c.damage(k);
    CaptureStderr err;
    auto found = recover_interrupted_build(k.dir.path(), kKey);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->kind, Interrupted::Kind::Damaged) << c.name;
    EXPECT_EQ(tree(k.dir.path()), written) << c.name;
    EXPECT_EQ(slurp(outside / "victim.txt"), "keep me") << c.name;
    EXPECT_NE(err.text().find("its restore point is damaged (" + c.reason), std::string::npos)
        << c.name << ": " << err.text();
    EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_unreadable)) << c.name;
    // Set aside, so the next build neither trips over it again nor loses it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(k.saved()))) << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(k.dir / ".murn/restore-point.damaged"))) << c.name;
    EXPECT_FALSE(recover_interrupted_build(k.dir.path(), kKey)) << c.name;
    for (const auto* name : {"moved", "held", "manifest.json"}) fs::remove_all(outside / name);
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
  ASSERT_TRUE(save_restore_point(*point, k.dir.path(), owner_of(*point, k.dir.path()), kKey).ok());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(write_files_until_stopped(k.files, k.dir.path())));
  // A decision saved since moves HEAD, but the build's change is not in the history: put back.
  k.dir.write("decision.md", "yes");
  testing::git(k.dir.path(), "add decision.md");
  testing::git(k.dir.path(), "commit -q -m decision");
  auto killed_once = tree(k.dir.path());
  auto put_back = recover_interrupted_build(k.dir.path(), kKey);
  ASSERT_TRUE(put_back);
  EXPECT_EQ(put_back->kind, Interrupted::Kind::PutBack);
  auto expected = k.before;
  expected["decision.md"] = "yes";
  EXPECT_EQ(tree(k.dir.path()), expected);

  // The build's own commit was made: its change stays.
  ASSERT_TRUE(save_restore_point(*point, k.dir.path(), owner_of(*point, k.dir.path()), kKey).ok());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(write_files_until_stopped(k.files, k.dir.path())));
  testing::git(k.dir.path(), "add -A . ':!.murn'");
  testing::git(k.dir.path(), "commit -q -m 'executor: plan'");
  auto written = tree(k.dir.path());
  ASSERT_EQ(written, killed_once);
  auto found = recover_interrupted_build(k.dir.path(), kKey);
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
  EXPECT_FALSE(save_restore_point(*point, k.dir.path(), owner_of(*point, k.dir.path()), kKey).ok());
  {
    drop_restore_point(k.dir.path());
    RestorePointOnDisk guard(k.dir.path(), kKey);
    ASSERT_TRUE(guard.save(*point, owner_of(*point, k.dir.path())).ok());
    EXPECT_TRUE(fs::exists(k.manifest()));
  }
  EXPECT_FALSE(fs::exists(k.saved()));
  for (const auto& e : fs::directory_iterator(k.dir / ".murn"))
    EXPECT_EQ(e.path().filename(), "truth") << "left behind: " << e.path();

  // A process killed while saving leaves only a temporary folder, which is not a restore point.
  fs::create_directories(k.dir / ".murn/restore-point.tmp-abc");
  k.dir.write(".murn/restore-point.tmp-abc/0", "<p>old</p>");
  EXPECT_FALSE(recover_interrupted_build(k.dir.path(), kKey));
  EXPECT_FALSE(fs::exists(k.dir / ".murn/restore-point.tmp-abc"));

  // Nothing is saved through a .murn that is a link.
  TempDir elsewhere;
  TempDir linked;
  fs::create_directory_symlink(elsewhere.path(), linked / ".murn");
  RestorePoint empty;
  empty.root = linked.path();
  EXPECT_FALSE(save_restore_point(empty, linked.path(), owner_of(empty, linked.path()), kKey).ok());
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
    RestorePointOnDisk guard(dir.path(), kKey);
    if (!point || !guard.save(*point, owner_of(*point, dir.path())).ok()) ::_exit(3);
    write_files_until_stopped(files, dir.path(), point->write_suffix);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(slurp(dir / "index.html"), "<p>new</p>");
  auto found = recover_interrupted_build(dir.path(), kKey);
  ASSERT_TRUE(found);
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_put_back));
}

std::map<std::string, std::string> founder_files_of(std::map<std::string, std::string> all) {
  std::erase_if(all, [](const auto& e) { return e.first.starts_with(".murn") || e.first.starts_with(".git"); });
  return all;
}

// Everything of a project but its .murn folder, where points are set aside.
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

// Only a point this installation made for this very folder, and that came with no history, acts.
TEST(RestorePointOnDisk, APointMadeElsewhereOrTrackedInTheHistoryTouchesNothing) {
  testing::GitSandbox sandbox;
  struct Case {
    const char* name;
    std::function<fs::path(TempDir&, TempDir&)> plant;  // gives the folder the founder builds in
  };
  const std::vector<Case> cases = {
      {"sealed by another installation",
       [](TempDir& dir, TempDir&) {
         founder_project(dir);
         auto point = planted_point(dir.path());
         EXPECT_TRUE(save_restore_point(point, dir.path(), owner_of(point, dir.path()), kOtherKey).ok());
         return dir.path();
       }},
      {"made here for another folder and copied in",
       [](TempDir& dir, TempDir& other) {
         founder_project(dir);
         founder_project(other);
         auto point = planted_point(other.path());
         EXPECT_TRUE(save_restore_point(point, other.path(), owner_of(point, other.path()), kKey).ok());
         fs::copy(other / ".murn/restore-point", dir / ".murn/restore-point", fs::copy_options::recursive);
         return dir.path();
       }},
      {"no seal at all",
       [](TempDir& dir, TempDir&) {
         founder_project(dir);
         auto point = planted_point(dir.path());
         EXPECT_TRUE(save_restore_point(point, dir.path(), owner_of(point, dir.path()), kKey).ok());
         fs::remove(dir / ".murn/restore-point/manifest.mac");
         return dir.path();
       }},
      {"tracked in the history",
       [](TempDir& dir, TempDir&) {
         founder_project(dir);
         auto point = planted_point(dir.path());
         EXPECT_TRUE(save_restore_point(point, dir.path(), owner_of(point, dir.path()), kKey).ok());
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
         EXPECT_TRUE(save_restore_point(point, other.path(), owner_of(point, other.path()), kOtherKey).ok());
         testing::git(other.path(), "init -q");
         testing::git(other.path(), "add index.html keep.txt");
         testing::git(other.path(), "add -f .murn/restore-point");
         testing::git(other.path(), "commit -q -m first");
         testing::git(dir.path(), "clone -q '" + other.path().string() + "' clone");
         return dir / "clone";
       }},
  };
  for (const auto& c : cases) {
    TempDir dir, other;
    fs::path root = c.plant(dir, other);
    ASSERT_TRUE(fs::exists(root / ".murn/restore-point/manifest.json")) << c.name;
    auto files = founder_files(root);
    CaptureStderr err;
    auto found = recover_interrupted_build(root, kKey);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->kind, Interrupted::Kind::Damaged) << c.name;
    EXPECT_EQ(founder_files(root), files) << c.name;
    EXPECT_EQ(slurp(root / "index.html"), "<p>mine</p>") << c.name;
    EXPECT_EQ(interrupted_sentence(*found), std::string(sentences::build::interrupted_unreadable)) << c.name;
    EXPECT_NE(err.text().find("its restore point is damaged"), std::string::npos) << c.name << err.text();
  }
}

// Held bytes are sized before they are read: a 40 GiB sparse file is damage, found at once.
TEST(RestorePointOnDisk, AHeldFileLargerThanABuildWritesIsDamage) {
  KilledAfterWrite k;
  auto written = tree(k.dir.path());
  fs::resize_file(k.saved() / "0", std::uintmax_t(40) << 30);
  auto started = std::chrono::steady_clock::now();
  auto found = recover_interrupted_build(k.dir.path(), kKey);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::Damaged);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(founder_files(k.dir.path()), founder_files_of(written));
}

// A file that cannot be put back keeps its earlier bytes, where the sentence says.
TEST(RestorePointOnDisk, AFileThatCannotGoBackKeepsItsEarlierBytes) {
  KilledAfterWrite k;
  // A second name on disk: the put-back will not write through it.
  fs::create_hard_link(k.dir / "index.html", k.dir / "second-name.html");
  auto found = recover_interrupted_build(k.dir.path(), kKey);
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
  RestorePointOnDisk guard(again.dir.path(), kKey);
  drop_restore_point(again.dir.path());
  ASSERT_TRUE(guard.save(again.point, owner_of(again.point, again.dir.path())).ok());
  auto place = guard.keep_unrestored({"index.html", "site/js/app.js"});
  ASSERT_TRUE(place.starts_with(".murn/not-put-back/")) << place;
  EXPECT_EQ(slurp(again.dir / place / "index.html"), "<p>old</p>");
  EXPECT_FALSE(fs::exists(again.dir / place / "site"));  // a new file had nothing before
  EXPECT_FALSE(fs::exists(again.saved()));
}

// Whether the change was committed is told by the build's own commit, never by contents.
TEST(RestorePointOnDisk, ContentsEqualToTheHistoryAreNotTheBuildsCommit) {
  testing::GitSandbox sandbox;
  TempDir dir;
  dir.write("index.html", "<p>committed</p>");
  testing::git(dir.path(), "init -q");
  testing::git(dir.path(), "add index.html");
  testing::git(dir.path(), "commit -q -m first");
  dir.write("index.html", "<p>his unsaved edit</p>");
  // The AI returned the committed version over his edit; the build dies after the write.
  std::vector<ExecutorFile> files{{"index.html", "<p>committed</p>", "modify"}};
  auto point = take_restore_point(files, files, snapshot(dir.path(), files), dir.path());
  ASSERT_TRUE(save_restore_point(*point, dir.path(), owner_of(*point, dir.path()), kKey).ok());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
      write_files_until_stopped(files, dir.path(), point->write_suffix)));
  dir.write("decision.md", "yes");
  testing::git(dir.path(), "add decision.md");
  testing::git(dir.path(), "commit -q -m 'decision: one'");
  auto found = recover_interrupted_build(dir.path(), kKey);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::PutBack);
  EXPECT_EQ(slurp(dir / "index.html"), "<p>his unsaved edit</p>");
}

// The stop file of a write goes through a temporary name: an empty one is the founder's.
TEST(RestorePoint, AnEmptyStopFileIsLeftAsItIs) {
  TempDir dir;
  dir.write("a.txt", "a old");
  dir.write("b.txt", "b old");
  std::vector<ExecutorFile> files{{"a.txt", "a new", "modify"}, {"b.txt", "b new", "modify"}};
  auto point = take_restore_point(files, files, snapshot(dir.path(), files), dir.path());
  ASSERT_TRUE(point);
  dir.write("a.txt", "a new");
  dir.write("b.txt", "");
  CaptureStderr err;
  Left left = std::move(*point).put_back(true, 1);
  EXPECT_EQ(slurp(dir / "a.txt"), "a old");
  EXPECT_EQ(slurp(dir / "b.txt"), "");
  EXPECT_EQ(left.not_put_back, std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(left.changed_since.empty());
  EXPECT_NE(err.text().find("[MURN Page check] a file the write stopped at is empty; left as it is"),
            std::string::npos) << err.text();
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
    char c = lock.try_take(k.dir.path()) == project_lock::FolderLock::Taken::Yes ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  BuildRequest request;
  request.project_id = "p1";
  request.project_root = k.dir.path().string();
  BuildParts parts;
  parts.signing_key = [] { return Result<signing::KeyPair>(signing::KeyPair::from_seed({1})); };
  std::string root = k.dir.path().string();
  parts.registry = [&root](const Service&) {
    return Result<std::vector<std::pair<std::string, std::string>>>(
        std::vector<std::pair<std::string, std::string>>{{"p1", root}});
  };
  project_lock::FolderLock mine;
  EXPECT_EQ(mine.try_take(k.dir.path()), project_lock::FolderLock::Taken::Busy);
  EXPECT_FALSE(put_back_on_opening(request, parts));
  EXPECT_EQ(tree(k.dir.path()), written);

  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A folder the registry does not hold for this project is not touched either.
  request.project_id = "p2";
  EXPECT_FALSE(put_back_on_opening(request, parts));
  EXPECT_EQ(tree(k.dir.path()), written);
  request.project_id = "p1";
  auto found = put_back_on_opening(request, parts);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Interrupted::Kind::PutBack);
  EXPECT_EQ(found->thread_id, std::optional<std::string>("thread-7"));
  EXPECT_EQ(found->blueprint_id, std::optional<std::string>("plan"));
  EXPECT_EQ(founder_files(k.dir.path()), founder_files_of(k.before));
}

}  // namespace
}  // namespace murn::executor
