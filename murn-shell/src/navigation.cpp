#include "navigation.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "launch.h"
#include "murn/diag.h"

namespace murn::shell {

namespace {

// port is -1 when GLib reports no explicit port; host stays unset when the address has no host or
// an empty one.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  int port = -1;
};

// Bytes go through unsigned char so that tolower never receives a negative value for non-ASCII
// bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<ParsedUrl> parse(std::string_view url) {
  std::string text(url);
  GError* err = nullptr;
  // G_URI_FLAGS_NON_DNS asks GLib not to treat the host as a DNS name, so hosts of non-web schemes
  // such as the asset scheme are kept as written.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NON_DNS, &err);
  if (!uri) {
    // A parse failure is not reported; callers read nullopt as "no origin".
    g_clear_error(&err);
    return std::nullopt;
  }
  ParsedUrl out;
  out.scheme = lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  if (const char* h = g_uri_get_host(uri); h && *h) out.host = h;
  out.port = g_uri_get_port(uri);
  g_uri_unref(uri);
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

}  // namespace

std::optional<OwnOrigin> OwnOrigin::of(std::string_view url) {
  auto p = parse(url);
  if (!p || !p->host) return std::nullopt;
  OwnOrigin o;
  o.scheme = p->scheme;
  // Hosts of the web's own schemes are case-insensitive; others are compared as written.
  o.host = is_special(o.scheme) ? lower(*p->host) : *p->host;
  if (p->port >= 0 && p->port <= 65535) {
    o.port = static_cast<std::uint16_t>(p->port);
  } else {
    o.port = default_port(o.scheme);
  }
  return o;
}

std::string OwnOrigin::printed() const {
  std::string s = scheme + "://" + host;
  if (port) s += ":" + std::to_string(*port);
  return s;
}

// Falls back to the asset origin when the dev server is off, its address is absent, or that
// address yields no origin because it has no host.
std::vector<OwnOrigin> own_origins(const std::optional<std::string>& dev_server_url, bool use_dev_server) {
  if (use_dev_server && dev_server_url) {
    if (auto o = OwnOrigin::of(*dev_server_url)) return {*o};
  }
  return {OwnOrigin{std::string(asset_scheme), std::string(asset_host), std::nullopt}};
}

std::string printed_origins(const std::vector<OwnOrigin>& origins) {
  std::string out;
  for (const auto& o : origins) {
    if (!out.empty()) out += ", ";
    out += o.printed();
  }
  return out;
}

// Allow needs an exact match of scheme, host and port. An address without a host, such as
// about:blank, never matches and falls through to the scheme test, where it is refused.
NavigationDecision decide(std::string_view url, const std::vector<OwnOrigin>& origins) {
  if (auto o = OwnOrigin::of(url)) {
    if (std::find(origins.begin(), origins.end(), *o) != origins.end()) return NavigationDecision::Allow;
  }
  // url_scheme is used rather than the parsed origin, so an http address GLib cannot parse still
  // goes to the browser instead of being refused.
  std::string scheme = url_scheme(url);
  if (scheme == "http" || scheme == "https") return NavigationDecision::OpenInBrowser;
  return NavigationDecision::Refuse;
}

std::string url_scheme(std::string_view url) {
  if (auto p = parse(url)) return p->scheme;
  // An address GLib cannot parse still names its scheme before the first ":".
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  std::string s(url.substr(0, colon));
  // A scheme must start with a letter and hold only letters, digits, '+', '-' and '.'. A candidate
  // like "1x" fails this rule and yields "".
  bool valid = !s.empty() && std::isalpha(static_cast<unsigned char>(s[0])) &&
               std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
  return valid ? lower(s) : "";
}

std::string url_host(std::string_view url) {
  auto p = parse(url);
  return p && p->host ? *p->host : "?";
}

void open_in_browser(const std::string& url) {
  // The host is taken before launching so that the log lines carry the host and never the full
  // address.
  std::string host = url_host(url);
  // A launch failure is only logged; the caller has already cancelled the navigation either way.
  if (auto r = launch_detached({"/usr/bin/xdg-open", url}); !r) {
    diag(tag::shell, "Could not open an outside link in the browser: " + r.error());
    return;
  }
  diag(tag::shell, "Opened an outside link in the browser (" + host + ")");
}

bool NavigationGuard::is_own(std::string_view url) const { return decide(url, origins_) == NavigationDecision::Allow; }

bool NavigationGuard::allow(std::string_view label, const std::string& url) const {
  // Only the window labelled "main" is guarded; navigations of every other label go ahead
  // unchanged.
  if (label != "main") return true;
  switch (decide(url, origins_)) {
    case NavigationDecision::Allow:
      return true;
    case NavigationDecision::OpenInBrowser:
      // The window itself stays put; only the opener sees the address.
      opener_(url);
      return false;
    case NavigationDecision::Refuse:
      diag(tag::shell, "Refused to open a " + url_scheme(url) + ": address in MURN's window");
      return false;
  }
  // Reached only for a value outside the three enumerators, which is then denied.
  return false;
}

}  // namespace murn::shell
