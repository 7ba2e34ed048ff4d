#include <gtest/gtest.h>

#include "murn/project_read.h"
#include "murn/sentences.h"
#include "support/key_checkers.h"
#include "support/temp_dir.h"

namespace pr = murn::project_read;
namespace fs = std::filesystem;
using murn::testing::broken_checker;
using murn::testing::shape_checker;
using murn::testing::TempDir;

namespace {

const std::string kOutsideBytes = "OUTSIDE-BYTES-" + std::string("must-never-leave");

struct Fixture {
  TempDir root;
  fs::path project = fs::canonical(root.path()) / "site";
  fs::path outside = fs::canonical(root.path()) / "elsewhere";
  Fixture() {
    fs::create_directories(project);
    fs::create_directories(outside);
  }
  void write(const std::string& rel, std::string_view bytes) const { root.write("site/" + rel, bytes); }
};

std::string google_key() { return std::string("AI") + "za" + "SyA1234567890abcdefghijklmnopqrstuv"; }

std::string dump(const pr::Round& r) {
  murn::ordered_json out = murn::ordered_json::array();
  for (const auto& x : r.reads) out.push_back(pr::to_json(x));
  for (const auto& x : r.refused) out.push_back(pr::to_json(x));
  return out.dump();
}

std::optional<std::string> note_of(const pr::Round& r, const std::string& path) {
  for (const auto& x : r.reads)
    if (x.path == path) return x.note.value_or("");
  return std::nullopt;
}

}  // namespace

TEST(ReadRecords, JsonKeepsKeyOrderAndLeavesOutAbsentFields) {
  EXPECT_EQ(pr::to_json(pr::ProjectRead{"a.js", "x", "file cut at 40 KB"}).dump(),
            R"({"path":"a.js","content":"x","note":"file cut at 40 KB"})");
  EXPECT_EQ(pr::to_json(pr::ProjectRead{"a.js", std::nullopt, "not a text file"}).dump(),
            R"({"path":"a.js","note":"not a text file"})");
  EXPECT_EQ(pr::to_json(pr::RefusedFile{"", pr::RefuseReason::folder_home}).dump(),
            R"({"path":"","reason":"folder_home"})");
}

TEST(ReadRecords, RefusedFileNeedsBothKeysAndAKnownReason) {
  auto ok = pr::refused_file_from_json(murn::json::parse(R"({"reason":"not_checked","path":"a.js","x":1})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->reason, pr::RefuseReason::not_checked);
  for (const char* bad : {R"({"path":"a.js"})", R"({"reason":"secret"})", R"({"path":"a","reason":"Secret"})",
                          R"({"path":1,"reason":"secret"})", R"([])"})
    EXPECT_FALSE(pr::refused_file_from_json(murn::json::parse(bad)).ok()) << bad;
}

TEST(FileList, ListsReadableFilesOnlyAndNeverEntersSecretFolders) {
  Fixture f;
  f.write("index.html", "<p>");
  f.write("src/app.js", "x");
  f.write(".env", "A=1");
  f.write("logo.png", "png");
  f.write(".git/config.json", "{}");
  f.write("node_modules/x/readme.md", "r");
  f.write("docs/a\xE2\x80\x8B.md", "zero width");
  f.write("a\\b.md", "backslash");
  std::ofstream(f.outside / "x.md") << kOutsideBytes;
  fs::create_symlink(f.outside / "x.md", f.project / "linked.md");
  fs::create_symlink(f.outside, f.project / "linkdir");
  auto list = pr::file_list(f.project, shape_checker());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{"a/b.md", "index.html", "src/app.js"}));
}

