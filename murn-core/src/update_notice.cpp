#include "murn/update_notice.h"

#include <glib.h>

#include <cstdlib>

#include <unicode/utf8.h>

#include "murn/diag.h"
#include "murn/http.h"
#include "murn/signing.h"
#include "murn/text.h"

namespace murn::update_notice {
namespace {

#ifdef MURN_TEST_BUILD
// Test builds may send requests for the maker host to a local server instead.
std::string route(const std::string& address) {
  const char* origin = std::getenv("MURN_TEST_MAKER_ORIGIN");
  if (!origin || !*origin) return address;
  std::string prefix = "https://" + std::string(maker_host());
  if (address.compare(0, prefix.size(), prefix) != 0) return address;
  return origin + address.substr(prefix.size());
}
#else
const std::string& route(const std::string& address) { return address; }
#endif

struct LatestFile {
  std::string version, title, text;
  std::optional<std::string> image;
  std::string download_url;
};

std::optional<LatestFile> read_latest(const json& v) {
  LatestFile f;
  auto take = [](const json* x, std::string& out) {
    if (!x || !x->is_string()) return false;
    out = x->get<std::string>();
    return true;
  };
  auto take_image = [&f](const json* x) {
    if (!x || x->is_null()) return true;
    if (!x->is_string()) return false;
    f.image = x->get<std::string>();
    return true;
  };
  if (v.is_array()) {
    if (v.size() != 5) return std::nullopt;
    if (!take(&v[0], f.version) || !take(&v[1], f.title) || !take(&v[2], f.text) || !take_image(&v[3]) ||
        !take(&v[4], f.download_url)) {
      return std::nullopt;
    }
    return f;
  }
  if (!v.is_object()) return std::nullopt;
  auto key = [&v](const char* k) -> const json* {
    auto it = v.find(k);
    return it == v.end() ? nullptr : &*it;
  };
  if (!take(key("version"), f.version) || !take(key("title"), f.title) || !take(key("text"), f.text) ||
      !take_image(key("image")) || !take(key("download_url"), f.download_url)) {
    return std::nullopt;
  }
  return f;
}

}  // namespace

std::string feed_address() { return "https://" + std::string(maker_host()) + "/murn/latest.json"; }

ordered_json to_json(const UpdateNotice& n) {
  ordered_json out = ordered_json::object();
  out["version"] = n.version;
  out["title"] = n.title;
  out["text"] = n.text;
  out["image"] = n.image ? ordered_json(*n.image) : ordered_json(nullptr);
  out["image_data"] = n.image_data ? ordered_json(*n.image_data) : ordered_json(nullptr);
  out["download_url"] = n.download_url;
  return out;
}

std::optional<std::string> fetch(const std::string& address, std::size_t limit) {
  HttpRequest req;
  req.url = route(address);
  req.max_body = limit;
  req.timeout = std::chrono::seconds(10);
#ifdef MURN_TEST_BUILD
  if (const char* ca = std::getenv("MURN_TEST_CA_FILE")) req.ca_file = ca;
#endif
  auto res = http_get(req);
  if (!res || res->status < 200 || res->status > 299) return std::nullopt;
  return std::move(res->body);
}

std::optional<Version> parse_version(std::string_view text) {
  Version v{};
  size_t part = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part >= 3 || piece.empty() || piece.size() > 6) return std::nullopt;
    unsigned n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    v[part++] = n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return v;
}

bool should_show(const UpdateNotice& notice, std::string_view current, const std::optional<std::string>& dismissed) {
  auto offered = parse_version(notice.version);
  auto running = parse_version(current);
  if (!offered || !running || !(*offered > *running)) return false;
  if (!dismissed) return true;
  auto closed = parse_version(*dismissed);
  return closed && *offered > *closed;
}

std::optional<std::string> plain_text(std::string_view input, std::size_t max_chars) {
  if (!text::valid_utf8(input)) return std::nullopt;
  std::string_view t = text::trim(input);
  if (t.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(t.data());
  int32_t len = static_cast<int32_t>(t.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c <= 31 || (c >= 127 && c <= 159)) return std::nullopt;
    switch (c) {
      case '`': case '#': case '[': case ']': case '*': case '<': case '>': case '|': case '~':
        return std::nullopt;
      default: break;
    }
  }
  if (t.find("__") != std::string_view::npos) return std::nullopt;
  return std::string(text::trim_end(text::first_code_points(t, max_chars)));
}

