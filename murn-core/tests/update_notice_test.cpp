/*
 * Tests the update notice helpers, then check() end to end against a local stub. The helpers
 * covered are version parsing, the show rule, plain text cleaning, address checks, image sniffing
 * and feed parsing. The UpdateFeed fixture sets MURN_TEST_MAKER_ORIGIN to the stub's origin
 * through ScopedEnv, so the feed at /murn/latest.json and its pictures are served by the stub.
 */
#include "murn/update_notice.h"

#include <gtest/gtest.h>

#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace murn::update_notice {
namespace {

using testing::HttpStub;
using testing::ScopedEnv;

// extra goes before the closing brace and must begin with a comma. Without download_url a feed is
// refused, as FeedReading shows.
std::string feed(std::string_view version, std::string_view extra = "") {
  return std::string(R"({"version":")") + std::string(version) +
         R"(","title":"New things","text":"Faster builds.","download_url":"https://quorvane.com/download")" +
         std::string(extra) + "}";
}

// A version is exactly three dot-separated digit runs. Leading zeros are allowed, six digits per
// part pass and seven fail, and a sign, a space, a suffix or an empty part is refused.
TEST(UpdateVersion, ParsesOnlyThreeShortNumbers) {
  EXPECT_EQ(parse_version("1.2.3"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("01.2.3"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("999999.0.0"), (Version{999999, 0, 0}));
  for (const char* bad : {"1.2", "1.2.3-beta", "1.2.3.4", "1234567.0.0", " 1.2.3", "+1.2.3", "1..3", ""}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

// A notice shows only when its version is above both the running version and any dismissed one. An
// unparsable dismissed value hides it.
TEST(UpdateNotice, ShowsOnlyNewerThanRunningAndDismissed) {
  UpdateNotice n{.version = "0.2.0"};
  EXPECT_TRUE(should_show(n, "0.1.0", std::nullopt));
  EXPECT_FALSE(should_show(n, "0.2.0", std::nullopt));
  EXPECT_FALSE(should_show(n, "0.3.0", std::nullopt));
  EXPECT_FALSE(should_show(n, "0.1.0", std::string("0.2.0")));
  EXPECT_TRUE(should_show(n, "0.1.0", std::string("0.1.5")));
  EXPECT_FALSE(should_show(n, "0.1.0", std::string("garbage")));
}

// Input is trimmed, cut to the limit and trimmed again. For example, 59 letters plus "  b" cut at
// 60 leaves 59 letters and a space, which then trims to the 59 letters.
TEST(UpdateNotice, PlainTextRules) {
  EXPECT_EQ(plain_text(std::string(61, 'a'), 60), std::string(60, 'a'));
  EXPECT_EQ(plain_text(std::string(59, 'a') + "  b", 60), std::string(59, 'a'));
  EXPECT_EQ(plain_text("  snake_case  ", 60), "snake_case");
  for (const char* bad : {"", "   ", "a\nb", "a\tb", "a<b", "a|b", "a__b", "`x`", "#h", "[x]", "*x", "~x", ">x"}) {
    EXPECT_FALSE(plain_text(bad, 60)) << bad;
  }
}

// An address is trimmed, its host lowercased, port 443 dropped and an empty path given '/'. Only
// https on the maker's domain or a subdomain of it passes, with no other port and no user info.
TEST(UpdateNotice, MakerAddresses) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"https://quorvane.com/download", "https://quorvane.com/download"},
      {"  https://QuorVane.com  ", "https://quorvane.com/"},
      {"https://dl.quorvane.com/x?y=1#z", "https://dl.quorvane.com/x?y=1#z"},
      {"https://quorvane.com:443/a", "https://quorvane.com/a"},
      {"https://quorvane.com:8443/a", nullptr},
      {"http://quorvane.com/a", nullptr},
      {"https://evilquorvane.com/a", nullptr},
      {"https://user@quorvane.com/a", nullptr},
      {"https://u:p@quorvane.com/a", nullptr},
      {"https://example.com/a", nullptr},
      {"/relative", nullptr},
  };
  for (const auto& c : cases) {
    auto got = quorvane_url(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out);
    } else {
      EXPECT_FALSE(got) << c.in << " -> " << got.value_or("");
    }
  }
}

