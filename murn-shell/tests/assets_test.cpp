/*
 * Tests the embedded asset table. Resolution falls back to /index.html, a blob that will not
 * decompress counts as missing, and percent-decoding is checked. Other tests cover the content
 * security policy string, the shipped pages (unique slash-led keys, no inline scripts, a real 404
 * page), the application context and semantic version parsing. The fixture builds entries from
 * strings it compresses with Brotli itself.
 */
#include "assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "config.h"

namespace murn::shell {
namespace {

std::string compress(const std::string& data) {
  // The size is the encoder's worst case plus slack. BrotliEncoderCompress then overwrites `size`
  // with the real compressed length, and the buffer is trimmed to it.
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

struct Fixture {
  std::string index = compress("<html>app</html>");
  std::string missing_page = compress("<html>404</html>");
  std::string tilde = compress("tilde");
  std::string big = compress(std::string(100000, 'x') + "end");
  // This blob is not Brotli data, so resolving "/broken" must fall through to the index.
  std::string broken = "not brotli at all";
  std::vector<AssetEntry> entries;

  explicit Fixture(bool with_index = true) {
    auto add = [&](const char* key, const char* mime, const std::string& blob, size_t raw) {
      entries.push_back({key, mime, reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), raw});
    };
    if (with_index) add("/index.html", "text/html", index, 16);
    add("/404.html", "text/html", missing_page, 16);
    add("/404/index.html", "text/html", missing_page, 16);
    add("/a~b.txt", "text/plain", tilde, 5);
    // Even with 0 declared here, the test below expects all 100003 decompressed bytes back.
    add("/big.js", "text/javascript", big, 0);
    add("/broken.html", "text/html", broken, 10);
  }
  AssetTable table() const { return AssetTable(entries); }
};

TEST(AssetResolve, FallbacksEndAtIndex) {
  Fixture f;
  auto t = f.table();
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},         {"", "/index.html"},           {"/index.html", "/index.html"},
      {"/settings/keys", "/index.html"}, {"/404", "/404.html"},    {"/404/", "/404.html"},
      {"/404/index.html", "/404/index.html"}, {"/a%7Eb.txt", "/a~b.txt"}, {"/a~b.txt", "/a~b.txt"},
      {"/broken", "/index.html"},  // a blob that does not decompress counts as missing
  };
  for (const auto& c : cases) {
    auto hit = t.resolve(c.path);
    ASSERT_TRUE(hit.has_value()) << c.path;
    EXPECT_EQ(hit->key, c.key) << c.path;
  }
  EXPECT_EQ(t.resolve("/big.js")->bytes.size(), 100003u);
  EXPECT_EQ(t.resolve("/big.js")->mime, "text/javascript");
  EXPECT_EQ(t.get("/404.html")->bytes, t.get("/404/index.html")->bytes);
}

TEST(AssetResolve, NotFoundOnlyWithoutIndex) {
  Fixture f(false);
  EXPECT_FALSE(f.table().resolve("/nothing").has_value());
  // Only the final index fallback depends on /index.html existing; "/404" still finds its own
  // page.
  EXPECT_TRUE(f.table().resolve("/404").has_value());
}

TEST(AssetResolve, PercentDecoding) {
  EXPECT_EQ(percent_decode_path("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(percent_decode_path("/100%"), "/100%");
  EXPECT_EQ(percent_decode_path("/%zz"), "/%zz");
  // A lone %FF byte is not valid UTF-8, so it decodes to U+FFFD, which is the bytes EF BF BD.
  // Malformed escapes such as "%zz" or a trailing "%" stay as they are.
  EXPECT_EQ(percent_decode_path("/%FF"), "/\xef\xbf\xbd");
}

TEST(ContentSecurityPolicy, OwnScriptsOnlyNoFramesNoObjects) {
  std::string csp(content_security_policy);
  for (const char* part : {"script-src 'self';", "style-src 'self' 'unsafe-inline';", "img-src 'self' data:;",
                           "frame-src 'none';", "object-src 'none';", "default-src 'self';"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // Checks that inline scripts are not allowed alongside 'self', and that eval is never allowed.
  EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

TEST(EmbeddedAssets, IndexPresentAndNoInlineScript) {
  AssetTable t(embedded_assets());
  ASSERT_TRUE(t.get("/index.html").has_value());
  std::set<std::string> keys;
  // The policy refuses inline scripts, so a page that has one would not run.
  std::regex inline_script("<script(?![^>]*\\bsrc=)[^>]*>\\s*[^<\\s]", std::regex::icase);
  // The regex matches a <script> tag without a src attribute whose body starts with a character
  // other than '<' after any whitespace.
  for (const auto& e : t.entries()) {
    EXPECT_TRUE(keys.insert(e.key).second) << e.key;
    EXPECT_EQ(e.key[0], '/') << e.key;
    std::string key = e.key;
    if (key.ends_with(".html")) {
      auto page = t.get(key);
      ASSERT_TRUE(page.has_value()) << key;
      EXPECT_EQ(page->mime, "text/html");
      EXPECT_FALSE(std::regex_search(page->bytes, inline_script)) << key;
    }
    if (key.ends_with(".js")) {
      EXPECT_EQ(std::string(e.mime), "text/javascript") << key;
    }
  }
}

TEST(EmbeddedAssets, NotFoundPageIsServedByItsOwnKeys) {
  AssetTable t(embedded_assets());
  for (const char* path : {"/404", "/404/", "/404.html", "/404/index.html"}) {
    auto page = t.resolve(path);
    ASSERT_TRUE(page.has_value()) << path;
    EXPECT_NE(page->key, "/index.html") << path;
    EXPECT_NE(page->bytes.find("<title>404: This page could not be found.</title>"), std::string::npos) << path;
    EXPECT_EQ(page->mime, "text/html");
  }
  // An unknown path still ends at the index page, so the 404 page is reached only through its own
  // keys.
  EXPECT_EQ(t.resolve("/no-such-page")->key, "/index.html");
}

TEST(AppContext, BuiltOnItsOwnThread) {
  auto ctx = build_context_on_big_stack();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->version.text(), "0.1.0");
  EXPECT_EQ(ctx->main_window.label, "main");
  EXPECT_EQ(ctx->main_window.width, 1200);
  EXPECT_EQ(ctx->main_window.min_height, 600);
  EXPECT_EQ(ctx->bundle_id, "com.quorvane.murn");
}

TEST(AppVersion, SemanticVersions) {
  EXPECT_EQ(parse_version("0.1.0")->text(), "0.1.0");
  EXPECT_EQ(parse_version("2.0.0-beta.1+exp.5")->text(), "2.0.0-beta.1+exp.5");
  // Each rejected string is missing a part, has an empty or non-numeric part, has a leading zero,
  // or has an empty pre-release after '-'.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1..3"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace murn::shell