std::optional<std::string> quorvane_url(std::string_view input) {
  if (!text::valid_utf8(input)) return std::nullopt;
  std::string t(text::trim(input));
  GError* error = nullptr;
  GUri* uri = g_uri_parse(t.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_SCHEME_NORMALIZE | G_URI_FLAGS_ENCODED |
                                                           G_URI_FLAGS_HAS_PASSWORD),
                          &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::string> out;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const char* user = g_uri_get_user(uri);
  const char* password = g_uri_get_password(uri);
  int port = g_uri_get_port(uri);
  if (scheme && std::string_view(scheme) == "https" && host && *host && (!user || !*user) && !password &&
      (port == -1 || port == 443)) {
    std::string lower = text::ascii_lower(host);
    std::string maker(maker_host());
    bool on_maker = lower == maker || (lower.size() > maker.size() + 1 &&
                                       lower.compare(lower.size() - maker.size(), maker.size(), maker) == 0 &&
                                       lower[lower.size() - maker.size() - 1] == '.');
    if (on_maker) {
      std::string s = "https://" + lower;
      const char* path = g_uri_get_path(uri);
      s += (path && *path) ? path : "/";
      if (const char* q = g_uri_get_query(uri)) s += std::string("?") + q;
      if (const char* f = g_uri_get_fragment(uri)) s += std::string("#") + f;
      out = std::move(s);
    }
  }
  g_uri_unref(uri);
  return out;
}

std::optional<std::string> image_as_data(std::string_view b) {
  if (b.size() > image_limit) return std::nullopt;
  static constexpr unsigned char png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  auto starts = [&b](const unsigned char* sig, size_t n, size_t at = 0) {
    if (b.size() < at + n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<unsigned char>(b[at + i]) != sig[i]) return false;
    }
    return true;
  };
  const char* type = nullptr;
  if (starts(png, 8)) {
    type = "image/png";
  } else if (b.size() < 3) {
    return std::nullopt;
  } else if (static constexpr unsigned char jpeg[] = {0xFF, 0xD8, 0xFF}; starts(jpeg, 3)) {
    type = "image/jpeg";
  } else if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    type = "image/webp";
  } else {
    return std::nullopt;
  }
  return std::string("data:") + type + ";base64," +
         signing::base64_encode(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
}

std::optional<UpdateNotice> parse_notice(std::string_view feed) {
  auto parsed = parse_strict(feed);
  if (!parsed) return std::nullopt;
  auto latest = read_latest(*parsed);
  if (!latest) return std::nullopt;
  UpdateNotice n;
  n.version = std::string(text::trim(latest->version));
  if (!parse_version(n.version)) return std::nullopt;
  if (latest->image && !text::blank(*latest->image)) {
    auto image = quorvane_url(*latest->image);
    if (!image) return std::nullopt;
    n.image = std::move(image);
  }
  auto title = plain_text(latest->title, 60);
  auto body = plain_text(latest->text, 200);
  if (!title || !body) return std::nullopt;
  n.title = std::move(*title);
  n.text = std::move(*body);
  auto download = quorvane_url(latest->download_url);
  if (!download) return std::nullopt;
  n.download_url = std::move(*download);
  return n;
}

std::optional<UpdateNotice> check(std::string_view current, const std::optional<std::string>& dismissed) {
  auto body = fetch(feed_address(), feed_limit);
  if (!body || !text::valid_utf8(*body)) return std::nullopt;
  auto notice = parse_notice(*body);
  if (!notice || !should_show(*notice, current, dismissed)) return std::nullopt;
  if (notice->image) {
    if (auto bytes = fetch(*notice->image, image_limit)) notice->image_data = image_as_data(*bytes);
  }
  return notice;
}

Reply update_notice_check(std::string_view current, const std::optional<std::string>& dismissed) {
  auto notice = check(current, dismissed);
  return notice ? to_json(*notice) : ordered_json(nullptr);
}

Reply open_update_download(Desktop& desktop, std::string_view url) {
  auto address = quorvane_url(url);
  if (!address) return fail("open_update_download: refused");
  if (auto opened = desktop.open_uri(*address); !opened) {
    diag(tag::shell, "Update download page did not open: " + opened.error());
    return fail("open_update_download: open failed");
  }
  return ordered_json(nullptr);
}

}  // namespace murn::update_notice
