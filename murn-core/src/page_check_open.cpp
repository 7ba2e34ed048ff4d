// What the core knows of one opening: the run token, the checker's messages and the error lines.
#include <sodium.h>

#include <cstdlib>

#include "murn/json.h"
#include "murn/page_check.h"
#include "murn/text.h"

namespace murn::page_check {

// Returns 32 lowercase hex characters built from 16 random bytes from libsodium, high nibble
// first, so the byte 0xA3 becomes "a3". sodium_init returns 1 when libsodium is already set up, so
// calling it again on each call is harmless; only a negative result aborts.
std::string new_token() {
  if (sodium_init() < 0) std::abort();  // libsodium could not seed itself: no safe token exists
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

CheckerMessage parse_message(std::string_view text, std::string_view token) {
  CheckerMessage ignored;
  // Parsing with exceptions turned off: bad JSON comes back as a discarded value instead of
  // throwing, and is then ignored like any other unusable message.
  json body = json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return ignored;
  // A missing key leaves out untouched and counts as fine. A key that is present but not a string
  // rejects the whole message.
  auto str = [&](const char* key, std::string& out) {
    auto it = body.find(key);
    if (it == body.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Same rule for unsigned integers: a negative, fractional or oversized value rejects the
  // message. Capping "l" at UINT32_MAX keeps the later cast to uint32_t from cutting the value.
  auto num = [&](const char* key, std::uint64_t max, std::uint64_t& out) {
    auto it = body.find(key);
    if (it == body.end()) return true;
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) return false;
    out = it->get<std::uint64_t>();
    return true;
  };
  std::string t, k, m, s, w, u;
  std::uint64_t l = 0, n = 0;
  // Only "t" and "k" are required. Every other field is optional and falls back to empty or zero.
  if (!body.contains("t") || !body.contains("k")) return ignored;
  if (!str("t", t) || !str("k", k) || !str("m", m) || !str("s", s) || !str("w", w) || !str("u", u) ||
      !num("l", UINT32_MAX, l) || !num("n", UINT64_MAX, n)) {
    return ignored;
  }
  bool top = false;
  if (auto it = body.find("top"); it != body.end()) {
    if (!it->is_boolean()) return ignored;
    top = it->get<bool>();
  }
  // The token is compared only after every field has passed its type check. A well-formed message
  // from another run is still dropped here.
  if (t != token) return ignored;
  CheckerMessage msg;
  msg.top = top;
  if (k == "error") {
    msg.kind = CheckerMessage::Kind::Error;
    msg.error = PageError{std::move(m), std::move(s), static_cast<std::uint32_t>(l)};
  } else if (k == "reach") {
    msg.kind = CheckerMessage::Kind::Reach;
    // The reach text is cut to its first 80 code points.
    msg.reach = std::string(text::first_code_points(w, 80));
  } else if (k == "scripts") {
    msg.kind = CheckerMessage::Kind::Scripts;
    msg.url = std::move(u);
    msg.count = n;
  } else if (k == "done") {
    msg.kind = CheckerMessage::Kind::Done;
  }
  return msg;
}

std::vector<std::string> log_lines(std::span<const PageError> errors) {
  std::vector<std::string> out;
  for (const PageError& e : errors) {
    std::string_view src = e.source;
    while (!src.empty() && src.back() == '/') src.remove_suffix(1);
    // Trailing slashes are stripped first, so "a/b/" yields "b" and not an empty name.
    std::size_t slash = src.rfind('/');
    std::string_view file = slash == std::string_view::npos ? src : src.substr(slash + 1);
    // A source ending in "." or ".." shows an empty file name, as in "msg (:3)".
    if (file == "." || file == "..") file = {};
    out.push_back(std::string(text::first_code_points(e.message, 200)) + " (" + std::string(file) + ":" +
                  std::to_string(e.line) + ")");
  }
  return out;
}

}  // namespace murn::page_check
