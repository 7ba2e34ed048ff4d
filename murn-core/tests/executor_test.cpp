#include "murn/executor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <thread>

#include "murn/project_lock.h"
#include "murn/restore_point.h"
#include "murn/sentences.h"
#include "support/capture_stderr.h"
#include "support/git_sandbox.h"
#include "support/http_stub.h"
#include "support/key_checkers.h"
#include "support/project_tree.h"
#include "support/temp_dir.h"

namespace murn::executor {
namespace {

using testing::HttpStub;
using testing::TempDir;
using testing::slurp;
using testing::tree;

// ---- the project lock ----

TEST(ProjectLock, OneLockPerCanonicalFolder) {
  TempDir dir;
  fs::create_directory(dir / "p");
  fs::create_directory_symlink(dir / "p", dir / "via-link");
  EXPECT_EQ(project_lock::lock_for(dir / "p"), project_lock::lock_for(dir / "via-link"));
  EXPECT_EQ(project_lock::lock_for(dir / "missing"), project_lock::lock_for(dir / "missing"));
  EXPECT_NE(project_lock::lock_for(dir / "p"), project_lock::lock_for(dir / "missing"));
}

TEST(ProjectLock, SecondHolderWaitsAndAThrowingHolderLeavesItUsable) {
  TempDir dir;
  std::atomic<int> order{0};
  int seen_by_second = -1;
  std::thread first([&] {
    project_lock::with_project_lock(dir.path(), [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      order = 1;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  project_lock::with_project_lock(dir.path(), [&] { seen_by_second = order.load(); });
  first.join();
  EXPECT_EQ(seen_by_second, 1);
  EXPECT_THROW(project_lock::with_project_lock(dir.path(), [] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(project_lock::with_project_lock(dir.path(), [] { return 7; }), 7);
}

// ---- service answers ----

TEST(ExecutorAnswers, ReadStrictly) {
  EXPECT_TRUE(read_generate_response("{}").ok());
  EXPECT_FALSE(read_generate_response(R"({"files":null})")->files.has_value());
  EXPECT_TRUE(read_generate_response(R"({"files":[],"other":1})").ok());
  EXPECT_FALSE(read_generate_response(R"({"files":[{"path":"a","content":"x"}]})").ok());
  EXPECT_FALSE(read_generate_response(R"({"files":[{"path":"a","content":"x","action":1}]})").ok());
  EXPECT_FALSE(read_generate_response(R"({"error":"a","error":"b"})").ok());
  EXPECT_FALSE(read_test_response(R"({"status":"passed","passed":1.5,"failed":0,"output":""})").ok());
  EXPECT_FALSE(read_test_response(R"({"status":"passed","passed":0,"failed":3000000000,"output":""})").ok());
  EXPECT_EQ(read_test_response(R"({"status":"x","passed":-1,"failed":0,"output":"","more":[]})")->passed, -1);
  EXPECT_FALSE(read_test_response(R"({"status":"passed","passed":0,"failed":0})").ok());
}

TEST(ExecutorAnswers, GenerateBodyHasSixKeysInOrder) {
  GenerateRequest r{"openai", "m", "plan", "proj", "key", std::nullopt, std::nullopt, {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(generate_body(r).dump(),
            R"({"api_key":"key","blueprint_id":"plan","current_files":{"a":"1","b":"2"},"model":"m","project_id":"proj","provider":"openai"})");
}

TEST(ExecutorAnswers, TestStatusSentences) {
  testing::CaptureStderr err;
  EXPECT_FALSE(classify_test_status({"passed", 1, 0, ""}));
  EXPECT_FALSE(classify_test_status({"not_run", 0, 0, ""}));
  EXPECT_EQ(*classify_test_status({"failed", 0, 2, ""}),
            "Your project's tests failed after this change, so nothing was saved to your project's history. Your files "
            "hold the change. Check them, then ask for the change again if you want it saved.");
  EXPECT_TRUE(classify_test_status({"Passed", 0, 0, "éèê"})->starts_with("I wrote this change to your files, but I couldn't finish"));
  EXPECT_NE(err.text().find("(status \"Passed\", 6 characters of output)"), std::string::npos);
}

// ---- paths ----

TEST(WriteSafety, ValidateFilePath) {
  TempDir dir;
  dir.write("exists.txt", "x");
  fs::create_directory(dir / ".git");
  fs::create_directory(dir / "away");
  fs::create_directory_symlink("/tmp", dir / "out");
  struct Case {
    const char* path;
    const char* action;
    const char* error;  // prefix, or nullptr for a pass
  } cases[] = {
      {"/etc/x", "create", "Absolute path rejected: /etc/x"},
      {"a/../b", "create", "Path traversal ('..') rejected: a/../b"},
      {"./a", "create", nullptr},
      {"out/x", "create", "Path escapes project root: out/x"},
      {".GIT/config", "create", "Path includes banned directory '.GIT': .GIT/config"},
      {"exists.txt", "create", "Action is 'create' but file already exists: exists.txt"},
      {"missing.txt", "modify", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_file_path(c.path, c.action, dir.path());
    if (!c.error) EXPECT_TRUE(r.ok()) << c.path << ": " << (r ? "" : r.error());
    else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
}

TEST(WriteSafety, ReturnedFileFilter) {
  TempDir dir;
  dir.write("old.html", "x");
  dir.write("kept.txt", "a");
  dir.write("single.txt", "a");
  fs::create_directory(dir / "node_modules");
  ::link((dir / "kept.txt").c_str(), (dir / "second.txt").c_str());
  fs::create_symlink(dir / "kept.txt", dir / "alias.txt");
  json plan = json::parse(R"({"founder_deletes":["OLD.html","old.html"]})");
  struct Case {
    const char* path;
    const char* content;
    const char* reason;
  } cases[] = {
      {"a\u202Eb.js", "x", "MURN does not write a file whose name could hide text"},
      {".git./x", "x", "Path is inside a folder a build may not change"},
      {"Node_Modules/a.js", "x", "Path is inside a folder a build may not change"},
      {"second.txt", "y", "Path is inside a folder a build may not change"},
      {"alias.txt", "y", "Path is inside a folder a build may not change"},
      {"old.html", "new", "MURN cannot delete files"},
      {"single.txt", "   \n", "MURN cannot delete files"},
      {"new.txt", "   \n", nullptr},
  };
  auto canonical = fs::canonical(dir.path());
  for (const auto& c : cases) {
    std::vector<ExecutorFileError> notes;
    bool kept = keep_returned_file(notes, canonical, plan, dir.path(), {c.path, c.content, "modify"});
    if (!c.reason) EXPECT_TRUE(kept) << c.path;
    else {
      EXPECT_FALSE(kept) << c.path;
      ASSERT_EQ(notes.size(), 1u) << c.path;
      EXPECT_EQ(notes[0].reason, c.reason) << c.path;
    }
  }
}

TEST(WriteSafety, WriteNeverFollowsALinkAndAFailedWriteLeavesTheOldFile) {
  TempDir dir, outside;
  dir.write("a.txt", "old");
  fs::create_directory_symlink(outside.path(), dir / "sub");
  EXPECT_FALSE(write_file_under(dir.path(), "sub/x.txt", "y").ok());
  EXPECT_TRUE(fs::is_empty(outside.path()));
  write_fault_hook() = [](std::string_view) { return ENOSPC; };
  auto r = write_file_under(dir.path(), "a.txt", "new content");
  write_fault_hook() = nullptr;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to write a.txt: No space left on device")) << r.error();
  EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{{"a.txt", "old"}, {"sub", "<link>"}}));
}

TEST(WriteSafety, PutBackAfterAPartialWrite) {
  TempDir dir;
  dir.write("one.txt", "1");
  dir.write("two.txt", "2");
  std::vector<ExecutorFile> files = {{"one.txt", "one", "modify"}, {"two.txt", "two", "modify"},
                                     {"a/b/c.txt", "new", "create"}};
  auto states = snapshot(dir.path(), files);
  auto point = take_restore_point(files, files, states, dir.path());
  ASSERT_TRUE(point);
  ASSERT_EQ(point->new_folders.size(), 2u);
  EXPECT_EQ(point->new_folders[0].filename(), "b");
  dir.write("one.txt", "one");
  Left left = std::move(*point).put_back(true, 1);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(slurp(dir / "one.txt"), "1");
  EXPECT_EQ(slurp(dir / "two.txt"), "2");

  // The founder saved a file again after the write: it stays, and is named.
  auto again = take_restore_point(files, files, snapshot(dir.path(), files), dir.path());
  ASSERT_EQ(write_files_until_stopped(files, dir.path()).index(), 0u);
  dir.write("two.txt", "his");
  dir.write("a/note.txt", "keep");
  Left later = std::move(*again).put_back(false, 0);
  EXPECT_EQ(later.changed_since, std::vector<std::string>{"two.txt"});
  EXPECT_EQ(slurp(dir / "one.txt"), "1");
  EXPECT_EQ(slurp(dir / "two.txt"), "his");
  EXPECT_FALSE(fs::exists(dir / "a/b"));
  EXPECT_TRUE(fs::exists(dir / "a/note.txt"));
}

TEST(WriteSafety, NoRestorePointForAnUnreadableFileOrOneNotKept) {
  TempDir dir;
  std::vector<ExecutorFile> files = {{"x.txt", "x", "create"}};
  EXPECT_FALSE(take_restore_point(files, {}, {}, dir.path()));
  EXPECT_FALSE(take_restore_point(files, files, {OnDisk::unreadable()}, dir.path()));
  EXPECT_TRUE(take_restore_point({}, {}, {}, dir.path())->held.empty());
}

TEST(Snapshots, PlannedPathsAndChanges) {
  TempDir dir;
  dir.write(".murn/truth/blueprints/p.json",
            R"({"steps":[{"files_to_modify":["a.js","a.js"," ",3],"files_to_create":["a.js","b.js"]}]})");
  auto planned = planned_paths(dir.path(), ".murn/truth/blueprints/p.json");
  EXPECT_EQ(planned.to_modify, std::vector<std::string>{"a.js"});
  EXPECT_EQ(planned.to_create, (std::vector<std::string>{"a.js", "b.js"}));
  dir.write("a.js", "1");
  auto baseline = take_baseline(dir.path(), ".murn/truth/blueprints/p.json");
  ASSERT_TRUE(baseline);
  ASSERT_EQ(baseline->size(), 2u);
  dir.write("b.js", "new");
  fs::remove(dir / "a.js");
  std::vector<ExecutorFile> files = {{"a.js", "", "modify"}, {"b.js", "", "create"}};
  EXPECT_EQ(changed_since_shown(files, *baseline, dir.path()),
            (ChangeReport{{"a.js", Changed::Deleted}, {"b.js", Changed::Created}}));
  dir.write(".murn/truth/blueprints/bad.json", "not json");
  EXPECT_FALSE(take_baseline(dir.path(), ".murn/truth/blueprints/bad.json"));
}

// ---- sentences ----

TEST(BuildMessages, LeftOut) {
  using N = std::vector<ExecutorFileError>;
  EXPECT_EQ(left_out_message(N{{"extra.js", "Path not in blueprint scope"}}, false),
            "I changed nothing, because I left out the only file the AI returned. extra.js is not in the plan. None of "
            "your files were changed, and nothing was saved to your project's history. Ask for the change again.");
  EXPECT_EQ(left_out_message(N{{"a.js", "Path not in blueprint scope"}, {"b.js", "Path not in blueprint scope"}}, true),
            "I saved the planned change and left out two files the AI also returned. a.js and b.js are not in the "
            "plan. If you want those files, ask for them.");
  N outside(14, ExecutorFileError{"../x", "Path traversal rejected"});
  EXPECT_EQ(left_out_message(outside, false),
            "I changed nothing, because I left out all 14 files the AI returned. In all, 14 files pointed outside your "
            "project folder. None of your files were changed, and nothing was saved to your project's history. Ask "
            "for the change again.");
  EXPECT_EQ(left_out_message(N{{"old.html", "MURN cannot delete files"}, {"older.html", "MURN cannot delete files"}}, false),
            "I can't delete files yet, so I changed nothing. old.html and older.html are still in your project, and "
            "you can delete them yourself.");
}

TEST(BuildMessages, ChangedAndUndone) {
  EXPECT_EQ(changed_during_build_message_for({{"sk-ant-api03-" + std::string(40, 'a'), Changed::SavedAgain},
                                              {"style.css", Changed::Deleted}},
                                             2, false),
            "I stopped before writing anything, because a file was saved again and style.css was deleted during the "
            "build. They are as you left them. None of your files were changed, and nothing was saved to your "
            "project's history. Ask for the change again if you still want it.");
  EXPECT_EQ(page_undo_incomplete_message(Left{{"index.html"}, {}}),
            "Your page broke with this change, and I couldn't put all of it back. The file index.html was saved again "
            "during this change, so it stays as it is now. That file may still hold part of the change. Nothing was "
            "saved to your project's history. Check it before you build again.");
  auto shown = shown_corrections(std::vector<ExecutorFileError>{{"a.js", "MURN created a.js as a new file"},
                                                                {"b.js", "x"}},
                                 {{"b.js", "Path not in blueprint scope"}});
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0].reason, "I created a.js as a new file: the plan said to change it, but it didn't exist yet.");
  EXPECT_EQ(nothing_written("It failed.  "),
            "It failed. None of your files were changed, and nothing was saved to your project's history.");
  EXPECT_EQ(nothing_written("Sorry, nothing was written."), "Sorry, nothing was written.");
}

// ---- the pipeline, against a stand-in service ----

class FakeHistory : public BuildHistory {
 public:
  std::vector<std::string>* messages;
  std::vector<std::vector<std::pair<std::string, std::string>>>* files;
  bool inside_another(const fs::path&) override { return false; }
  Result<bool> ensure_truth_rules(const fs::path&) override { return false; }
  Result<std::string> commit_exact(const std::string& m, const std::vector<std::pair<std::string, std::string>>& f,
                                   const std::vector<std::string>&, const fs::path&) override {
    messages->push_back(m);
    files->push_back(f);
    return std::string(40, 'c');
  }
  Result<std::string> commit_changes(const std::string& m, const std::vector<std::string>&, const fs::path&) override {
    messages->push_back(m);
    return std::string(40, 'd');
  }
  std::string history_busy_message(const std::string&, bool) override { return "busy"; }
  std::string inside_other_history_message(bool) override { return "inside"; }
  std::string commit_failed_message(bool) override { return "failed"; }
};

struct Pipeline {
  TempDir dir;
  TempDir app_data;
  HttpStub stub;
  std::vector<std::string> commits;
  std::vector<std::vector<std::pair<std::string, std::string>>> committed;
  BuildRequest request;
  BuildParts parts;

  Pipeline() {
    request.service = Service{static_cast<std::uint16_t>(stub.port()), std::string(64, 'a')};
    request.provider = "openai";
    request.model = "m";
    request.blueprint_id = "plan-1";
    request.project_id = "p1";
    request.api_key = "sk-test";
    request.project_root = dir.path().string();
    request.stop = std::make_shared<std::atomic<bool>>(false);
    request.key_checker = testing::shape_checker();
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    auto key = signing::KeyPair::from_seed(seed);
    parts.signing_key = [key] { return Result<signing::KeyPair>(key); };
    std::string root = dir.path().string();
    parts.registry = [root](const Service&) {
      return Result<std::vector<std::pair<std::string, std::string>>>(
          std::vector<std::pair<std::string, std::string>>{{"p1", root}});
    };
    parts.app_data = app_data.path();
    parts.history = [this] {
      auto h = std::make_unique<FakeHistory>();
      h->messages = &commits;
      h->files = &committed;
      return std::unique_ptr<BuildHistory>(std::move(h));
    };
    stub.set("/executor/test", {200, R"({"status":"not_run","passed":0,"failed":0,"output":"none"})"});
  }
  void plan(std::initializer_list<std::string> modify, std::initializer_list<std::string> create = {}) {
    json p = {{"steps", json::array({{{"files_to_modify", modify}, {"files_to_create", create}}})}};
    dir.write(".murn/truth/blueprints/plan-1.json", p.dump());
  }
  void answer(const std::string& body, std::chrono::milliseconds delay = {}) {
    HttpStub::Answer a{200, body};
    a.delay = delay;
    stub.set("/executor/generate", a);
  }
  Result<ExecutorRunResult> run() { return execute_blueprint(request, parts); }
  BuildState state() const { return build_state_of(app_data.path(), dir.path()); }
  fs::path saved_point() const { return state().folder / "restore-point"; }
};

std::string files_answer(std::initializer_list<std::tuple<std::string, std::string, std::string>> files) {
  json list = json::array();
  for (const auto& [p, c, a] : files) list.push_back({{"path", p}, {"content", c}, {"action", a}});
  return json{{"files", list}}.dump();
}

TEST(Pipeline, WritesTestsCommitsAndSignsOneFile) {
  Pipeline b;
  b.dir.write("index.html", "<p>old</p>\n");
  b.plan({"index.html"});
  b.answer(files_answer({{"index.html", "<p>new</p>\n", "modify"}}));
  testing::CaptureStderr err;
  auto r = b.run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->files_written, std::vector<std::string>{"index.html"});
  EXPECT_EQ(slurp(b.dir / "index.html"), "<p>new</p>\n");
  ASSERT_EQ(b.commits.size(), 2u);
  EXPECT_EQ(b.commits[0], "executor: plan-1\n\nMURN-Page-Check: not-checked");
  EXPECT_TRUE(b.commits[1].starts_with("receipt: .murn/receipts/receipt_"));
  // The plan goes into the build commit as the bytes that were scanned.
  ASSERT_EQ(b.committed[0].size(), 2u);
  EXPECT_EQ(b.committed[0][1].first, ".murn/truth/blueprints/plan-1.json");
  auto out = to_json(*r);
  std::vector<std::string> keys;
  for (auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"files_written", "test_results", "git_commit", "receipt", "error",
                                            "corrections", "repo_notice", "findings", "put_back"}));
  EXPECT_TRUE(out["put_back"].is_null());
  EXPECT_NE(err.text().find("outcome=written files_written=1"), std::string::npos);
}

// An earlier build of b's folder killed after writing app.js: its sealed point is on disk.
void killed_build_in(Pipeline& b) {
  b.dir.write("app.js", "let a = 1;\n");
  std::vector<ExecutorFile> files{{"app.js", "let a = 2;\n", "modify"}};
  auto point = take_restore_point(files, files, snapshot(b.dir.path(), files), b.dir.path());
  ASSERT_TRUE(point);
  auto key = restore_point_key(*b.parts.signing_key());
  ASSERT_TRUE(save_restore_point(*point, b.state(), PointOwner{"", "plan-0", "t-1", point->write_suffix}, key).ok());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
      write_files_until_stopped(files, b.dir.path(), point->write_suffix)));
}

// The put-back of a killed build comes apart from the build's own ending, whatever that is.
TEST(Pipeline, APutBackIsSaidApartFromEveryEnding) {
  struct Case {
    const char* name;
    std::string answer;
    bool stop;
    std::string ending;  // empty: the build writes
  };
  const std::vector<Case> cases = {
      {"no change", files_answer({{"index.html", "<p>old</p>\n", "modify"}}), false,
       std::string(sentences::build::no_change)},
      {"stopped", files_answer({{"index.html", "<p>new</p>\n", "modify"}}), true, std::string(sentences::build::stopped)},
      {"written", files_answer({{"index.html", "<p>new</p>\n", "modify"}}), false, ""},
  };
  for (const auto& c : cases) {
    Pipeline b;
    b.dir.write("index.html", "<p>old</p>\n");
    b.plan({"index.html"});
    killed_build_in(b);
    b.answer(c.answer, c.stop ? std::chrono::milliseconds(400) : std::chrono::milliseconds(0));
    if (c.stop) {
      std::thread([stop = b.request.stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop->store(true);
      }).detach();
    }
    auto reply = run_build(b.request, b.parts);
    EXPECT_EQ(slurp(b.dir / "app.js"), "let a = 1;\n") << c.name;
    ASSERT_TRUE(reply.put_back) << c.name;
    EXPECT_EQ(*reply.put_back, (PutBackNote{std::string(sentences::build::interrupted_put_back), "t-1", "plan-0", true}))
        << c.name;
    if (c.ending.empty()) {
      ASSERT_TRUE(reply.result.ok()) << c.name << reply.result.error();
      EXPECT_EQ(reply.result->put_back, reply.put_back) << c.name;
      EXPECT_FALSE(reply.result->error) << c.name;
    } else {
      ASSERT_FALSE(reply.result.ok()) << c.name;
      EXPECT_EQ(reply.result.error(), c.ending) << c.name;
    }
  }
}

// Nothing in the project folder takes the lock's place: a ".murn/build.lock" a clone or a project's
// test left as a folder, a pipe or a link neither blocks the build nor keeps the killed one from
// being put back, build after build.
TEST(Pipeline, AStrayBuildLockInTheProjectBlocksNothing) {
  for (const auto& c : testing::odd_entries()) {
    Pipeline b;
    b.dir.write("index.html", "<p>old</p>\n");
    b.plan({"index.html"});
    killed_build_in(b);
    ASSERT_TRUE(c.plant(b.dir / ".murn/build.lock")) << c.name;
    for (int n = 1; n <= 3; ++n) {
      b.answer(files_answer({{"index.html", "<p>" + std::to_string(n) + "</p>\n", "modify"}}));
      auto reply = run_build(b.request, b.parts);
      ASSERT_TRUE(reply.result.ok()) << c.name << n << ": " << reply.result.error();
      EXPECT_EQ(reply.put_back.has_value(), n == 1) << c.name << n;
      EXPECT_EQ(slurp(b.dir / "app.js"), "let a = 1;\n") << c.name << n;
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(b.dir / ".murn/build.lock"))) << c.name;
  }
}

// A folder the build refuses is not put back either: the point waits for a build that may run.
TEST(Pipeline, ARefusedFolderIsNotPutBack) {
  Pipeline b;
  b.dir.write("index.html", "<p>old</p>\n");
  b.plan({"index.html"});
  killed_build_in(b);
  b.parts.registry = [](const Service&) {
    return Result<std::vector<std::pair<std::string, std::string>>>(
        std::vector<std::pair<std::string, std::string>>{{"p2", "/tmp"}});
  };
  auto reply = run_build(b.request, b.parts);
  ASSERT_FALSE(reply.result.ok());
  EXPECT_EQ(reply.result.error(), std::string(sentences::build::folder_not_registered));
  EXPECT_FALSE(reply.put_back);
  EXPECT_EQ(slurp(b.dir / "app.js"), "let a = 2;\n");
  EXPECT_TRUE(fs::exists(b.saved_point() / "manifest.json"));
}

TEST(Pipeline, BuildsOfOnePlanWithinOneSecondEachKeepTheirRecord) {
  Pipeline b;
  b.dir.write("index.html", "<p>0</p>\n");
  b.plan({"index.html"});
  std::vector<std::string> ids;
  for (int n = 1; n <= 3; ++n) {
    b.answer(files_answer({{"index.html", "<p>" + std::to_string(n) + "</p>\n", "modify"}}));
    testing::CaptureStderr err;
    auto r = b.run();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->error.has_value()) << *r->error;
    ids.push_back(r->receipt["id"].get<std::string>());
  }
  EXPECT_TRUE(ids[0] < ids[1] && ids[1] < ids[2]) << ids[0] << " " << ids[1] << " " << ids[2];
  for (const auto& id : ids) EXPECT_TRUE(fs::is_regular_file(b.dir / receipts::receipt_path_rel(id))) << id;
}

constexpr std::string_view kTestAwsKey = "AKIAIOSFODNN7EXAMPLF";

TEST(Pipeline, TheReceiptKeepsNoKeyTheTestsPrinted) {
  const std::string held = "sk-held-provider-key-" + std::string(24, 'q');
  Pipeline b;
  b.request.key_checker = testing::shape_checker(held);
  b.dir.write("index.html", "<p>old</p>\n");
  b.plan({"index.html"});
  b.answer(files_answer({{"index.html", "<p>new</p>\n", "modify"}}));
  json tests = {{"status", "passed"}, {"passed", 1}, {"failed", 0},
                {"output", "settings: openai=" + held + " aws=" + std::string(kTestAwsKey) + "\n1 passed"}};
  b.stub.set("/executor/test", {200, tests.dump()});
  testing::CaptureStderr err;
  auto r = b.run();
  ASSERT_TRUE(r.ok()) << r.error();
  std::string receipt = slurp(b.dir / receipts::receipt_path_rel(r->receipt["id"].get<std::string>()));
  EXPECT_EQ(receipt.find(held), std::string::npos) << receipt;
  EXPECT_EQ(receipt.find(kTestAwsKey), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("settings: openai=[REDACTED] aws=[REDACTED]\\n1 passed"), std::string::npos) << receipt;

  // A check that cannot run keeps the whole output out of the record.
  auto unchecked = tests_for_the_record({"passed", 1, 0, "openai=" + held}, testing::broken_checker());
  EXPECT_EQ(unchecked.output.find(held), std::string::npos);
  EXPECT_EQ(unchecked.status, "passed");
}

TEST(Pipeline, AHeldKeyInAReturnedFileStopsTheBuildUnwritten) {
  // A Google key: no rule of the build's own names its shape, only the held keys know it.
  const std::string held = "AIzaSyD-" + std::string(31, 'k');
  Pipeline b;
  b.request.key_checker = testing::shape_checker(held);
  b.dir.write("config.js", "export const key = '';\n");
  b.plan({"config.js"});
  b.answer(files_answer({{"config.js", "export const key = '" + held + "';\n", "modify"}}));
  auto before = tree(b.dir.path());
  testing::CaptureStderr err;
  auto r = b.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "I found what looks like an API key in config.js, so I stopped the build. Anyone who can see your files "
            "could use that key. None of your files were changed, and nothing was saved to your project's history. "
            "Ask for the change again, and say the key must stay out of your files.");
  EXPECT_NE(err.text().find("outcome=velmor_stop "), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find(held), std::string::npos);
  EXPECT_EQ(tree(b.dir.path()), before);
  EXPECT_TRUE(b.commits.empty());

