/*
 * Checks which addresses the main window may load. own_origins picks the window's own origin,
 * OwnOrigin::of reduces a URL to scheme, lowercased host and port, decide sorts any URL into
 * allow, open in browser or refuse, and NavigationGuard applies that to one window and hands
 * outside links to a callback. The last helpers give the short scheme and host written to log
 * lines.
 */
#include "navigation.h"

#include <gtest/gtest.h>

namespace murn::shell {
namespace {

const std::vector<OwnOrigin> own = own_origins(std::string("http://localhost:3000"), false);

TEST(OwnOrigins, AssetOriginAloneWithTheFlagOff) {
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(printed_origins(own), "murn://app");
  auto dev = own_origins(std::string("http://localhost:3000"), true);
  EXPECT_EQ(printed_origins(dev), "http://localhost:3000");
  EXPECT_EQ(printed_origins(own_origins(std::string("not a url"), true)), "murn://app");
}

TEST(OwnOrigin, PortsAndHosts) {
  struct Case {
    const char* url;
    std::optional<std::string> printed;
  } cases[] = {
      {"https://Example.com/a?b#c", "https://example.com:443"},
      {"http://127.0.0.1:8001/health", "http://127.0.0.1:8001"},
      {"http://127.0.0.1/", "http://127.0.0.1:80"},
      {"ftp://files.example.org/x", "ftp://files.example.org:21"},
      {"murn://app/index.html", "murn://app"},
      {"murn://app:8080/", "murn://app:8080"},
      {"about:blank", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = OwnOrigin::of(c.url);
    if (!c.printed) {
      EXPECT_FALSE(o.has_value()) << c.url;
    } else {
      ASSERT_TRUE(o.has_value()) << c.url;
      EXPECT_EQ(o->printed(), *c.printed) << c.url;
    }
  }
}

TEST(NavigationDecide, Table) {
  using D = NavigationDecision;
  struct Case {
    const char* url;
    D expected;
  } cases[] = {
      {"murn://app/index.html", D::Allow},
      {"murn://app/", D::Allow},
      {"murn://app/settings#keys", D::Allow},
      {"murn://app/404?x=1", D::Allow},
      {"murn://app:443/index.html", D::Refuse},  // an explicit port is another origin
      {"murn://other/index.html", D::Refuse},
      {"https://example.com/page", D::OpenInBrowser},
      {"http://127.0.0.1:8001/health", D::OpenInBrowser},
      {"HTTPS://EXAMPLE.COM/", D::OpenInBrowser},
      {"mailto:a@b.c", D::Refuse},
      {"file:///home/someone/index.html", D::Refuse},
      {"about:blank", D::Refuse},
      {"data:text/html,hi", D::Refuse},
      {"javascript:alert(1)", D::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.url, own), c.expected) << c.url;
}

// Only the main window is judged: an outside link returns false and reaches the opener once, a
// file URL is refused without opening, and a window with any other name is allowed untouched.
TEST(NavigationGuard, OpensOutsideLinksAndRefusesTheRest) {
  std::vector<std::string> opened;
  NavigationGuard guard(own, [&](const std::string& url) { opened.push_back(url); });
  EXPECT_TRUE(guard.allow("main", "murn://app/index.html"));
  EXPECT_FALSE(guard.allow("main", "https://example.com/docs?q=1"));
  EXPECT_FALSE(guard.allow("main", "file:///etc/passwd"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/docs?q=1"});
  // Other windows are not this guard's to judge.
  EXPECT_TRUE(guard.allow("page-check", "file:///etc/passwd"));
  EXPECT_EQ(opened.size(), 1u);
}

// url_scheme lowercases and gives empty text without a scheme; url_host gives "?" without a host,
// so only the host, never the path or query, goes into a log line.
TEST(NavigationUrl, SchemeAndHostForLogLines) {
  EXPECT_EQ(url_scheme("mailto:a@b.c"), "mailto");
  EXPECT_EQ(url_scheme("FILE:///x"), "file");
  EXPECT_EQ(url_scheme("no scheme here"), "");
  EXPECT_EQ(url_host("https://example.com/secret/path?token=1"), "example.com");
  EXPECT_EQ(url_host("mailto:a@b.c"), "?");
}

}  // namespace
}  // namespace murn::shell
