#include "murn/file_names.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <map>
#include <string>
#include <vector>

namespace fn = murn::file_names;

namespace {

char icu_class(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER: return 'L';
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK: return 'M';
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: return 'N';
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: return 'P';
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL: return 'S';
    default: return 0;
  }
}

}  // namespace

TEST(NameCharTable, HasTheExpectedRowsAndSize) {
  EXPECT_EQ(fn::name_chars::source_text().size(), 18964u);
  auto rows = fn::name_chars::table();
  ASSERT_EQ(rows.size(), 1529u);
  std::map<char, int> per_class;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ++per_class[rows[i].cls];
    ASSERT_LE(rows[i].first, rows[i].last);
    if (i) {
      ASSERT_GT(rows[i].first, rows[i - 1].last) << "overlap at row " << i;
      if (rows[i].first == rows[i - 1].last + 1) {
        ASSERT_NE(rows[i].cls, rows[i - 1].cls) << "row " << i;
      }
    }
  }
  EXPECT_EQ(per_class['L'], 659);
  EXPECT_EQ(per_class['M'], 310);
  EXPECT_EQ(per_class['S'], 232);
  EXPECT_EQ(per_class['P'], 191);
  EXPECT_EQ(per_class['N'], 137);
  EXPECT_EQ(rows.back().first, 0xE0100u);
  EXPECT_EQ(rows.back().last, 0xE01EFu);
}

TEST(NameCharTable, AgreesWithIcuOnEveryCodePoint) {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  if (v[0] != 15 || v[1] != 0) GTEST_SKIP() << "ICU carries another Unicode version";
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    char want = icu_class(c);
    auto got = fn::name_chars::class_of(static_cast<std::uint32_t>(c));
    if (want) {
      ASSERT_TRUE(got) << std::hex << c;
      ASSERT_EQ(*got, want) << std::hex << c;
    } else {
      ASSERT_FALSE(got) << std::hex << c;
    }
  }
}

TEST(NameCharTable, TellingRows) {
  struct Case { std::uint32_t c; char cls; };
  for (auto [c, cls] : std::vector<Case>{{0x21, 'P'}, {0x24, 'S'}, {0x35, 'N'}, {0x41, 'L'}, {0x301, 'M'},
                                         {0xFE0F, 'M'}, {0x3131, 'L'}, {0x2A6DF, 'L'}, {0xE01EF, 'M'}}) {
    ASSERT_EQ(fn::name_chars::class_of(c), cls) << std::hex << c;
  }
  for (std::uint32_t c : {0x20u, 0x0u, 0x7Fu, 0xA0u, 0x3000u, 0x200Bu, 0xE000u, 0xE01F0u})
    EXPECT_FALSE(fn::name_chars::class_of(c)) << std::hex << c;
}