  // Held keys that cannot be compared stop the build as well.
  Pipeline unchecked;
  unchecked.dir.write("config.js", "old\n");
  unchecked.plan({"config.js"});
  unchecked.answer(files_answer({{"config.js", "new\n", "modify"}}));
  auto real = testing::shape_checker();
  unchecked.request.key_checker = [&](std::string_view text) {
    // The planned file and the plan pass; the returned file's check finds the keyring gone.
    return text == "new\n" ? testing::broken_checker()(text) : real(text);
  };
  auto r2 = unchecked.run();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "I couldn't check the files for keys, so I didn't build. Try again.");
  EXPECT_EQ(slurp(unchecked.dir / "config.js"), "old\n");
}

TEST(Pipeline, AFileTooLargeOrANameTooLongIsLeftOutForWhatItIs) {
  const std::string long_name = std::string(300, 'n') + ".txt";
  struct Case {
    std::string path, content, sentence;
  } cases[] = {
      {"big.txt", std::string(9u << 20, 'a'),
       "I changed nothing, because I left out the only file the AI returned. big.txt was too large for a build to "
       "write. None of your files were changed, and nothing was saved to your project's history. Ask for the change "
       "again."},
      // A planned name that long is refused before the AI is asked.
      {long_name, "x\n", "I stopped before building. This plan names a file whose name is longer than your computer allows."},
  };
  for (const auto& c : cases) {
    Pipeline b;
    b.plan({}, {c.path});
    b.answer(files_answer({{c.path, c.content, "create"}}));
    auto before = tree(b.dir.path());
    testing::CaptureStderr err;
    auto r = b.run();
    ASSERT_FALSE(r.ok()) << c.path.size();
    EXPECT_NE(r.error().find(c.sentence), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("came back incomplete"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("wouldn't open"), std::string::npos) << r.error();
    EXPECT_EQ(tree(b.dir.path()), before);
  }
}

TEST(Pipeline, BadAnswersChangeNothingOutsideThePlan) {
  struct Case {
    std::string name;
    std::string body;
    std::string sentence_start;
  } cases[] = {
      {"dot dot", files_answer({{"../escape.txt", "x", "create"}}), "I couldn't protect your files"},
      {"absolute", files_answer({{"/tmp/murn-escape.txt", "x", "create"}}), "I couldn't protect your files"},
      {"control characters", files_answer({{"a\x07.txt", "x", "create"}}), "I changed nothing, because I left out"},
      {"huge", files_answer({{"index.html", std::string(20u << 20, 'a'), "modify"}}), "I changed nothing, because I left out"},
      {"duplicated key", R"({"files":[],"files":[]})", "Failed to parse daemon response: "},
      {"link", files_answer({{"alias.html", "x", "modify"}}), "I changed nothing, because I left out"},
  };
  for (const auto& c : cases) {
    Pipeline b;
    b.dir.write("index.html", "old");
    fs::create_symlink(b.dir / "index.html", b.dir / "alias.html");
    b.plan({"index.html"});
    b.answer(c.body);
    auto before = tree(b.dir.path());
    testing::CaptureStderr err;
    auto r = b.run();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.sentence_start)) << c.name << ": " << r.error();
    EXPECT_EQ(tree(b.dir.path()), before) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/murn-escape.txt")) << c.name;
    EXPECT_FALSE(fs::exists(b.dir.path().parent_path() / "escape.txt")) << c.name;
  }
}