TEST(FileList, KeyCheckDecidesWhichNamesStay) {
  Fixture f;
  f.write("index.html", "x");
  f.write(google_key() + ".md", "x");  // a read-only shape in a name
  f.write("held-" + std::string("abcdefgh12345678") + ".js", "x");
  auto list = pr::file_list(f.project, shape_checker("abcdefgh12345678"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, std::vector<std::string>{"index.html"});
  EXPECT_FALSE(pr::file_list(f.project, broken_checker()).has_value());
}

TEST(FileList, StopsAfterTwentyThousandEntriesAndCountsTheRestAfterThreeHundred) {
  Fixture f;
  for (int i = 0; i < 20'001; ++i) std::ofstream(f.project / ("f" + std::to_string(100'000 + i) + ".txt"));
  auto list = pr::file_list(f.project, shape_checker());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 301u);
  // 20,000 examined, 300 kept: the 20,001st entry is neither listed nor counted.
  EXPECT_EQ(list->back(), "… and 19700 more files");
  EXPECT_EQ((*list)[0], "f100000.txt");
}

TEST(FileList, ThreeHundredAndOneFilesGiveOneMore) {
  Fixture f;
  for (int i = 0; i < 301; ++i) std::ofstream(f.project / ("p" + std::to_string(1000 + i) + ".md"));
  auto list = pr::file_list(f.project, shape_checker());
  ASSERT_EQ(list->size(), 301u);
  EXPECT_EQ(list->back(), "… and 1 more files");
}

TEST(BlankKeys, HidesPlacesAndShapesByCharacter) {
  std::string held = "hold-this-" + std::string("key-1234");
  std::string text = "😀 " + held + " and " + google_key() + ".";
  auto out = pr::blank_keys_in(text, false, shape_checker(held));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "😀 [hidden: looks like a key] and [hidden: looks like a key].");
}

TEST(BlankKeys, GivesNothingWhenTheCheckCannotRunOrAPlaceSplitsACharacter) {
  EXPECT_FALSE(pr::blank_keys_in("plain", false, broken_checker()).has_value());
  auto splits = [](std::string_view) {
    return murn::testing::found_at({{1, 2}});  // inside the emoji's pair
  };
  EXPECT_FALSE(pr::blank_keys_in("😀x", false, splits).has_value());
  auto past_end = [](std::string_view) { return murn::testing::found_at({{0, 9}}); };
  EXPECT_FALSE(pr::blank_keys_in("abc", false, past_end).has_value());
  // The check of the result must say clear.
  auto always = [](std::string_view t) { return murn::testing::found_at({{0, t.size()}}); };
  EXPECT_FALSE(pr::blank_keys_in("abc", false, always).has_value());
}

TEST(BlankKeys, ConfigValuesOnlyInConfigFiles) {
  std::string yaml = "db:\n  password: s3cretValue99\n";
  EXPECT_EQ(pr::blank_keys_in(yaml, true, shape_checker()), "db:\n  password: [hidden: looks like a key]\n");
}

