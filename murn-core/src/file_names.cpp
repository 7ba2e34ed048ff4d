#include "murn/file_names.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

namespace murn::file_names {

// Defined in the source generated from the service's name_chars.txt.
extern const char kNameCharsText[];
extern const std::size_t kNameCharsSize;

namespace name_chars {
namespace {

std::vector<Row> parse(std::string_view text) {
  std::vector<Row> rows;
  rows.reserve(1600);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos || line[b] == '#') continue;
    std::string owned(line.substr(b));
    char* end = nullptr;
    unsigned long first = std::strtoul(owned.c_str(), &end, 16);
    unsigned long last = std::strtoul(end, &end, 16);
    while (*end == ' ' || *end == '\t') ++end;
    // The text is compiled in; a row that does not parse is a defect of the build.
    if (*end == '\0' || last < first) std::abort();
    rows.push_back(Row{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last), *end});
  }
  return rows;
}

const std::vector<Row>& rows() {
  static std::once_flag once;
  static std::vector<Row> table;
  std::call_once(once, [] { table = parse(source_text()); });
  return table;
}

}  // namespace

std::string_view source_text() { return std::string_view(kNameCharsText, kNameCharsSize); }

std::span<const Row> table() { return rows(); }

std::optional<char> class_of(std::uint32_t c) {
  const auto& t = rows();
  auto it = std::upper_bound(t.begin(), t.end(), c, [](std::uint32_t v, const Row& r) { return v < r.first; });
  if (it == t.begin()) return std::nullopt;
  --it;
  if (c > it->last) return std::nullopt;
  return it->cls;
}

}  // namespace name_chars

namespace {

bool printable_ascii(std::uint32_t c) { return c >= 0x20 && c <= 0x7E; }
bool ascii_alnum(std::uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decodes `s` into code points; false when it is not valid UTF-8.
bool decode(std::string_view s, std::vector<UChar32>& out) {
  out.clear();
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
    out.push_back(c);
  }
  return true;
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

const icu::Normalizer2& nfc() {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err) || !n) std::abort();
  return *n;
}

const icu::Normalizer2& nfkc() {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err) || !n) std::abort();
  return *n;
}

std::string nfc_utf8(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString out = nfc().normalize(from_utf8(s), err);
  if (U_FAILURE(err)) return std::string(s);
  return to_utf8(out);
}

// NFKC of one character shows as a slash, a backslash or a full stop.
bool looks_like_separator(UChar32 c) {
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString out = nfkc().normalize(icu::UnicodeString(c), err);
  if (U_FAILURE(err)) return true;
  if (out.indexOf(u'/') >= 0 || out.indexOf(u'\\') >= 0) return true;
  return out.length() == 1 && out.charAt(0) == u'.';
}

// The vendors' published key prefixes, in the order names are tried.
constexpr std::array<std::string_view, 29> kKeyPrefixes = {
    "AKIA",       "sk-ant-",     "sk-proj-", "sk_live_", "ghp_",      "github_pat_", "sb_secret_", "SG.",
    "xoxb-",      "xoxp-",       "xoxa-",    "xoxr-",    "xoxs-",     "glpat-",      "sk_test_",   "rk_live_",
    "rk_test_",   "gho_",        "ghu_",     "ghs_",     "ghr_",      "AIza",        "whsec_",     "sk-or-v1-",
    "sk-svcacct-", "gsk_",       "xapp-",    "xoxe-",    "sk.eyJ",
};

bool key_body_byte(unsigned char b) { return ascii_alnum(b) || b == '-' || b == '_'; }

}  // namespace

bool hidden_text_free(std::string_view name) {
  if (name.empty()) return true;
  std::vector<UChar32> cps;
  if (!decode(name, cps)) return false;
  for (UChar32 c : cps) {
    if (printable_ascii(static_cast<std::uint32_t>(c))) continue;
    if (!name_chars::class_of(static_cast<std::uint32_t>(c))) return false;
  }

  if (!decode(nfc_utf8(name), cps)) return false;
  bool prev_table_non_ascii = false;
  char prev_class = 0;
  bool prev_word_like = false;
  for (UChar32 c : cps) {
    auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
      if (!printable_ascii(u)) return false;
      prev_table_non_ascii = false;
      prev_class = 0;
      prev_word_like = ascii_alnum(u);
      continue;
    }
    if (u == 0xFE0E || u == 0xFE0F) {
      if (!(prev_table_non_ascii && prev_class == 'S')) return false;
      prev_table_non_ascii = true;
      prev_class = 'M';
      prev_word_like = true;
      continue;
    }
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return false;
    if (looks_like_separator(c)) return false;
    auto cls = name_chars::class_of(u);
    if (!cls) return false;
    if (*cls == 'M' && !prev_word_like) return false;
    prev_table_non_ascii = true;
    prev_class = *cls;
    prev_word_like = *cls == 'L' || *cls == 'M' || *cls == 'N' || *cls == 'S';
  }
  return true;
}