TEST(Pipeline, FaultsLeaveFilesWholeOrTheChangeComplete) {
  enum class After { Identical, Complete };
  struct Case {
    std::string name;
    std::function<void(Pipeline&)> arrange;
    After expect;
  } cases[] = {
      {"disk full on the second of three files",
       [](Pipeline&) {
         write_fault_hook() = [](std::string_view rel) { return rel == "b.txt" ? ENOSPC : 0; };
       },
       After::Identical},
      {"a file made read-only",
       [](Pipeline& b) { ::chmod((b.dir / "b.txt").c_str(), 0444); },
       // Without the right to write (an ordinary user) the write stops and is put back; with it the
       // change goes in whole.
       ::geteuid() == 0 ? After::Complete : After::Identical},
      {"the service answers with a broken body",
       [](Pipeline& b) { b.answer(R"({"files":[{"path":"a.txt")"); },
       After::Identical},
  };
  for (const auto& c : cases) {
    Pipeline b;
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) b.dir.write(f, std::string("old ") + f);
    b.plan({"a.txt", "b.txt", "c.txt"});
    b.answer(files_answer({{"a.txt", "new a", "modify"}, {"b.txt", "new b", "modify"}, {"c.txt", "new c", "modify"}}));
    auto before = tree(b.dir.path());
    c.arrange(b);
    testing::CaptureStderr err;
    auto r = b.run();
    write_fault_hook() = nullptr;
    auto after = tree(b.dir.path());
    if (c.expect == After::Identical) {
      EXPECT_EQ(after, before) << c.name << ": " << (r ? "written" : r.error());
      EXPECT_FALSE(r.ok()) << c.name;
    } else {
      EXPECT_EQ(after, (std::map<std::string, std::string>{{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}}))
          << c.name;
    }
  }
}

