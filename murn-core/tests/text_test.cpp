#include "murn/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

#include "murn/files.h"
#include "murn/json.h"

namespace murn::text {
namespace {

// The table of cases the service's and the interface's tests read as well.
TEST(PlainText, SharedTableOfCases) {
  auto bytes = read_file(std::string(MURN_SOURCE_DIR) + "/tests/fixtures/plain_text_cases.json");
  ASSERT_TRUE(bytes);
  json table = json::parse(*bytes);
  ASSERT_GT(table["cases"].size(), 10u);
  for (const auto& c : table["cases"]) {
    std::string in = c["in"].get<std::string>();
    EXPECT_EQ(plain(in), c["out"].get<std::string>()) << c["in"].dump();
    EXPECT_EQ(plain(plain(in)), plain(in)) << c["in"].dump();
  }
}

// Both sets are written out by hand so that every side holds the same ones whatever Unicode version
// its library knows; checked here against ICU's properties (Unicode 15.0) for every code point.
TEST(PlainText, SetsFollowTheUnicodeProperties) {
  int differ = 0;
  for (UChar32 c = 0; c <= 0x10FFFF && differ < 5; ++c) {
    bool white = u_isUWhiteSpace(c);
    int8_t type = u_charType(c);
    bool hidden = !white && (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                             type == U_PRIVATE_USE_CHAR || u_hasBinaryProperty(c, UCHAR_NONCHARACTER_CODE_POINT) ||
                             (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) && !(c >= 0xFE00 && c <= 0xFE0F)));
    auto u = static_cast<char32_t>(c);
    if (plain_white(u) != white || plain_hidden(u) != hidden) {
      ADD_FAILURE() << std::hex << "U+" << c << " white " << white << " hidden " << hidden;
      ++differ;
    }
  }
}

TEST(PlainText, BytesThatAreNoUtf8AreDropped) {
  EXPECT_EQ(plain("a\xff" "b \xc3"), "ab");
  EXPECT_EQ(plain("\xed\xa0\x80"), "");  // a surrogate written as UTF-8
}

}  // namespace
}  // namespace murn::text