// The data URL type comes from the leading bytes alone. Input longer than image_limit is refused.
// Three bytes encode as exactly four base64 characters.
TEST(UpdateNotice, ImagesByMagicBytes) {
  std::string png = "\x89PNG\r\n\x1a\n....";
  EXPECT_EQ(image_as_data(png)->rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(image_as_data("\xFF\xD8\xFF\xE0")->rfind("data:image/jpeg;base64,", 0), 0u);
  EXPECT_EQ(image_as_data("RIFF0000WEBPVP8 ")->rfind("data:image/webp;base64,", 0), 0u);
  EXPECT_FALSE(image_as_data("GIF89a......"));
  EXPECT_FALSE(image_as_data("<svg/>"));
  EXPECT_FALSE(image_as_data(png + std::string(image_limit, 'x')));
  EXPECT_EQ(*image_as_data("\xFF\xD8\xFF"), "data:image/jpeg;base64,/9j/");
}

// Fields are trimmed, but the version keeps its leading zero; a blank image becomes absent. A
// positional array is accepted. An http image, a repeated key or trailing text is refused.
TEST(UpdateNotice, FeedReading) {
  auto ok = parse_notice(feed(" 01.2.3 ", R"(,"unknown":1,"image":"  ")"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, "01.2.3");
  EXPECT_FALSE(ok->image);
  EXPECT_TRUE(parse_notice(R"(["1.0.0","T","X",null,"https://quorvane.com/d"])"));
  EXPECT_FALSE(parse_notice(feed("1.0.0", R"(,"image":"http://quorvane.com/i.png")")));
  EXPECT_FALSE(parse_notice(feed("1.0.0", R"(,"title":"again")")));  // repeated key
  EXPECT_FALSE(parse_notice(feed("1.0.0") + " x"));
  EXPECT_FALSE(parse_notice(R"({"version":"1.0.0","title":"T","text":"X"})"));
}

class UpdateFeed : public ::testing::Test {
 protected:
  HttpStub stub;
  // Members are initialised in declaration order, so stub exists before its origin is read here.
  ScopedEnv origin{"MURN_TEST_MAKER_ORIGIN", stub.origin().c_str()};
};

TEST_F(UpdateFeed, NewerVersionWithPicture) {
  stub.set("/murn/latest.json", {200, feed("0.2.0", R"(,"image":"https://quorvane.com/p.png")")});
  stub.set("/p.png", {200, "\x89PNG\r\n\x1a\nxx", "image/png"});
  auto n = check("0.1.0", std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->image, "https://quorvane.com/p.png");
  ASSERT_TRUE(n->image_data);
  EXPECT_EQ(n->image_data->rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(to_json(*n).dump().find("\"version\""), 1u);
}

TEST_F(UpdateFeed, OlderOrEqualGivesNothing) {
  stub.set("/murn/latest.json", {200, feed("0.1.0")});
  EXPECT_FALSE(check("0.1.0", std::nullopt));
  stub.set("/murn/latest.json", {200, feed("0.0.9")});
  EXPECT_FALSE(check("0.1.0", std::nullopt));
}

TEST_F(UpdateFeed, CapsAndFailures) {
  std::string exact = feed("0.2.0");
  // Spaces go in before the closing brace, so the JSON stays valid at exactly feed_limit bytes.
  exact.insert(exact.size() - 1, std::string(feed_limit - exact.size(), ' '));
  ASSERT_EQ(exact.size(), feed_limit);
  stub.set("/murn/latest.json", {200, exact});
  EXPECT_TRUE(check("0.1.0", std::nullopt));
  stub.set("/murn/latest.json", {200, exact + " "});
  EXPECT_FALSE(check("0.1.0", std::nullopt));
  stub.set("/murn/latest.json", {302, "", "text/plain", {}, {"Location: /elsewhere"}});
  EXPECT_FALSE(check("0.1.0", std::nullopt));
  stub.set("/murn/latest.json", {500, feed("0.2.0")});
  EXPECT_FALSE(check("0.1.0", std::nullopt));
}

// A picture that is too big or has no registered reply clears only image_data. The notice and its
// image address remain.
TEST_F(UpdateFeed, PictureOverCapOrMissingKeepsNotice) {
  stub.set("/murn/latest.json", {200, feed("0.2.0", R"(,"image":"https://quorvane.com/big.png")")});
  stub.set("/big.png", {200, "\x89PNG\r\n\x1a\n" + std::string(image_limit, 'x'), "image/png"});
  auto n = check("0.1.0", std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->image);
  EXPECT_FALSE(n->image_data);
  stub.set("/murn/latest.json", {200, feed("0.2.0", R"(,"image":"https://quorvane.com/gone.png")")});
  n = check("0.1.0", std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->image_data);
}

TEST(UpdateFeedDown, NoAnswerGivesNothing) {
  ScopedEnv origin("MURN_TEST_MAKER_ORIGIN", "http://127.0.0.1:9");
  EXPECT_FALSE(check("0.1.0", std::nullopt));
}

}  // namespace
}  // namespace murn::update_notice