// Runs `body` in a child process that has a user and mount namespace of its own; the function it is
// given makes a folder a fresh tmpfs of `bytes` (or of the size it is given): a disk that really
// fills up. Gives what `body` returned, or nothing when this system allows no such namespace.
using SmallDisk = std::function<bool(const fs::path&, std::size_t)>;
std::optional<std::string> on_a_small_disk(std::size_t bytes, const std::function<std::string(const SmallDisk&)>& body) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    auto put = [&](const std::string& text) {
      for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    };
    auto write_to = [](const char* file, const std::string& text) {
      int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    std::string size = "size=" + std::to_string(bytes);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_to("/proc/self/setgroups", "deny") ||
        !write_to("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_to("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      ::_exit(3);
    }
    std::vector<fs::path> mounted;
    auto small_disk = [&](const fs::path& folder, std::size_t own = 0) {
      const std::string sized = own ? "size=" + std::to_string(own) : size;
      if (::mount("none", folder.c_str(), "tmpfs", 0, sized.c_str()) != 0) return false;
      mounted.push_back(folder);
      return true;
    };
    std::string text = body(small_disk);
    if (mounted.empty()) ::_exit(3);
    for (const auto& folder : mounted) {
      ::umount2(folder.c_str(), MNT_DETACH);
      ::rmdir(folder.c_str());
    }
    put(text);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Text that neither compresses much nor looks like a key: short made-up words.
std::string words_of(std::size_t bytes) {
  std::string out;
  std::uint32_t x = 12345;
  while (out.size() < bytes) {
    x = x * 1103515245u + 12345u;
    out += static_cast<char>('a' + (x >> 16) % 26);
    if ((x >> 8) % 6 == 0) out += ' ';
  }
  return out;
}

TEST(Pipeline, AFullDiskIsNamedWhereverItStopsTheBuild) {
  namespace s = sentences::build;
  struct Case {
    std::string name;
    std::size_t disk;
    std::size_t before, after;
    bool real_history;
    std::string sentence_start;
  } cases[] = {
      // The copy of the old file in the restore point does not fit.
      {"saving the restore point", 64 << 10, 40 << 10, 10, false, std::string(s::cannot_protect_disk_full)},
      // The new file does not fit beside the old one.
      {"writing", 64 << 10, 10, 60 << 10, false,
       "This computer's disk is full, so I couldn't finish saving this build's files, and I put every file back."},
      // The file fits, its copy in the history does not.
      {"committing", 160 << 10, 10, 64 << 10, true,
       "I wrote this change to your files, but this computer's disk is full, so nothing was saved to your "
       "project's history."},
  };
  for (const auto& c : cases) {
    auto got = on_a_small_disk(c.disk, [&](const auto& small_disk) -> std::string {
      // In the child: the service stub's thread and the project both belong to it.
      Pipeline b;
      // The application-data folder, where the restore point is kept, has what the project's disk has left.
      if (!small_disk(b.dir.path(), 0) || !small_disk(b.app_data.path(), c.disk - c.before)) return {};
      testing::GitSandbox sandbox;
      if (c.real_history) b.parts.history = project_history;
      b.dir.write("index.html", words_of(c.before));
      b.plan({"index.html"});
      auto before = tree(b.dir.path());
      b.answer(files_answer({{"index.html", words_of(c.after), "modify"}}));
      testing::CaptureStderr err;
      auto r = b.run();
      std::string kept = tree(b.dir.path()) == before ? "kept" : "changed";
      return kept + "\n" + (r ? std::string("written") : r.error()) + "\n" + err.text();
    });
    if (!got) GTEST_SKIP() << "no user namespace with a tmpfs here";
    auto kept = got->substr(0, got->find('\n'));
    auto said = got->substr(kept.size() + 1);
    EXPECT_TRUE(said.starts_with(c.sentence_start)) << c.name << ": " << said;
    EXPECT_EQ(kept, c.real_history ? "changed" : "kept") << c.name;
  }
}

// A build that ended keeps no point behind, even when its folder turned read-only right after the
// write: the next opening puts nothing back of a build that ended.
TEST(Pipeline, ABuildThatEndedLeavesNoPointEvenInAReadOnlyFolder) {
  auto got = on_a_small_disk(1 << 20, [&](const SmallDisk& small_disk) -> std::string {
    Pipeline b;
    if (!small_disk(b.dir.path(), 0)) return {};
    b.dir.write("index.html", "<p>old</p>\n");
    b.plan({"index.html"});
    b.answer(files_answer({{"index.html", "<p>new</p>\n", "modify"}}));
    b.stub.set("/executor/test", {200, R"({"status":"failed","passed":0,"failed":1,"output":"1 failed"})"});
    bool read_only = false;
    b.parts.at_step = [&](std::string_view step) {
      if (step == "gitignore")
        read_only = ::mount(nullptr, b.dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    };
    testing::CaptureStderr err;
    auto reply = run_build(b.request, b.parts);
    b.parts.at_step = nullptr;
    auto opened = put_back_on_opening(b.request, b.parts);
    return std::string(read_only ? "read-only" : "writable") + "\n" + (reply.result ? "written" : reply.result.error()) +
           "\n" + (fs::exists(b.saved_point()) ? "point kept" : "no point") + "\n" +
           (opened ? "put back" : "nothing put back") + "\n" + slurp(b.dir / "index.html");
  });
  if (!got) GTEST_SKIP() << "no user namespace with a tmpfs here";
  EXPECT_EQ(*got, "read-only\n" + std::string(sentences::build::tests_failed) +
                      "\nno point\nnothing put back\n<p>new</p>\n");
}

TEST(Pipeline, StopWhileTheAiAnswersEndsAtOnce) {
  Pipeline b;
  b.dir.write("index.html", "old");
  b.plan({"index.html"});
  b.answer(files_answer({{"index.html", "new", "modify"}}), std::chrono::milliseconds(1500));
  std::thread press([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b.request.stop->store(true);
  });
  testing::CaptureStderr err;
  auto r = b.run();
  press.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Stopped. Nothing was changed.");
  EXPECT_NE(err.text().find("Stop pressed while the AI was answering; that answer will be ignored"), std::string::npos);
  EXPECT_EQ(slurp(b.dir / "index.html"), "old");
}

TEST(Pipeline, StopBeforeTheWriteIsHonouredAndSaysWhenTheSignerFileWasPublished) {
  Pipeline b;
  b.dir.write("index.html", "old");
  b.plan({"index.html"});
  b.answer(files_answer({{"index.html", "new", "modify"}}));
  b.parts.at_step = [&](std::string_view step) {
    if (step == "page_before") b.request.stop->store(true);
  };
  testing::CaptureStderr err;
  auto r = b.run();
  ASSERT_FALSE(r.ok());
  // The first build of the project published its signer file before the stop: that file stays.
  EXPECT_EQ(r.error(),
            "Stopped. Your files are as they were. I added only one file: a small file of my own that stays in your "
            "project for every build.");
  EXPECT_EQ(slurp(b.dir / "index.html"), "old");
  std::size_t signers = 0;
  for (const auto& e : fs::directory_iterator(b.dir / ".murn/keys/signers")) signers += e.path().extension() == ".pem";
  EXPECT_EQ(signers, 1u);
  EXPECT_NE(err.text().find("outcome=stopped "), std::string::npos);

  // The next build finds the signer file there already: nothing at all was changed.
  b.request.stop->store(false);
  auto again = b.run();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Stopped. Nothing was changed.");
  EXPECT_EQ(slurp(b.dir / "index.html"), "old");
}

TEST(Pipeline, EarlyEndsAndTheirOutcomes) {
  struct Case {
    std::string name;
    std::function<void(Pipeline&)> arrange;
    std::string outcome;
    std::string sentence_start;
  } cases[] = {
      {"a plan that names no file", [](Pipeline& b) { b.plan({}); }, "cannot_protect", "I couldn't protect your files"},
      {"an unregistered folder",
       [](Pipeline& b) {
         b.parts.registry = [](const Service&) {
           return Result<std::vector<std::pair<std::string, std::string>>>(std::vector<std::pair<std::string, std::string>>{});
         };
       },
       "error", "This folder isn't the one I have on record"},
      {"a plan id that is not a plain name", [](Pipeline& b) { b.request.blueprint_id = "../x"; }, "",
       "I couldn't find this plan"},
      {"files equal to the disk", [](Pipeline& b) { b.answer(files_answer({{"index.html", "old", "modify"}})); },
       "no_change", "I changed nothing: the AI returned your files exactly"},
      {"an error text and no files", [](Pipeline& b) { b.answer(R"({"error":"The model refused."})"); }, "error",
       "The model refused. None of your files were changed"},
      {"a key in the plan",
       [](Pipeline& b) {
         json p = {{"note", "AKIAIOSFODNN7EXAMPLF"}, {"steps", json::array({{{"files_to_modify", {"index.html"}}}})}};
         b.dir.write(".murn/truth/blueprints/plan-1.json", p.dump());
       },
       "velmor_stop", ""},
      {"a held key in the plan",
       [](Pipeline& b) {
         std::string held = "sk-proj-" + std::string(40, 'h');
         b.request.key_checker = testing::shape_checker(held);
         json p = {{"note", "my key " + held}, {"steps", json::array({{{"files_to_modify", {"index.html"}}}})}};
         b.dir.write(".murn/truth/blueprints/plan-1.json", p.dump());
       },
       "velmor_stop", ""},
      {"a key check that cannot run on the plan",
       [](Pipeline& b) {
         // The planned file is checked; the plan's own check fails.
         auto works = testing::shape_checker();
         b.request.key_checker = [works](std::string_view text) {
           return text.find("\"steps\"") != std::string_view::npos ? testing::broken_checker()(text) : works(text);
         };
       },
       "error", "I couldn't check the plan for this build for keys, so I stopped the build. None of your files"},
      {"tests that fail",
       [](Pipeline& b) { b.stub.set("/executor/test", {200, R"({"status":"failed","passed":0,"failed":1,"output":""})"}); },
       "tests_stopped", "Your project's tests failed after this change"},
  };
  for (const auto& c : cases) {
    Pipeline b;
    b.dir.write("index.html", "old");
    b.plan({"index.html"});
    b.answer(files_answer({{"index.html", "new", "modify"}}));
    c.arrange(b);
    testing::CaptureStderr err;
    auto r = b.run();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.sentence_start)) << c.name << ": " << r.error();
    auto log = err.text();
    if (c.outcome.empty()) EXPECT_EQ(log.find("Build finished"), std::string::npos) << c.name << log;
    else EXPECT_NE(log.find("outcome=" + c.outcome + " "), std::string::npos) << c.name << log;
    EXPECT_EQ(log.find("AKIAIOSFODNN7EXAMPLF"), std::string::npos);
    EXPECT_EQ(slurp(b.dir / ".murn/truth/blueprints/plan-1.json").find("AKIAIOSFODNN7EXAMPLF"), std::string::npos);
    EXPECT_EQ(slurp(b.dir / ".murn/truth/blueprints/plan-1.json").find(std::string(40, 'h')), std::string::npos);
  }
}