bool key_shaped(std::string_view name) {
  const std::string text = nfc_utf8(name);
  const std::size_t n = text.size();
  // Bodies of several prefixes may share one run; remember the last run's end and digit.
  std::size_t run_from = std::string::npos, run_end = 0, run_last_digit = std::string::npos;
  auto run = [&](std::size_t p, std::size_t& end, bool& digit_after_p) {
    if (run_from == std::string::npos || p < run_from || p > run_end) {
      std::size_t e = p, last = std::string::npos;
      while (e < n && key_body_byte(static_cast<unsigned char>(text[e]))) {
        if (text[e] >= '0' && text[e] <= '9') last = e;
        ++e;
      }
      run_from = p, run_end = e, run_last_digit = last;
    }
    end = run_end;
    digit_after_p = run_last_digit != std::string::npos && run_last_digit >= p;
  };
  for (std::string_view prefix : kKeyPrefixes) {
    for (std::size_t pos = text.find(prefix); pos != std::string::npos; pos = text.find(prefix, pos + 1)) {
      if (pos > 0 && ascii_alnum(static_cast<unsigned char>(text[pos - 1]))) continue;
      std::size_t body = pos + prefix.size(), end;
      bool digit;
      run(body, end, digit);
      if (end - body >= 16 && digit) return true;
    }
  }
  std::size_t i = 0;
  while (i < n) {
    if (!ascii_alnum(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t start = i;
    bool letter = false;
    int digit_groups = 0;
    bool in_digits = false;
    while (i < n && ascii_alnum(static_cast<unsigned char>(text[i]))) {
      bool d = text[i] >= '0' && text[i] <= '9';
      if (d && !in_digits) ++digit_groups;
      in_digits = d;
      letter = letter || !d;
      ++i;
    }
    if (i - start >= 32 && letter && digit_groups >= 2) return true;
  }
  return false;
}

bool unsafe_to_store(std::string_view name) { return !hidden_text_free(name) || key_shaped(name); }

bool protected_folder_name(std::string_view part) {
  std::vector<UChar32> cps;
  icu::UnicodeString folded;
  if (decode(part, cps)) {
    for (UChar32 c : cps) folded.append(icu::UnicodeString(c).toLower(icu::Locale::getRoot()));
  } else {
    folded = from_utf8(part).toLower(icu::Locale::getRoot());
  }
  std::string s = to_utf8(folded);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  return s == ".git" || s == ".murn" || s == "node_modules";
}

bool escapes_project(std::string_view path) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(path.data());
  const auto n = static_cast<int32_t>(path.size());
  while (static_cast<int32_t>(i) < n) {
    int32_t j = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(p, j, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = static_cast<std::size_t>(j);
  }
  if (i < path.size() && path[i] == '/') return true;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::optional<std::string> shown_name(std::string_view name) {
  if (name.empty() || name == "(empty)") return std::nullopt;
  std::vector<UChar32> cps;
  if (!decode(name, cps) || cps.size() > 200) return std::nullopt;
  if (escapes_project(name)) return std::nullopt;
  if (name.find_first_of("\\:$%~") != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || protected_folder_name(part)) return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (unsafe_to_store(name)) return std::nullopt;
  return std::string(name);
}

std::string count_word(std::size_t n) {
  static constexpr std::array<std::string_view, 13> words = {"no",   "one", "two",   "three",  "four",
                                                             "five", "six", "seven", "eight",  "nine",
                                                             "ten",  "eleven", "twelve"};
  if (n < words.size()) return std::string(words[n]);
  return std::to_string(n);
}

std::string and_list(std::span<const std::string> items) {
  if (items.empty()) return {};
  if (items.size() == 1) return items[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  out += " and ";
  out += items.back();
  return out;
}

std::string capitalise(std::string_view text) {
  if (text.empty()) return {};
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  UChar32 c;
  U8_NEXT(p, i, n, c);
  if (c < 0) return std::string(text);
  std::string out = to_utf8(icu::UnicodeString(c).toUpper(icu::Locale::getRoot()));
  out.append(text.substr(static_cast<std::size_t>(i)));
  return out;
}

std::string name_phrase(std::span<const std::string> names, bool capitalise_phrase) {
  std::vector<std::string> shown;
  for (const auto& name : names)
    if (auto s = shown_name(name)) shown.push_back(std::move(*s));
  std::size_t hidden = names.size() - shown.size();
  const char* word = hidden == 1 ? "file" : "files";
  if (!shown.empty() && hidden > 0) {
    shown.push_back(count_word(hidden) + " other " + word);
    return and_list(shown);
  }
  if (!shown.empty()) return and_list(shown);
  std::string phrase = count_word(names.size()) + " " + word;
  return capitalise_phrase ? capitalise(phrase) : phrase;
}

}  // namespace murn::file_names
