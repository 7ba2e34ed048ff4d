// The main window's navigation guard: the window stays on the app's own origin, ordinary web links go
// to the default browser, everything else is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murn::shell {

// Scheme and host at which the embedded interface is served.
inline constexpr std::string_view asset_scheme = "murn";
inline constexpr std::string_view asset_host = "app";
inline constexpr std::string_view asset_base = "murn://app";

struct OwnOrigin {
  std::string scheme;  // lowercase
  std::string host;
  std::optional<std::uint16_t> port;  // explicit, else the scheme's known default, else none

  // The origin of `url`; nullopt when it does not parse or has no host.
  static std::optional<OwnOrigin> of(std::string_view url);
  // "scheme://host:port", or "scheme://host" without a port.
  std::string printed() const;
  bool operator==(const OwnOrigin&) const = default;
};

enum class NavigationDecision { Allow, OpenInBrowser, Refuse };

// With `use_dev_server` on and a development address that has an origin, that origin alone;
// otherwise the asset origin alone.
std::vector<OwnOrigin> own_origins(const std::optional<std::string>& dev_server_url, bool use_dev_server);

// The printed origins joined by ", ".
std::string printed_origins(const std::vector<OwnOrigin>& origins);

NavigationDecision decide(std::string_view url, const std::vector<OwnOrigin>& origins);

// The scheme of `url` as the guard logs it (never the address itself); "" when it has none.
std::string url_scheme(std::string_view url);
// The host of `url`, or "?" when it has none.
std::string url_host(std::string_view url);

using Opener = std::function<void(const std::string& url)>;

// Hands `url` to the default browser (not waited for) and logs only its host.
void open_in_browser(const std::string& url);

// The guard of the main window, fixed at start-up.
class NavigationGuard {
 public:
  NavigationGuard(std::vector<OwnOrigin> origins, Opener opener)
      : origins_(std::move(origins)), opener_(std::move(opener)) {}

  // Whether a navigation of the window labelled `label` to `url` may go ahead; hands outside web
  // links to the opener and logs refusals.
  bool allow(std::string_view label, const std::string& url) const;

  const std::vector<OwnOrigin>& origins() const { return origins_; }
  bool is_own(std::string_view url) const;

 private:
  std::vector<OwnOrigin> origins_;
  Opener opener_;
};

}  // namespace murn::shell