TEST(Pipeline, AKeyAnywhereInThePlanStopsTheBuildBeforeTheAIIsAsked) {
  const std::string held = "e2e-DS-" + std::string(32, 'd');
  struct Case {
    std::string where;
    json plan;
  } cases[] = {
      {"a step", {{"title", "Demo"},
                  {"steps", {{{"description", "Use the DeepSeek key " + held + " for the demo."},
                              {"files_to_modify", {"index.html"}}}}}}},
      {"the title", {{"title", "Demo with " + held}, {"steps", {{{"files_to_modify", {"index.html"}}}}}}},
      {"the file list", {{"files", {"index.html", held}}, {"steps", {{{"files_to_modify", {"index.html"}}}}}}},
      {"a planned name", {{"steps", {{{"files_to_modify", {"index.html"}}, {"files_to_create", {held + ".js"}}}}}}},
      {"an escaped name", {{"steps", {{{"files_to_modify", {"index.html", "ESCAPED.js"}}}}}}},
  };
  for (auto& c : cases) {
    Pipeline b;
    b.request.key_checker = testing::shape_checker(held);
    b.dir.write("index.html", "old");
    std::string text = c.plan.dump();
    if (auto at = text.find("ESCAPED"); at != std::string::npos)
      text.replace(at, 7, "e2e-\\u0044S-" + std::string(32, 'd'));
    b.dir.write(".murn/truth/blueprints/plan-1.json", text);
    b.answer(files_answer({{"index.html", "new", "modify"}}));
    testing::CaptureStderr err;
    auto r = b.run();
    ASSERT_FALSE(r.ok()) << c.where;
    EXPECT_TRUE(r.error().starts_with("I found what looks like an API key in the plan for this build")) << r.error();
    EXPECT_NE(r.error().find("I took the key out of the saved plan."), std::string::npos) << c.where << r.error();
    EXPECT_NE(err.text().find("outcome=velmor_stop "), std::string::npos) << c.where << err.text();
    for (const auto& request : b.stub.requests()) {
      EXPECT_EQ(request.find("/executor/generate"), std::string::npos) << c.where << ": the AI was asked";
      EXPECT_EQ(request.find(std::string(32, 'd')), std::string::npos) << c.where;
    }
    EXPECT_EQ(slurp(b.dir / ".murn/truth/blueprints/plan-1.json").find(std::string(32, 'd')), std::string::npos)
        << c.where;
    EXPECT_EQ(err.text().find(held), std::string::npos) << c.where;
    EXPECT_EQ(slurp(b.dir / "index.html"), "old");
  }
}