TEST(ReadRound, EveryRefusalHasItsNoteAndNoOutsideByteLeaves) {
  Fixture f;
  f.write("src/app.js", "const a = 1;\n");
  f.write(".env", "SECRET=" + kOutsideBytes);
  f.write("logo.png", kOutsideBytes);
  f.write("bin.txt", std::string("ab\0", 3) + kOutsideBytes);
  f.write("latin1.txt", "caf\xE9 " + kOutsideBytes);
  f.write("real.md", kOutsideBytes);
  fs::create_hard_link(f.project / "real.md", f.project / "twin.md");
  std::ofstream(f.outside / "x.md") << kOutsideBytes;
  fs::create_symlink(f.outside / "x.md", f.project / "notes.md");
  f.write("docs/a\xE2\x80\x8B.md", kOutsideBytes);

  pr::ReadBudget budget;
  auto round = pr::read_round(f.project,
                              {" src/app.js ", "src/app.js", "", ".env", "logo.png", "bin.txt", "latin1.txt", "real.md",
                               "notes.md", "../elsewhere/x.md", "docs/a\xE2\x80\x8B.md", "missing.js"},
                              budget, shape_checker());
  EXPECT_EQ(round.files_read, std::vector<std::string>{"src/app.js"});
  EXPECT_EQ(round.reads.size(), 10u);  // the repeat and the empty path leave no trace
  EXPECT_EQ(round.reads[0], (pr::ProjectRead{"src/app.js", "const a = 1;\n", std::nullopt}));
  EXPECT_EQ(note_of(round, ".env"), "not opened: files like this can hold passwords or keys");
  EXPECT_EQ(note_of(round, "logo.png"), "not opened: only code and text files are read");
  EXPECT_EQ(note_of(round, "bin.txt"), "not a text file");
  EXPECT_EQ(note_of(round, "latin1.txt"), "not a text file");
  EXPECT_EQ(note_of(round, "real.md"), "not found in the project");
  EXPECT_EQ(note_of(round, "notes.md"), "not found in the project");
  EXPECT_EQ(note_of(round, "../elsewhere/x.md"), "not opened: it is outside the project");
  EXPECT_EQ(note_of(round, "docs/a\xE2\x80\x8B.md"), "not opened: files like this can hold passwords or keys");
  EXPECT_EQ(note_of(round, "missing.js"), "not found in the project");
  EXPECT_EQ(round.refused, (std::vector<pr::RefusedFile>{{".env", pr::RefuseReason::secret},
                                                        {"logo.png", pr::RefuseReason::not_approved},
                                                        {"../elsewhere/x.md", pr::RefuseReason::outside},
                                                        {"docs/a\xE2\x80\x8B.md", pr::RefuseReason::secret}}));
  EXPECT_EQ(dump(round).find("must-never-leave"), std::string::npos);
  EXPECT_EQ(budget.files_left, 4u);
  EXPECT_EQ(budget.bytes_left, 122'880u - 13u);
}

TEST(ReadRound, KeysAreHiddenAndAFileThatCannotBeCheckedNeverLeaves) {
  Fixture f;
  f.write("index.html", "<script>const k = '" + google_key() + "';</script>");
  auto budget = pr::ReadBudget{};
  auto round = pr::read_round(f.project, {"index.html"}, budget, shape_checker());
  ASSERT_EQ(round.files_read.size(), 1u);
  EXPECT_EQ(round.reads[0].content, "<script>const k = '[hidden: looks like a key]';</script>");

  budget = {};
  round = pr::read_round(f.project, {"index.html"}, budget, broken_checker());
  EXPECT_TRUE(round.files_read.empty());
  EXPECT_EQ(round.reads[0], (pr::ProjectRead{"index.html", std::nullopt, "not sent: it could not be checked for keys"}));
  EXPECT_EQ(round.refused, (std::vector<pr::RefusedFile>{{"index.html", pr::RefuseReason::not_checked}}));
  EXPECT_EQ(dump(round).find("AIza"), std::string::npos);
  EXPECT_EQ(budget.files_left, 5u);
}

TEST(ReadRound, BudgetCutsFilesAt40KBAndSaysSo) {
  Fixture f;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) f.write(name, std::string(50'000, 'x'));
  pr::ReadBudget budget;
  auto round = pr::read_round(f.project, {"a.txt", "b.txt", "c.txt", "d.txt"}, budget, shape_checker());
  ASSERT_EQ(round.reads.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(round.reads[i].content->size(), 40'960u);
    EXPECT_EQ(round.reads[i].note, "file cut at 40 KB");
  }
  EXPECT_EQ(round.reads[3], (pr::ProjectRead{"d.txt", std::nullopt, "not read: the limit for this question was reached"}));
  EXPECT_EQ(budget.bytes_left, 0u);
  EXPECT_EQ(budget.files_left, 2u);
}

TEST(ReadRound, SmallRemainderCutsAtACharacterWithTheLimitNote) {
  Fixture f;
  f.write("ten.txt", "0123456789");
  f.write("e.txt", "a\xC3\xA9\xC3\xA9");
  pr::ReadBudget budget{5, 4};
  auto round = pr::read_round(f.project, {"ten.txt"}, budget, shape_checker());
  EXPECT_EQ(round.reads[0], (pr::ProjectRead{"ten.txt", "0123", "file cut: the limit for this question was reached"}));
  budget = {5, 4};
  round = pr::read_round(f.project, {"e.txt"}, budget, shape_checker());
  EXPECT_EQ(round.reads[0].content, "a\xC3\xA9");
  EXPECT_EQ(budget.bytes_left, 1u);
}

TEST(ReadRound, SixthFileIsNotReadAndLongFilesLoseOnlyAPartialCharacter) {
  Fixture f;
  for (int i = 0; i < 6; ++i) f.write("f" + std::to_string(i) + ".md", "small");
  pr::ReadBudget budget;
  auto round = pr::read_round(f.project, {"f0.md", "f1.md", "f2.md", "f3.md", "f4.md", "f5.md"}, budget,
                              shape_checker());
  EXPECT_EQ(round.files_read.size(), 5u);
  EXPECT_EQ(round.reads[5].note, "not read: at most 5 files can be read for one question");

  // The 262,144th byte falls inside a character; a NUL after the first 8,192 bytes is text.
  std::string big(262'143, 'y');
  big[10'000] = '\0';
  big += "\xC3\xA9tail";
  f.write("long.txt", big);
  budget = {};
  round = pr::read_round(f.project, {"long.txt"}, budget, shape_checker());
  ASSERT_EQ(round.files_read.size(), 1u);
  EXPECT_EQ(round.reads[0].note, "file cut at 40 KB");
}

TEST(ReadRound, UnresolvableFolderMakesEveryPathNotFound) {
  pr::ReadBudget budget;
  auto round = pr::read_round("/no/such/folder", {" a.js ", ".env"}, budget, shape_checker());
  EXPECT_EQ(round.reads, (std::vector<pr::ProjectRead>{{" a.js ", std::nullopt, "not found in the project"},
                                                      {".env", std::nullopt, "not found in the project"}}));
  EXPECT_TRUE(round.refused.empty());
}

namespace {

struct Recorded {
  std::optional<std::vector<std::string>> files;
  std::vector<pr::ProjectRead> reads;
  bool closed;
};

// Answers each request with the next scripted answer and records what it was given.
struct FakeService {
  std::vector<murn::ordered_json> answers;
  std::vector<Recorded> calls;
  pr::SendChat send() {
    return [this](const pr::ChatCall& call) -> murn::Result<murn::ordered_json> {
      calls.push_back({call.project_files, call.project_reads, call.reads_closed});
      if (calls.size() > answers.size()) return murn::fail("no more answers");
      return answers[calls.size() - 1];
    };
  }
};

murn::ordered_json asks(std::vector<std::string> paths, std::string content = "Let me look.") {
  return {{"content", content}, {"provider", "openai"}, {"plan_requested", true}, {"read_request", paths}};
}

const pr::ChatQuestion kQuestion{"t", "openai", "gpt", "What does the page say?", "k", {}, "p1", std::nullopt};

}  // namespace

TEST(ChatWithProject, WithoutAFolderOneRequestAndNoReading) {
  FakeService service{{asks({"index.html"}, "Hi")}};
  auto answer = pr::chat_with_project(kQuestion, std::nullopt, std::nullopt, shape_checker(), service.send());
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(service.calls.size(), 1u);
  EXPECT_FALSE(service.calls[0].files.has_value());
  EXPECT_FALSE(service.calls[0].closed);
  EXPECT_EQ((*answer)["read_request"], murn::ordered_json::array());
  EXPECT_EQ((*answer)["files_read"], murn::ordered_json::array());
  EXPECT_EQ((*answer)["files_refused"], murn::ordered_json::array());
  EXPECT_EQ((*answer)["content"], "Hi");
}

TEST(ChatWithProject, TwoReadPassesShareOneBudgetAndTheThirdRequestIsClosed) {
  Fixture f;
  f.write("src/app.js", "let app;");
  f.write(".env", "A=" + kOutsideBytes);
  auto last = asks({"src/app.js"}, "  ");
  FakeService service{{asks({"src/app.js", "src/app.js", ".env"}), asks({"src/app.js"}), last}};
  murn::testing::ScopedEnv home("HOME", "/nonexistent-home");
  auto answer = pr::chat_with_project(kQuestion, f.project, murn::home_folder(), shape_checker(), service.send());
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(service.calls.size(), 3u);
  EXPECT_EQ(service.calls[0].files, (std::vector<std::string>{"src/app.js"}));
  EXPECT_TRUE(service.calls[0].reads.empty());
  EXPECT_EQ(service.calls[1].reads.size(), 2u);
  EXPECT_EQ(service.calls[2].reads.size(), 3u);  // asked again in the next answer: read again
  EXPECT_FALSE(service.calls[1].closed);
  EXPECT_TRUE(service.calls[2].closed);
  EXPECT_EQ((*answer)["content"], murn::sentences::projects::could_not_look_further);
  EXPECT_EQ((*answer)["plan_requested"], false);
  EXPECT_EQ((*answer)["read_request"], murn::ordered_json::array());
  EXPECT_EQ((*answer)["files_read"], (murn::ordered_json{"src/app.js", "src/app.js"}));
  EXPECT_EQ((*answer)["files_refused"].dump(), R"([{"path":".env","reason":"secret"}])");
  for (const auto& call : service.calls)
    for (const auto& r : call.reads) EXPECT_EQ(pr::to_json(r).dump().find("must-never-leave"), std::string::npos);
}

TEST(ChatWithProject, AnswerWithAnErrorOrASendFailureEndsTheQuestion) {
  Fixture f;
  f.write("a.js", "x");
  auto with_error = asks({"a.js"});
  with_error["error"] = {{"type", "rate_limit"}, {"message", "Slow down."}};
  with_error["files_read"] = {"made-up.js"};
  FakeService service{{with_error}};
  auto answer = pr::chat_with_project(kQuestion, f.project, std::nullopt, shape_checker(), service.send());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(service.calls.size(), 1u);
  EXPECT_EQ((*answer)["files_read"], murn::ordered_json::array());
  EXPECT_EQ((*answer)["error"]["type"], "rate_limit");

  FakeService failing{{asks({"a.js"})}};
  auto failed = pr::chat_with_project(kQuestion, f.project, std::nullopt, shape_checker(), failing.send());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no more answers");
}

TEST(ChatWithProject, HomeFolderAsProjectReadsNothing) {
  Fixture f;
  f.write("index.html", kOutsideBytes);
  FakeService service{{asks({"index.html", " x.js"}), asks({"index.html"}), asks({"index.html"}, "Done.")}};
  auto answer = pr::chat_with_project(kQuestion, f.project, f.project, shape_checker(), service.send());
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(service.calls.size(), 3u);
  EXPECT_EQ(service.calls[0].files, (std::vector<std::string>{std::string(pr::kTooWideListLine)}));
  EXPECT_EQ(service.calls[1].reads,
            (std::vector<pr::ProjectRead>{
                {"index.html", std::nullopt, "not opened: this project's folder is too wide to read safely"},
                {" x.js", std::nullopt, "not opened: this project's folder is too wide to read safely"}}));
  EXPECT_EQ((*answer)["files_refused"].dump(), R"([{"path":"","reason":"folder_home"}])");
  EXPECT_EQ((*answer)["content"], "Done.");
  EXPECT_EQ((*answer)["plan_requested"], false);
}

TEST(ChatWithProject, UncheckableListIsLeftOutButReadingStillWorks) {
  Fixture f;
  f.write("a.js", "x");
  FakeService service{{asks({"a.js"}), asks({})}};
  auto answer = pr::chat_with_project(kQuestion, f.project, std::nullopt, broken_checker(), service.send());
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(service.calls.size(), 2u);
  EXPECT_FALSE(service.calls[0].files.has_value());
  EXPECT_EQ(service.calls[1].reads[0].note, "not sent: it could not be checked for keys");
  EXPECT_EQ((*answer)["plan_requested"], true);
}
