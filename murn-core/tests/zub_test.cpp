/*
 * Tests detection of placeholder notes where code should be. It covers the per-line matcher, line
 * numbering and counting, the comparison with a file's previous contents, and the refusal text
 * built from the resulting stops. Weak notes match only in weak mode, and check treats them as
 * notes only when the file got shorter.
 */
#include "murn/zub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace z = murn::zub;
using z::Previous;
using z::Stop;

namespace {
const std::string kTail =
    " None of your files were changed, and nothing was saved to your project's history. Try the build again.";
// Any line found by lines_of counts as a note.
bool is_note(const std::string& path, const std::string& line, bool weak = false) {
  return !z::lines_of(path, line + "\n", weak).empty();
}
}  // namespace

// A note needs an ellipsis or a known placeholder phrase inside a comment marker suited to the
// file type. '#' counts in a shell file but not in Markdown, an unclosed HTML comment does not
// count, and a comment after code is ignored.
TEST(ZubLineTest, Table) {
  struct Case { std::string path, line; bool note; };
  const std::vector<Case> cases = {
      {"app.js", "// ... existing code ...", true},
      {"app.js", "  // ...  ", true},
      {"app.js", "//\xE2\x80\xA6", true},  // a horizontal ellipsis
      {"app.js", "/* \xE2\x80\xA6 */", true},
      {"page.jsx", "{/* ... */}", true},
      {"index.html", "<!-- rest of the page unchanged -->", true},
      {"index.html", "<!-- rest of the page unchanged", false},
      {"style.css", "/* rest of file */", false},
      {"app.js", "// rest of code", false},
      {"app.js", "// rest of the code, see below", false},
      {"app.js", "// TODO: rest of the implementation", true},
      {"app.js", "// todo: remaining functions", true},
      {"app.js", "// todo: implement the rest", false},
      {"app.js", "// todo", false},
      {"app.js", "// code truncated for brevity", true},
      {"app.js", "// unchanged", true},
      {"app.js", "// untouched", false},
      {"app.js", "// the rest of the code is the same as before here", false},  // nine words
      {"run.sh", "# rest of the code unchanged", true},
      {"notes.md", "# rest of the code unchanged", false},
      {"README.MD", "# rest of the code unchanged", false},
      {"run.sh", "#!/bin/sh ...", false},
      {"run.py", "## ... ##", true},
      {"app.js", "const x = 1; // ...", false},
      {"app.js", "", false},
      {"app.js", "// existing code", false},
      {"app.js", "// Other functions remain the same", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_note(c.path, c.line), c.note) << c.path << ": " << c.line;
  // These phrases match only when weak is set.
  EXPECT_TRUE(is_note("app.js", "// existing code", true));
  EXPECT_TRUE(is_note("a.css", "/* the previous styles here */", true));
  EXPECT_FALSE(is_note("a.css", "/* previous colours */", true));
}

// Lines are numbered from one, CRLF endings are handled and each kept line is trimmed. counts
// groups by the trimmed text, so the copy with a trailing space is counted with the others.
TEST(ZubLinesOf, NumbersAndKeepsTheTrimmedLine) {
  auto lines = z::lines_of("a.js", "x\r\n  // ...  \r\ny\n// ...\n", false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (std::pair<std::size_t, std::string>{2, "// ..."}));
  EXPECT_EQ(lines[1].first, 4u);
  EXPECT_EQ(z::counts("a.js", "// ...\n// ...\n// ... \n", false).at("// ..."), 3u);
}

// With no previous file any note stops the build; an unreadable one gives cannot_tell. A note that
// was already there is not new, but a higher count of it is.
TEST(ZubCheck, NewAndExistingNotes) {
  const std::string note = "// ... existing code ...\n";
  EXPECT_EQ(z::check("a.js", "x\n" + note, Previous::none()), (Stop{Stop::Kind::new_note, "a.js"}));
  EXPECT_FALSE(z::check("a.js", "x\n", Previous::none()));
  EXPECT_EQ(z::check("a.js", note, Previous::unreadable()), (Stop{Stop::Kind::cannot_tell, "a.js"}));
  EXPECT_FALSE(z::check("a.js", "x\n", Previous::unreadable()));
  EXPECT_FALSE(z::check("a.js", "y\n" + note, Previous::of("x\n" + note)));
  EXPECT_TRUE(z::check("a.js", note + note, Previous::of("x\n" + note)));
  // A weak note counts only when the file shrank.
  EXPECT_FALSE(z::check("a.js", "// existing code\n", Previous::none()));
  EXPECT_FALSE(z::check("a.js", "a\n// existing code\n", Previous::of("a\nb\n")));
  EXPECT_TRUE(z::check("a.js", "// existing code\n", Previous::of("a\nb\n")));
}

// No stops give no message. Stops are grouped by kind, with new notes first, and plural wording is
// used for several files.
TEST(ZubRefusal, Sentences) {
  EXPECT_FALSE(z::refusal({}));
  std::vector<Stop> one = {{Stop::Kind::new_note, "app.js"}};
  EXPECT_EQ(*z::refusal(one),
            "I stopped the build. In app.js, the AI left out part of the code and wrote a note in its place. Saving it "
            "would have replaced the missing code with that note." + kTail);
  std::vector<Stop> three = {{Stop::Kind::new_note, "a.js"}, {Stop::Kind::cannot_tell, "c.js"},
                             {Stop::Kind::new_note, "b.js"}};
  EXPECT_EQ(*z::refusal(three),
            "I stopped the build. In a.js and b.js, the AI left out part of the code and wrote notes in their place. "
            "Saving them would have replaced the missing code with those notes. In c.js, the AI wrote a note where "
            "code should be. I couldn't read the file as it was before this build, so I can't tell whether the note "
            "is new." + kTail);
  // Paths starting with ".." or a dot folder are not named; the message counts them in words
  // instead.
  std::vector<Stop> hidden = {{Stop::Kind::cannot_tell, "../x.js"}, {Stop::Kind::cannot_tell, ".git/y"}};
  EXPECT_NE(z::refusal(hidden)->find(" In two files, the AI wrote a note"), std::string::npos);
}