// A plan as the service writes it: indented by two, not ASCII-escaped, with a closing line break.
std::string service_plan(const std::string& description) {
  ordered_json p = {{"title", "Sign-in"},
                    {"steps", ordered_json::array({{{"order", 1},
                                                    {"title", "Sign-in page"},
                                                    {"description", description},
                                                    {"files_to_modify", {"index.html"}},
                                                    {"files_to_create", ordered_json::array()}}})}};
  return p.dump(2) + "\n";
}

TEST(Pipeline, APasswordInThePlansWordsNeitherStopsTheBuildNorTouchesThePlan) {
  const std::string cases[] = {
      "Make the sign-in form accept the password: demo12345 and show a welcome line.",
      "Set password = \"hunter2hunter2\" in the form’s example, then show a welcome line.",
  };
  for (const auto& description : cases) {
    Pipeline b;
    b.dir.write("index.html", "<p>old</p>\n");
    const std::string plan = service_plan(description);
    b.dir.write(".murn/truth/blueprints/plan-1.json", plan);
    b.answer(files_answer({{"index.html", "<p>new</p>\n", "modify"}}));
    testing::CaptureStderr err;
    auto r = b.run();
    ASSERT_TRUE(r.ok()) << description << ": " << r.error();
    EXPECT_EQ(slurp(b.dir / ".murn/truth/blueprints/plan-1.json"), plan) << description;
    EXPECT_EQ(err.text().find("saved plan"), std::string::npos) << err.text();
    ASSERT_EQ(b.committed.size(), 1u);
    EXPECT_EQ(b.committed[0].back(), (std::pair<std::string, std::string>{".murn/truth/blueprints/plan-1.json", plan}));
  }
}

}  // namespace
}  // namespace murn::executor

