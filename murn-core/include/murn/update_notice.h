// The update notice: a small feed on the maker's host announcing a newer version.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "murn/command.h"
#include "murn/desktop.h"
#include "murn/json.h"
#include "murn/result.h"

#ifndef MURN_MAKER_HOST
#define MURN_MAKER_HOST "quorvane.com"
#endif

namespace murn::update_notice {

inline constexpr std::size_t feed_limit = 16384;
inline constexpr std::size_t image_limit = 524288;

struct UpdateNotice {
  std::string version;
  std::string title;
  std::string text;
  std::optional<std::string> image;
  std::optional<std::string> image_data;
  std::string download_url;
};

ordered_json to_json(const UpdateNotice& notice);

using Version = std::array<unsigned, 3>;

// The maker's host name (a build setting). Inline, so that naming it links nothing of the feed's client.
inline std::string_view maker_host() { return MURN_MAKER_HOST; }
// "https://<maker host>/murn/latest.json".
std::string feed_address();

// Fetches the feed and answers a notice only when it should be shown. Never fails, never logs.
std::optional<UpdateNotice> check(std::string_view current, const std::optional<std::string>& dismissed);
// GET with a 10-second total timeout, no redirects, status 2xx, at most `limit` bytes.
std::optional<std::string> fetch(const std::string& address, std::size_t limit);
std::optional<UpdateNotice> parse_notice(std::string_view feed);
std::optional<Version> parse_version(std::string_view text);
bool should_show(const UpdateNotice& notice, std::string_view current, const std::optional<std::string>& dismissed);
std::optional<std::string> plain_text(std::string_view text, std::size_t max_chars);
// The normalised https address when it lies on the maker host (or a subdomain), else nullopt.
std::optional<std::string> quorvane_url(std::string_view text);
std::optional<std::string> image_as_data(std::string_view bytes);

// Command bodies. The check answers an UpdateNotice or null; the download opens the normalised
// address in the browser or fails with "open_update_download: refused" / "open_update_download: open failed".
Reply update_notice_check(std::string_view current, const std::optional<std::string>& dismissed);
Reply open_update_download(Desktop& desktop, std::string_view url);

}  // namespace murn::update_notice
