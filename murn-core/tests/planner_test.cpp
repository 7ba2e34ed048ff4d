/*
 * Checks how the planner turns a request into search words and builds the code_hits excerpt from
 * matching project files, and what it gives back when the folder cannot be read. Each test uses a
 * Fixture, whose temporary root holds a "site" folder. The test writes files into that folder and
 * then calls planner_context through Fixture::context, which uses shape_checker unless another
 * checker is given. The excerpts are compared as exact text, so these tests fix the ordering, the
 * trimming, the line caps and the layout of a header line followed by "  Ln:" lines.
 */
#include <gtest/gtest.h>

#include "murn/project_read.h"
#include "support/key_checkers.h"
#include "support/temp_dir.h"

namespace pr = murn::project_read;
namespace fs = std::filesystem;
using murn::testing::broken_checker;
using murn::testing::shape_checker;
using murn::testing::TempDir;

namespace {

struct Fixture {
  TempDir root;
  // The project folder is the canonicalised temporary root plus "site", and the constructor
  // creates it before any write.
  fs::path project = fs::canonical(root.path()) / "site";
  Fixture() { fs::create_directories(project); }
  void write(const std::string& rel, std::string_view bytes) const { root.write("site/" + rel, bytes); }
  // Passes nullopt as the third argument; the last test shows that passing the project folder
  // itself there removes the file listing.
  pr::PlannerContext context(std::string_view request, const pr::KeyChecker& check = shape_checker()) const {
    return pr::planner_context(project, request, std::nullopt, check);
  }
};

std::string lines(int from, int to, std::string_view word) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + " " + std::string(word) + "\n";
  return out;
}

}  // namespace

TEST(PlannerWords, LowercaseAsciiWordsWithoutStopWordsOrRepeats) {
  // "add", "a", "to", "the" and "please" are dropped, and the remaining words keep the order in
  // which they first appear.
  EXPECT_EQ(pr::request_words("Add a login page to the site, please"),
            (std::vector<std::string>{"login", "page", "site"}));
  // The hyphen is removed inside "co-op", the accented word is dropped, and the lowercased second
  // "login" is dropped as a repeat.
  EXPECT_EQ(pr::request_words("HTML co-op Café LOGIN login"), (std::vector<std::string>{"html", "coop", "login"}));
  EXPECT_TRUE(pr::request_words("добавь страницу входа").empty());
  EXPECT_TRUE(pr::request_words("").empty());
}

TEST(PlannerExcerpt, RanksByWordsThenRecordsThenPath) {
  Fixture f;
  f.write("many.md", lines(1, 12, "login"));
  f.write("both.html", "<a>login</a>\n<p>\n  <b>the PAGE</b>   \n");
  f.write("b.js", "// login\n");
  f.write("a.js", "// login\n");
  f.write("skip.txt", "login page");  // not a searched kind of file
  auto c = f.context("Add a login page");
  ASSERT_TRUE(c.project_files.has_value());
  // both.html comes first because it matches both words, and "PAGE" matches without regard to
  // case; its "<p>" line does not match and is left out. many.md has twelve matching lines but
  // only one word, and only five of its lines are shown. a.js and b.js tie on one record each, so
  // they are ordered by path. Lines are trimmed, and the last hit has no trailing newline.
  EXPECT_EQ(c.code_hits,
            "both.html:\n  L1: <a>login</a>\n  L3: <b>the PAGE</b>\n"
            "many.md:\n  L1: line 1 login\n  L2: line 2 login\n  L3: line 3 login\n  L4: line 4 login\n"
            "  L5: line 5 login\n"
            "a.js:\n  L1: // login\n"
            "b.js:\n  L1: // login");
}

TEST(PlannerExcerpt, StopsAtTwentyFourLinesWithoutAnEmptyHeader) {
  Fixture f;
  for (int i = 0; i < 8; ++i) f.write("f" + std::to_string(i) + ".md", lines(1, 6, "banner"));
  auto c = f.context("banner");
  int headers = 0, hits = 0;
  // Splits code_hits on newlines, counting lines that start with "  L" as hits and all other lines
  // as file headers.
  for (std::size_t at = 0; at < c.code_hits.size();) {
    auto nl = c.code_hits.find('\n', at);
    std::string line = c.code_hits.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    (line.starts_with("  L") ? hits : headers)++;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  // 5+5+5+5+4 = 24: four files show five lines each, the fifth file stops at four, and no header
  // is written for a sixth file.
  EXPECT_EQ(hits, 24);
  EXPECT_EQ(headers, 5);
  EXPECT_TRUE(c.code_hits.ends_with("  L4: line 4 banner"));
}

TEST(PlannerExcerpt, LongLinesLargeFilesAndKeys) {
  Fixture f;
  // The three leading spaces are trimmed, and the shown text stops after 160 "w" characters,
  // although the match was found in the full line.
  f.write("long.md", "   " + std::string(170, 'w') + " footer\n");
  // "footer\n" is seven bytes, so exact.md totals 262144 bytes and is still searched, while
  // over.md has one byte more and is skipped.
  f.write("exact.md", "footer\n" + std::string(262'144 - 7, 'x'));
  f.write("over.md", "footer\n" + std::string(262'145 - 7, 'x'));
  // The NUL byte keeps bin.js out of the excerpt.
  f.write("bin.js", std::string("footer\0", 7));
  f.write("key.js", "const footer = '" + std::string("AI") + "za" + "SyA1234567890abcdefghijklmnopqrstuv" + "';\r\n");
  auto c = f.context("footer");
  EXPECT_NE(c.code_hits.find("exact.md:\n  L1: footer"), std::string::npos);
  EXPECT_EQ(c.code_hits.find("over.md"), std::string::npos);
  EXPECT_EQ(c.code_hits.find("bin.js"), std::string::npos);
  EXPECT_NE(c.code_hits.find("key.js:\n  L1: const footer = '[hidden: looks like a key]';"), std::string::npos);
  // The quoted key-shaped value is replaced by the hidden marker, and its prefix appears nowhere
  // in the output.
  EXPECT_EQ(c.code_hits.find("AIza"), std::string::npos);
  // long.md has no "footer" within the first 160 characters, but the line matches.
  EXPECT_TRUE(c.code_hits.ends_with("long.md:\n  L1: " + std::string(160, 'w')));
}

TEST(PlannerContext, GivesLessContextWhenTheFolderCannotBeRead) {
  Fixture f;
  f.write("readme.md", "login");
  // A request with no usable words still lists the files, but the excerpt is empty.
  auto no_words = f.context("добавь");
  EXPECT_EQ(no_words.project_files, std::vector<std::string>{"readme.md"});
  EXPECT_EQ(no_words.code_hits, "");
  // When the third argument equals the project folder, there is no listing and no excerpt.
  auto home = pr::planner_context(f.project, "login", f.project, shape_checker());
  EXPECT_FALSE(home.project_files.has_value());
  EXPECT_EQ(home.code_hits, "");
  auto gone = pr::planner_context(f.project / "gone", "login", std::nullopt, shape_checker());
  EXPECT_FALSE(gone.project_files.has_value());
  // When the key checker is broken_checker, both the listing and the excerpt are withheld.
  auto broken = f.context("login", broken_checker());
  EXPECT_FALSE(broken.project_files.has_value());
  EXPECT_EQ(broken.code_hits, "");
}