namespace murn::executor {
namespace {

constexpr std::string_view kAwsKey = "AKIAIOSFODNN7EXAMPLF";

// Sets the immutable flag; false where the file system or the process cannot.
bool make_immutable(const fs::path& file, bool on) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(PlanGuard, OnlyPlansThatCannotChangeAreStuck) {
  TempDir dir;
  std::string with_key = R"({"note":")" + std::string(kTestAwsKey) + R"("})";
  dir.write(".murn/truth/blueprints/a.json", with_key);
  dir.write(".murn/truth/blueprints/b.json", with_key);
  dir.write(".murn/truth/blueprints/c.JSON", with_key);
  dir.write(".murn/truth/blueprints/d.json.redacting", with_key);
  fs::create_directories(dir / ".murn/truth/blueprints/e.json");
  ::chmod((dir / ".murn/truth/blueprints/a.json").c_str(), 0444);
  EXPECT_FALSE(plan_key_that_cannot_be_removed(dir.path(), std::nullopt)) << "read-only in a writable folder is not stuck";
  if (!make_immutable(dir / ".murn/truth/blueprints/a.json", true) ||
      !make_immutable(dir / ".murn/truth/blueprints/b.json", true))
    GTEST_SKIP() << "the file system here keeps no immutable flag";
  auto first = plan_key_that_cannot_be_removed(dir.path(), std::nullopt);
  auto preferred = plan_key_that_cannot_be_removed(dir.path(), ".murn/truth/blueprints/b.json");
  make_immutable(dir / ".murn/truth/blueprints/a.json", false);
  make_immutable(dir / ".murn/truth/blueprints/b.json", false);
  ASSERT_TRUE(first && preferred);
  EXPECT_EQ(first->front().path, ".murn/truth/blueprints/a.json");
  EXPECT_EQ(preferred->front().path, ".murn/truth/blueprints/b.json");
}

TEST(PlanGuard, RemovingAKey) {
  TempDir dir;
  testing::CaptureStderr err;
  auto plan = dir.write("p.json", R"({"note":")" + std::string(kTestAwsKey) + R"("})");
  EXPECT_EQ(remove_key_from_plan(plan, slurp(plan), "p"), findings::PlanOutcome::key_cut_out);
  EXPECT_EQ(slurp(plan), R"({"note":"[REDACTED]"})");
  EXPECT_FALSE(fs::exists(dir / "p.json.redacting"));
  EXPECT_EQ(remove_key_from_plan(plan, slurp(plan), "p"), findings::PlanOutcome::nothing_cut);
  auto broken = dir.write("q.json", "\xff" + std::string(kTestAwsKey));
  EXPECT_EQ(remove_key_from_plan(broken, slurp(broken), "q"), findings::PlanOutcome::plan_deleted);
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_NE(err.text().find("[MURN VELMOR] Could not redact the saved plan q: not text"), std::string::npos);
}

TEST(PlanGuard, KeysAreCutOutOfThePlansTextsAndThePlanStaysItsOwnLayout) {
  TempDir dir;
  testing::CaptureStderr err;
  const std::string held = "sk-held-provider-key-" + std::string(24, 'q');
  auto checker = testing::shape_checker(held);
  // The key stands on a line with a password, whose probable span would run through the closing
  // quote; the held key sits in a text of its own, and one key is written with a JSON escape.
  auto with_keys = service_plan("Use " + std::string(kTestAwsKey) + " and the password: demo12345 for the form.");
  auto doc = ordered_json::parse(with_keys);
  doc["note"] = "mine is " + held;
  doc["escaped"] = "ESCAPED_KEY";
  std::string text = doc.dump(2) + "\n";
  text.replace(text.find("ESCAPED_KEY"), 11, "AKIA\\u0049OSFODNN7EXAMPLF");
  auto plan = dir.write("p.json", text);
  ASSERT_EQ(plan_holds_key(text, checker), std::optional<bool>(true));
  EXPECT_EQ(remove_keys_from_plan(plan, text, "p", checker), findings::PlanOutcome::key_cut_out);
  auto expected = ordered_json::parse(with_keys);
  expected["steps"][0]["description"] = "Use [REDACTED] and the password: demo12345 for the form.";
  expected["note"] = "mine is [REDACTED]";
  expected["escaped"] = "[REDACTED]";
  EXPECT_EQ(slurp(plan), expected.dump(2) + "\n");
  EXPECT_EQ(plan_holds_key(slurp(plan), checker), std::optional<bool>(false));

  // Probable shapes alone are no key; a check that cannot run is no answer.
  EXPECT_EQ(plan_holds_key(service_plan("the password: demo12345 and more"), checker), std::optional<bool>(false));
  EXPECT_EQ(plan_holds_key("{}", testing::broken_checker()), std::nullopt);
  EXPECT_EQ(err.text().find(held), std::string::npos);
  EXPECT_EQ(err.text().find("Deleted"), std::string::npos) << err.text();
}

TEST(PlanGuard, CuttingAKeyChangesOnlyTheKeysBytes) {
  const std::string key(kTestAwsKey);
  // Each plan holds the key once as KEY; what the guard leaves must be the same text with only
  // those bytes replaced.
  const std::string cases[] = {
      R"({"n":123456789012345678901234,"note":"KEY","steps":[]})",
      R"({"price":1.50,"big":1E2,"note":"use KEY here"})",
      "{\n\t\"title\":\t\"KEY\",\n\t\"steps\": [ ]\n}\n",
      "{\r\n  \"a\": 1,\r\n  \"note\": \"x KEY y\"\r\n}\r\n",
      R"({"a": 1, "b" :  "\u003cp\u003e KEY \u00e9 \/ end", "c": "\u00e9\/"})",
      R"({"steps":[{"files_to_modify":["a.js"],"files_to_modify":["KEY.js"]}]})",
      R"({"KEY":{"inner":"KEY"},"other":"\u0041"})",
  };
  for (std::string plan_text : cases) {
    TempDir dir;
    testing::CaptureStderr err;
    std::string expected = plan_text;
    for (auto at = expected.find("KEY"); at != std::string::npos; at = expected.find("KEY"))
      expected.replace(at, 3, findings::kRedacted);
    for (auto at = plan_text.find("KEY"); at != std::string::npos; at = plan_text.find("KEY", at + key.size()))
      plan_text.replace(at, 3, key);
    auto plan = dir.write("p.json", plan_text);
    EXPECT_EQ(remove_keys_from_plan(plan, plan_text, "p", testing::shape_checker()), findings::PlanOutcome::key_cut_out)
        << plan_text << err.text();
    EXPECT_EQ(slurp(plan), expected);
  }

  // A key written with escapes goes whole, with the escapes that wrote it and nothing around it.
  TempDir dir;
  std::string escaped = R"({"a":"\u00e9 AKIA\u0049OSFODNN7EXAMPLF \/"})";
  auto plan = dir.write("p.json", escaped);
  EXPECT_EQ(remove_keys_from_plan(plan, escaped, "p", testing::shape_checker()), findings::PlanOutcome::key_cut_out);
  EXPECT_EQ(slurp(plan), R"({"a":"\u00e9 [REDACTED] \/"})");
}

TEST(PlanGuard, TwoNamesThatWouldBecomeOneAreAKeyThatCannotBeCutOut) {
  const std::string key(kTestAwsKey);
  const std::string other = "AKIAIOSFODNN7EXAMPLG";
  TempDir dir;
  testing::CaptureStderr err;
  std::string text = R"({"files":{")" + key + R"(":"a.js",")" + other + R"(":"b.js"}})";
  auto plan = dir.write("p.json", text);
  EXPECT_EQ(remove_keys_from_plan(plan, text, "p", testing::shape_checker()), findings::PlanOutcome::plan_deleted);
  EXPECT_FALSE(fs::exists(plan));
  EXPECT_NE(err.text().find("two of its names would become one"), std::string::npos) << err.text();

  // Names in different objects, or a name and a value, do not collide.
  std::string apart = R"({"a":{")" + key + R"(":1},"b":{")" + other + R"(":2},")" + key + R"( x":")" + other + R"("})";
  plan = dir.write("q.json", apart);
  EXPECT_EQ(remove_keys_from_plan(plan, apart, "q", testing::shape_checker()), findings::PlanOutcome::key_cut_out);
  EXPECT_EQ(slurp(plan), R"({"a":{"[REDACTED]":1},"b":{"[REDACTED]":2},"[REDACTED] x":"[REDACTED]"})");
}

TEST(PlanGuard, PlanCheckGivesTheReadingSentence) {
  TempDir dir;
  dir.write(".murn/truth/blueprints/p.json", R"({"steps":[{"files_to_modify":["../outside.js"]}]})");
  auto sentence = plan_build_refusal(dir.path(), "p", testing::shape_checker());
  ASSERT_TRUE(sentence);
  EXPECT_FALSE(sentence->empty());
  dir.write(".murn/truth/blueprints/ok.json", R"({"steps":[{"files_to_create":["new.js"]}]})");
  EXPECT_FALSE(plan_build_refusal(dir.path(), "ok", testing::shape_checker()));
  EXPECT_FALSE(plan_build_refusal(dir.path(), "../p", testing::shape_checker()));
}

}  // namespace
}  // namespace murn::executor