TEST(HiddenTextFree, Table) {
  struct Case { std::string name; bool free; };
  const std::vector<Case> cases = {
      {"", true},
      {"index.html", true},
      {"caf\xC3\xA9.html", true},             // precomposed e acute
      {"cafe\xCC\x81.html", true},            // e plus combining acute
      {"a\xE2\x80\x8B" "b.html", false},      // zero-width space
      {"a\xE2\x80\x8D" "b", false},           // zero-width joiner
      {"evil\xE2\x80\xAEgpj.exe", false},     // right-to-left override
      {"a\xE2\x80\x8F" "b", false},           // right-to-left mark
      {"a\xC2\x85" "b.html", false},           // next line, a C1 control
      {"a\xC2\x9B" "b.html", false},           // control sequence introducer, a C1 control
      {"a\xE2\x81\xA6" "b.html", false},       // left-to-right isolate
      {"soft\xC2\xADhyphen", false},          // soft hyphen
      {"no\xC2\xA0" "break", false},          // no-break space
      {"tab\there", false},
      {"line\nfeed", false},
      {"a\xEF\xBC\x8F" "b", false},           // fullwidth solidus
      {"a\xE2\x80\xA4" "b", false},           // one dot leader
      {"a\xEF\xBC\x8E" "b", false},           // fullwidth full stop
      {"a\xE2\x84\x80" "b", false},           // account of
      {"\xCC\x81" "a", false},                // mark at the start
      {"a \xCC\x81", false},                  // mark after a space
      {"\xE2\x9D\xA4\xEF\xB8\x8F.txt", true},  // heart + emoji presentation selector
      {"a\xEF\xB8\x8F", false},               // selector after a letter
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB", false},  // emoji joined with a zero-width joiner
      {"\xF0\x9F\x98\x80.txt", true},
      {"bad\xFF", false},                     // not UTF-8
      {"\xE6\x97\xA5\xE6\x9C\xAC.md", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fn::hidden_text_free(c.name), c.free) << c.name;
}

TEST(KeyShaped, Table) {
  struct Case { std::string name; bool shaped; };
  const std::string aws = std::string("AKIA") + "ABCDEFGH12345678";
  const std::vector<Case> cases = {
      {aws + ".txt", true},
      {"notes-" + aws, true},
      {"x" + aws, false},                             // letter before the prefix
      {std::string("AKIA") + "ABCDEFGHIJKLMNOP", false},  // no digit
      {std::string("gh") + "p_" + "aaaaaaaaaaaaaaa1", true},
      {"0123456789abcdef0123456789abcdef01234567.bin", true},  // 40 hex characters
      {"123e4567-e89b-12d3-a456-426614174000.json", false},    // UUID with its hyphens
      {std::string(40, 'a'), false},
      {"index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fn::key_shaped(c.name), c.shaped) << c.name;
  EXPECT_TRUE(fn::unsafe_to_store(aws));
  EXPECT_TRUE(fn::unsafe_to_store("a\xE2\x80\x8B"));
  EXPECT_FALSE(fn::unsafe_to_store("docs/a.md"));
}

TEST(ProtectedFolderName, Table) {
  for (const char* yes : {".git", ".GIT", ".git.", ".git  ", "Node_Modules", ".Murn", ".git. ."})
    EXPECT_TRUE(fn::protected_folder_name(yes)) << yes;
  for (const char* no : {"git", ".github", "node_modules2", "", "..", " .git"})
    EXPECT_FALSE(fn::protected_folder_name(no)) << no;
}

TEST(EscapesProject, Table) {
  for (const char* yes : {"/a", " /a", "../a", "a/../b", "a/..", ".."}) EXPECT_TRUE(fn::escapes_project(yes)) << yes;
  for (const char* no : {"a..b", "./a", "a/b", "..a", "a\\..\\b"}) EXPECT_FALSE(fn::escapes_project(no)) << no;
}

TEST(ShownName, Table) {
  EXPECT_EQ(fn::shown_name("docs/a.md"), "docs/a.md");
  EXPECT_EQ(fn::shown_name(std::string(200, 'a')), std::string(200, 'a'));
  for (std::string no : {std::string("(empty)"), std::string(""), std::string("a//b"), std::string("a/"),
                         std::string("./a"), std::string("C:x"), std::string("a\\b"), std::string("~/a"),
                         std::string("%41"), std::string("$HOME"), std::string(".git/config"),
                         std::string("src/node_modules/x.js"), std::string(201, 'a'), std::string("a\xE2\x80\x8B"),
                         std::string("k-AKIA") + "ABCDEFGH12345678"})
    EXPECT_FALSE(fn::shown_name(no)) << no;
}

TEST(NamePhrase, ShownAndHiddenNames) {
  const std::string hidden = std::string("AKIA") + "ABCDEFGH12345678";
  std::vector<std::string> a = {"a.html", hidden};
  EXPECT_EQ(fn::name_phrase(a, false), "a.html and one other file");
  std::vector<std::string> b = {"a.html", "b.css", hidden, "../x"};
  EXPECT_EQ(fn::name_phrase(b, true), "a.html, b.css and two other files");
  std::vector<std::string> c = {hidden, "../x"};
  EXPECT_EQ(fn::name_phrase(c, true), "Two files");
  EXPECT_EQ(fn::name_phrase(c, false), "two files");
  std::vector<std::string> d(13, "../x");
  EXPECT_EQ(fn::name_phrase(d, true), "13 files");
  std::vector<std::string> e = {"../x"};
  EXPECT_EQ(fn::name_phrase(e, true), "One file");
}

TEST(EnglishHelpers, CountWordAndListCapitalise) {
  EXPECT_EQ(fn::count_word(0), "no");
  EXPECT_EQ(fn::count_word(1), "one");
  EXPECT_EQ(fn::count_word(12), "twelve");
  EXPECT_EQ(fn::count_word(13), "13");
  std::vector<std::string> none, one = {"a"}, two = {"a", "b"}, three = {"a", "b", "c"};
  EXPECT_EQ(fn::and_list(none), "");
  EXPECT_EQ(fn::and_list(one), "a");
  EXPECT_EQ(fn::and_list(two), "a and b");
  EXPECT_EQ(fn::and_list(three), "a, b and c");
  EXPECT_EQ(fn::capitalise("\xC3\x9F" "e"), "SSe");
  EXPECT_EQ(fn::capitalise("three files"), "Three files");
  EXPECT_EQ(fn::capitalise(""), "");
  EXPECT_EQ(fn::capitalise("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}
