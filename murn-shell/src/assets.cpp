#include "assets.h"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>

namespace murn::shell {

namespace {

// Decompresses one entry's Brotli blob by streaming it through a 4096-byte buffer, appending each
// filled stretch to the result; any decoder failure, including input that ends too early, gives
// nullopt instead of partial bytes.
std::optional<std::string> decompress(const AssetEntry& e) {
  std::string out;
  // raw_size is only a reservation hint; a zero raw_size falls back to the compressed size, and
  // the string still grows as needed.
  out.reserve(e.raw_size ? e.raw_size : e.size);
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  size_t avail_in = e.size;
  const uint8_t* next_in = e.data;
  uint8_t buf[4096];
  BrotliDecoderResult r;
  // The decoder is called again only while it reports that the output buffer filled; it stops once
  // it reports success, an error, or that it needs more input.
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // NEEDS_MORE_INPUT also ends up here, because the whole blob was already offered, so a truncated
  // blob is rejected.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Gives a hex digit's value in either case, or -1 so that the caller keeps a malformed escape as
// literal text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_path(std::string_view path) {
  std::string raw;
  raw.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // A '%' is decoded only when two more characters follow, so a trailing "%4" or "%" is copied
    // unchanged; "%2F" becomes '/' and skips both digits.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += path[i];
  }
  // Decoded bytes can form any sequence, so they are repaired to valid UTF-8 before being used as
  // a key.
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::optional<ServedAsset> AssetTable::get(std::string_view key) const {
  // A linear scan in table order where the first equal key wins; entries with a null key are
  // skipped.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const AssetEntry& e) { return e.key && key == e.key; });
  if (it == entries_.end()) return std::nullopt;
  auto bytes = decompress(*it);
  if (!bytes) return std::nullopt;
  return ServedAsset{std::move(*bytes), it->mime, it->key};
}

std::optional<ServedAsset> AssetTable::resolve(std::string_view request_path) const {
  std::string_view p = request_path;
  // Only one trailing slash is removed, before decoding, so "/docs/" looks up the same keys as
  // "/docs".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode_path(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::string key = "/" + path;
  // Candidates are tried in this order; for "/docs" they are "/docs", "/docs.html",
  // "/docs/index.html", then "/index.html", so unknown paths fall back to the app's start page.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto hit = get(candidate)) return hit;
  }
  return std::nullopt;
}

}  // namespace murn::shell
