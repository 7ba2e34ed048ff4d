// The interface files compiled into the executable, and how a request on the app's own origin is
// answered from them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murn::shell {

// One embedded file: its key ("/index.html"), MIME type and Brotli-compressed bytes. Several keys may
// point at one blob when their files are identical.
struct AssetEntry {
  const char* key;
  const char* mime;
  const unsigned char* data;
  std::size_t size;
  std::size_t raw_size;
};

// The table generated at build time from the interface's build output (or the built-in page).
std::span<const AssetEntry> embedded_assets();

// The policy every asset response carries: scripts only from the app's own origin, inline styles
// allowed, images from the origin and data: addresses, no frames, no plugins.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self' blob: data:; frame-src 'none'; "
    "child-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";

struct ServedAsset {
  std::string bytes;
  std::string mime;
  std::string key;  // the key that answered
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The decompressed bytes under `key`; nullopt when absent or when its blob does not decompress.
  std::optional<ServedAsset> get(std::string_view key) const;

  // Answers a request path: one trailing "/" dropped, percent-decoded, "" -> "index.html", then the
  // path itself, path + ".html", path + "/index.html" and finally "/index.html". nullopt only when
  // "/index.html" is missing too.
  std::optional<ServedAsset> resolve(std::string_view request_path) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

// Percent-decodes a path; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_path(std::string_view path);

}  // namespace murn::shell
