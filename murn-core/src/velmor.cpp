#include "murn/velmor.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <string>

namespace murn::velmor {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }
bool is_lower(unsigned char b) { return b >= 'a' && b <= 'z'; }
bool is_upper(unsigned char b) { return b >= 'A' && b <= 'Z'; }
bool is_alpha(unsigned char b) { return is_lower(b) || is_upper(b); }
bool is_alnum(unsigned char b) { return is_alpha(b) || is_digit(b); }
constexpr std::array<unsigned char, 256> kLower = [] {
  std::array<unsigned char, 256> l{};
  for (unsigned b = 0; b < 256; ++b) l[b] = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  return l;
}();
unsigned char lower(unsigned char b) { return kLower[b]; }
unsigned char at(std::string_view t, std::size_t i) { return static_cast<unsigned char>(t[i]); }

bool ci_starts(std::string_view t, std::size_t pos, std::string_view lower_word) {
  if (t.size() - pos < lower_word.size() || pos > t.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i)
    if (lower(at(t, pos + i)) != static_cast<unsigned char>(lower_word[i])) return false;
  return true;
}

bool starts(std::string_view t, std::size_t pos, std::string_view word) {
  return pos <= t.size() && t.size() - pos >= word.size() && t.compare(pos, word.size(), word) == 0;
}

// Length of the white-space character at `i`, or 0 when the character there is not white space.
std::size_t ws_len_at(std::string_view t, std::size_t i) {
  unsigned char b = at(t, i);
  if (b < 0x80) return (b == ' ' || (b >= 9 && b <= 13)) ? 1 : 0;
  int32_t j = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), j, static_cast<int32_t>(t.size()), c);
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return static_cast<std::size_t>(j) - i;
}

// Start of the white-space character that ends at `i`, or npos when it is not white space.
std::size_t ws_start_before(std::string_view t, std::size_t i) {
  unsigned char b = at(t, i - 1);
  if (b < 0x80) return (b == ' ' || (b >= 9 && b <= 13)) ? i - 1 : npos;
  int32_t j = static_cast<int32_t>(i);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(t.data()), 0, j, c);
  if (c < 0 || !u_isUWhiteSpace(c)) return npos;
  return static_cast<std::size_t>(j);
}

// Neither white space nor a byte of a character beyond ASCII.
bool plain_byte(unsigned char b) { return b > ' ' && b < 0x80; }

std::size_t skip_ws_from(std::string_view t, std::size_t s, std::size_t e) {
  while (s < e && !plain_byte(at(t, s))) {
    std::size_t l = ws_len_at(t, s);
    if (!l) break;
    s += l;
  }
  return s;
}

std::size_t trim_ws_end_from(std::string_view t, std::size_t s, std::size_t e) {
  while (e > s && !plain_byte(at(t, e - 1))) {
    std::size_t p = ws_start_before(t, e);
    if (p == npos || p < s) break;
    e = p;
  }
  return e;
}

// Values mostly begin and end with a plain byte: that case is settled without a call.
inline std::size_t skip_ws(std::string_view t, std::size_t s, std::size_t e) {
  return s < e && plain_byte(at(t, s)) ? s : skip_ws_from(t, s, e);
}
inline std::size_t trim_ws_end(std::string_view t, std::size_t s, std::size_t e) {
  return e > s && plain_byte(at(t, e - 1)) ? e : trim_ws_end_from(t, s, e);
}

// The first occurrence of one byte at or after a position, remembered so that rising positions
// cost one pass over the text in all.
class NextByte {
 public:
  explicit NextByte(char c) : c_(c) {}
  std::size_t find(std::string_view t, std::size_t x) {
    if (from_ != npos && x >= from_ && (at_ == npos || x <= at_)) return at_;
    from_ = x;
    // The byte is often a few bytes on: look there before paying for a call.
    std::size_t near = x;
#if defined(__SSE2__)
    if (x + 16 <= t.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + x));
      const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c_))));
      if (m) return at_ = x + static_cast<std::size_t>(__builtin_ctz(m));
      near = x + 16;
    }
#endif
    for (; near < t.size() && near < x + 16; ++near)
      if (t[near] == c_) return at_ = near;
    const void* p = near < t.size() ? std::memchr(t.data() + near, c_, t.size() - near) : nullptr;
    at_ = p ? static_cast<std::size_t>(static_cast<const char*>(p) - t.data()) : npos;
    return at_;
  }

 private:
  char c_;
  std::size_t from_ = npos, at_ = npos;
};

class NextText {
 public:
  explicit NextText(std::string_view needle) : needle_(needle) {}
  std::size_t find(std::string_view t, std::size_t x) {
    if (from_ != npos && x >= from_ && (at_ == npos || x <= at_)) return at_;
    from_ = x;
    const void* p = x < t.size() ? ::memmem(t.data() + x, t.size() - x, needle_.data(), needle_.size()) : nullptr;
    at_ = p ? static_cast<std::size_t>(static_cast<const char*>(p) - t.data()) : npos;
    return at_;
  }

 private:
  std::string_view needle_;
  std::size_t from_ = npos, at_ = npos;
};

// The first occurrence starting at or after `x` that ends at or before `limit`; what has been
// searched is remembered, so rising queries search every byte once.
class NextTextWithin {
 public:
  explicit NextTextWithin(std::string_view needle) : needle_(needle) {}
  std::size_t find(std::string_view t, std::size_t x, std::size_t limit) {
    if (from_ == npos || x < from_ || (at_ != npos && x > at_)) {
      from_ = x, searched_ = x, at_ = npos;
    }
    if (at_ == npos && limit > searched_) {
      std::size_t start = std::max(searched_, x);
      if (limit > start && limit - start >= needle_.size()) {
        const void* p = ::memmem(t.data() + start, limit - start, needle_.data(), needle_.size());
        if (p) at_ = static_cast<std::size_t>(static_cast<const char*>(p) - t.data());
      }
      // Occurrences may still start in the last needle length - 1 bytes once the limit grows.
      if (at_ == npos) searched_ = std::max(searched_, limit >= needle_.size() ? limit - needle_.size() + 1 : 0);
    }
    if (at_ != npos && at_ + needle_.size() <= limit) return at_;
    return npos;
  }

 private:
  std::string_view needle_;
  std::size_t from_ = npos, searched_ = 0, at_ = npos;
};

class NextWs {
 public:
  std::size_t find(std::string_view t, std::size_t x) {
    if (from_ != npos && x >= from_ && x <= at_) return at_;
    from_ = x;
    std::size_t i = x;
    while (i < t.size()) {
#if defined(__SSE2__)
      // White space is a control byte, a space or a byte above ASCII: as a signed byte, below '!'.
      if (i + 16 <= t.size() &&
          _mm_movemask_epi8(_mm_cmplt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i)),
                                           _mm_set1_epi8('!'))) == 0) {
        i += 16;
        continue;
      }
#endif
      const unsigned char b = at(t, i);
      if (b > ' ' && b < 0x80) {
        ++i;
        continue;
      }
      if (ws_len_at(t, i)) break;
      ++i;
    }
    at_ = i;  // t.size() when none
    return at_;
  }

 private:
  std::size_t from_ = npos, at_ = 0;
};

// The last occurrence starting at or before a rising limit.
class LastText {
 public:
  explicit LastText(std::string_view needle) : needle_(needle) {}
  std::size_t find(std::string_view t, std::size_t limit) {
    if (!started_ || (last_ != npos && last_ > limit)) {
      pending_ = next(t, 0);
      last_ = npos;
      started_ = true;
    }
    while (pending_ != npos && pending_ <= limit) {
      last_ = pending_;
      pending_ = next(t, pending_ + 1);
    }
    return last_;
  }

 private:
  std::size_t next(std::string_view t, std::size_t x) const {
    const void* p = x < t.size() ? ::memmem(t.data() + x, t.size() - x, needle_.data(), needle_.size()) : nullptr;
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - t.data()) : npos;
  }
  std::string_view needle_;
  bool started_ = false;
  std::size_t pending_ = npos, last_ = npos;
};

using ClassTable = std::array<bool, 256>;

ClassTable table_of(CharClass c) {
  ClassTable t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = c(static_cast<unsigned char>(b));
  return t;
}

// The end of the run of one class starting at a position; positions inside the last run reuse it.
struct RunCache {
  RunCache(CharClass c, const ClassTable& table) : cls(c), in(table) {}
  CharClass cls;
  const ClassTable& in;  // cls as a table, read once per byte of a run
  std::size_t from = npos, end = 0;
  std::size_t run_end(std::string_view t, std::size_t p) {
    if (from != npos && p >= from && p <= end) return end;
    std::size_t e = p;
    // A position a little before the remembered run only needs the bytes up to it.
    const std::size_t stop = (from != npos && p < from) ? from : t.size();
    while (e + 4 <= stop && in[at(t, e)] && in[at(t, e + 1)] && in[at(t, e + 2)] && in[at(t, e + 3)]) e += 4;
    while (e < stop && in[at(t, e)]) ++e;
    if (e == stop && stop == from) {
      from = p;
      return end;
    }
    if (stop == from) return e;  // a short run of its own; keep the remembered one
    from = p;
    end = e;
    return e;
  }
};

constexpr std::array<std::string_view, 8> kPlaceholderWords = {"example", "sample", "placeholder", "redacted",
                                                               "changeme", "dummy", "fake", "your"};

// The placeholder word that begins with each byte, in either case (their first letters differ),
// as its index + 1; 0 for none.
const std::array<unsigned char, 256>& word_starting_with() {
  static const std::array<unsigned char, 256> table = [] {
    std::array<unsigned char, 256> t{};
    for (std::size_t w = 0; w < kPlaceholderWords.size(); ++w) {
      unsigned char c = static_cast<unsigned char>(kPlaceholderWords[w][0]);
      t[c] = t[c - 32] = static_cast<unsigned char>(w + 1);
    }
    return t;
  }();
  return table;
}

bool word_starts_at(std::string_view t, std::size_t i, std::size_t e) {
  const unsigned w = word_starting_with()[at(t, i)];
  return w && e - i >= kPlaceholderWords[w - 1].size() && ci_starts(t, i, kPlaceholderWords[w - 1]);
}

#if defined(__SSE2__)
// Bit j set when p[j] and p[j + 1] may be the first two letters of a placeholder word, in either
// case (or'ing the case bit keeps every letter that the exact test accepts). Reads p[0] to p[16].
unsigned word_openers(const unsigned char* p) {
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), case_bit);
  const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), case_bit);
  auto opens = [&](std::size_t w) {
    return _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(kPlaceholderWords[w][0])),
                         _mm_cmpeq_epi8(b, _mm_set1_epi8(kPlaceholderWords[w][1])));
  };
  static_assert(kPlaceholderWords.size() == 8);
  const __m128i m = _mm_or_si128(_mm_or_si128(_mm_or_si128(opens(0), opens(1)), _mm_or_si128(opens(2), opens(3))),
                                 _mm_or_si128(_mm_or_si128(opens(4), opens(5)), _mm_or_si128(opens(6), opens(7))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The last position in [p, i) where a placeholder word starts and ends at or before `e`, or npos.
std::size_t last_word_start(std::string_view t, std::size_t p, std::size_t i, std::size_t e) {
  const auto* d = reinterpret_cast<const unsigned char*>(t.data());
  while (i > p) {
#if defined(__SSE2__)
    // Sixteen positions at a time, once the two bytes read at each are inside the text.
    if (i - p >= 16 && i < t.size()) {
      const std::size_t x0 = i - 16;
      for (unsigned m = word_openers(d + x0); m;) {
        const unsigned bit = 31u - static_cast<unsigned>(__builtin_clz(m));
        if (word_starts_at(t, x0 + bit, e)) return x0 + bit;
        m &= ~(1u << bit);
      }
      i = x0;
      continue;
    }
#endif
    --i;
    if (word_starts_at(t, i, e)) return i;
  }
  return npos;
}

// What the placeholder and substitute tests need to know of every suffix [p, end) of one stretch:
// the largest start that still holds six distinct bytes, the last letter, digit and placeholder word.
// Only the facts a caller asks for are sought, so a scan ends as soon as they are all known.
struct SuffixStats {
  static constexpr unsigned kDistinct = 1, kLetter = 2, kDigit = 4, kWord = 8;
  explicit SuffixStats(unsigned facts) : tracked(facts) {}

  unsigned tracked;
  std::size_t begin = npos, end = npos;
  std::ptrdiff_t q6 = -1, last_letter = -1, last_digit = -1, last_word = -1;
  std::bitset<256> seen;
  int distinct = 0;

  void ensure(std::string_view t, std::size_t p, std::size_t e) {
    if (end == e && begin != npos && begin <= p) return;
    std::size_t i = e;
    if (end == e && begin != npos) {
      i = begin;  // carry on backwards from where the last scan stopped
    } else {
      end = e;
      q6 = last_letter = last_digit = last_word = -1;
      seen.reset();
      distinct = 0;
    }
    unsigned missing = tracked & ~((q6 >= 0 ? kDistinct : 0) | (last_letter >= 0 ? kLetter : 0) |
                                   (last_digit >= 0 ? kDigit : 0) | (last_word >= 0 ? kWord : 0));
    while (i > p && missing) {
      if (missing == kWord) {
        const std::size_t w = last_word_start(t, p, i, e);
        if (w != npos) last_word = static_cast<std::ptrdiff_t>(w), missing = 0;
        break;
      }
      --i;
      const unsigned char b = at(t, i);
      if ((missing & kDistinct) && !seen[b]) {
        seen[b] = true;
        if (++distinct == 6) q6 = static_cast<std::ptrdiff_t>(i), missing &= ~kDistinct;
      }
      if ((missing & kLetter) && is_alpha(b)) last_letter = static_cast<std::ptrdiff_t>(i), missing &= ~kLetter;
      if ((missing & kDigit) && is_digit(b)) last_digit = static_cast<std::ptrdiff_t>(i), missing &= ~kDigit;
      if ((missing & kWord) && word_starts_at(t, i, e)) last_word = static_cast<std::ptrdiff_t>(i), missing &= ~kWord;
    }
    // With every fact found, every later position holds the same answers.
    begin = missing ? p : 0;
  }
  bool has_letter(std::size_t p) const { return last_letter >= static_cast<std::ptrdiff_t>(p); }
  bool has_digit(std::size_t p) const { return last_digit >= static_cast<std::ptrdiff_t>(p); }
  bool six_distinct(std::size_t p) const { return q6 >= static_cast<std::ptrdiff_t>(p); }
  bool has_word(std::size_t p) const { return last_word >= static_cast<std::ptrdiff_t>(p); }
};

// The facts of the placeholder test.
struct PlaceholderStats : SuffixStats {
  PlaceholderStats() : SuffixStats(kDistinct | kLetter | kWord) {}
};

bool placeholder_at(std::string_view t, std::size_t p, std::size_t e, PlaceholderStats& stats) {
  if (p >= e) return true;
  stats.ensure(t, p, e);
  return !stats.six_distinct(p) || !stats.has_letter(p) || stats.has_word(p);
}

// Caches of the substitute test, for callers that test many values of one text.
struct StandInCtx {
  SuffixStats stats{SuffixStats::kDistinct | SuffixStats::kLetter};
  NextByte close_brace{'}'}, open_angle{'<'}, close_angle{'>'};
  // The bytes seen in the short value read last: those stamped with `round`.
  std::array<std::uint32_t, 256> stamp{};
  std::uint32_t round = 0;
};

// Whether [s, e) holds six distinct bytes and a letter. A short value is read forward until both
// are seen; a long one through the suffix facts, whose backward scans are shared by values that
// end alike.
bool six_distinct_with_letter(std::string_view t, std::size_t s, std::size_t e, StandInCtx& ctx) {
  constexpr std::size_t kShort = 64;
  if (e - s > kShort || ctx.round == UINT32_MAX) {
    ctx.stats.ensure(t, s, e);
    return ctx.stats.six_distinct(s) && ctx.stats.has_letter(s);
  }
  const std::uint32_t round = ++ctx.round;
  int distinct = 0;
  bool letter = false;
  for (std::size_t i = s; i < e; ++i) {
    const unsigned char b = at(t, i);
    if (ctx.stamp[b] != round) ctx.stamp[b] = round, ++distinct;
    letter = letter || is_alpha(b);
    if (distinct >= 6 && letter) return true;
  }
  return false;
}

bool quote_char(unsigned char b) { return b == '"' || b == '\'' || b == '`'; }

constexpr std::array<std::string_view, 9> kConfigReferences = {
    "os.environ[", "os.environ.get(", "environ[", "environ.get(", "os.getenv(",
    "getenv(",     "process.env.",    "import.meta.env.", "ENV["};

// The bytes the stand-in forms below open with: a variable, a field, a tag, a placeholder word or
// a configuration reference.
constexpr std::array<bool, 256> kFormStarts = [] {
  std::array<bool, 256> f{};
  for (unsigned char c : {'$', '<', '%', '{'}) f[c] = true;
  for (std::string_view w : kPlaceholderWords) {
    const auto c = static_cast<unsigned char>(w[0]);
    f[c] = f[c - 32] = true;
  }
  for (std::string_view r : kConfigReferences) f[static_cast<unsigned char>(r[0])] = true;
  return f;
}();

bool stand_in_at(std::string_view t, std::size_t s, std::size_t e, StandInCtx& ctx) {
  s = skip_ws(t, s, e);
  e = trim_ws_end(t, s, e);
  while (s < e && quote_char(at(t, s))) ++s;
  while (e > s && quote_char(at(t, e - 1))) --e;
  s = skip_ws(t, s, e);
  e = trim_ws_end(t, s, e);
  const std::size_t len = e - s;
  if (len == 0) return true;
  if (len >= 8 && at(t, s) == '[' && starts(t, s, "[hidden:")) return true;
  if (!six_distinct_with_letter(t, s, e, ctx)) return true;
  const unsigned char first = at(t, s), last = at(t, e - 1);
  if (!kFormStarts[first]) return false;
  if (len >= 4 && first == '$' && at(t, s + 1) == '{' && last == '}' && ctx.close_brace.find(t, s + 2) == e - 1)
    return true;
  if (first == '$' && (at(t, s + 1) == '_' || is_alpha(at(t, s + 1)))) {
    bool upper = true, lower_ = true;
    for (std::size_t i = s + 1; i < e && (upper || lower_); ++i) {
      unsigned char b = at(t, i);
      upper = upper && (is_upper(b) || is_digit(b) || b == '_');
      lower_ = lower_ && (is_lower(b) || b == '_');
    }
    if (upper || lower_) return true;
  }
  if (first == '<' && last == '>') {
    std::size_t lt = ctx.open_angle.find(t, s + 1), gt = ctx.close_angle.find(t, s + 1);
    if ((lt == npos || lt >= e - 1) && gt == e - 1) return true;
  }
  if (len >= 5 && first == '%' && at(t, s + 1) == '(' && at(t, e - 2) == ')' && last == 's') {
    bool ok = true;
    for (std::size_t i = s + 2; i < e - 2 && ok; ++i) {
      unsigned char b = at(t, i);
      ok = is_alnum(b) || b == ' ' || b == '.' || b == '_' || b == '-';
    }
    if (ok) return true;
  }
  if (len >= 5 && first == '{' && at(t, s + 1) == '{' && at(t, e - 2) == '}' && last == '}' &&
      ctx.close_brace.find(t, s + 2) == e - 2)
    return true;
  if (const unsigned w = word_starting_with()[first]; w && ci_starts(t, s, kPlaceholderWords[w - 1])) return true;
  static const std::bitset<256> reference_starts = [] {
    std::bitset<256> b;
    for (std::string_view r : kConfigReferences) b.set(static_cast<unsigned char>(r[0]));
    return b;
  }();
  if (reference_starts[first])
    for (std::string_view r : kConfigReferences)
      if (starts(t, s, r)) return true;
  return false;
}

// ---- rule tables ----

constexpr KeyRule rule(std::optional<std::size_t> exact, std::string_view prefix, std::string_view label,
                       CharClass cls, std::size_t min) {
  return KeyRule{exact, prefix, label, cls, min};
}

}  // namespace

bool upper_or_digit(unsigned char b) { return is_upper(b) || is_digit(b); }
bool alnum(unsigned char b) { return is_alnum(b); }
bool alnum_underscore(unsigned char b) { return is_alnum(b) || b == '_'; }
bool base64(unsigned char b) { return is_alnum(b) || b == '+' || b == '/' || b == '='; }
bool base64url(unsigned char b) { return is_alnum(b) || b == '_' || b == '-'; }
bool base64url_or_dot(unsigned char b) { return base64url(b) || b == '.'; }

namespace {

const KeyRule kBuildRules[] = {
    rule(16, "AKIA", "an AWS access key", upper_or_digit, 16),
    rule(std::nullopt, "sk-ant-", "an Anthropic API key", base64url, 80),
    rule(std::nullopt, "sk-proj-", "an OpenAI API key", base64url, 80),
    rule(std::nullopt, "sk_live_", "a Stripe live secret key", alnum, 24),
    rule(36, "ghp_", "a GitHub access token", alnum, 36),
    rule(std::nullopt, "github_pat_", "a GitHub access token", alnum_underscore, 80),
};

const KeyRule kMessageRules[] = {
    rule(std::nullopt, "sb_secret_", "a Supabase secret key", base64url, 20),
    rule(std::nullopt, "SG.", "a SendGrid API key", base64url_or_dot, 66),
    rule(std::nullopt, "xoxb-", "a Slack token", base64url, 20),
    rule(std::nullopt, "xoxp-", "a Slack token", base64url, 20),
    rule(std::nullopt, "xoxa-", "a Slack token", base64url, 20),
    rule(std::nullopt, "xoxr-", "a Slack token", base64url, 20),
    rule(std::nullopt, "xoxs-", "a Slack token", base64url, 20),
    rule(std::nullopt, "gho_", "a GitHub access token", alnum, 36),
    rule(std::nullopt, "ghs_", "a GitHub access token", alnum, 36),
    rule(std::nullopt, "ghu_", "a GitHub access token", alnum, 36),
    rule(std::nullopt, "ghr_", "a GitHub access token", alnum, 36),
    rule(std::nullopt, "glpat-", "a GitLab access token", base64url_or_dot, 20),
    rule(36, "npm_", "an npm access token", alnum, 36),
    rule(std::nullopt, "rk_live_", "a Stripe restricted key", alnum, 24),
    rule(std::nullopt, "rk_test_", "a Stripe restricted key", alnum, 24),
    rule(std::nullopt, "whsec_", "a Stripe webhook secret", base64, 24),
    rule(std::nullopt, "sk-or-v1-", "an OpenRouter API key", base64url, 40),
    rule(std::nullopt, "sk-svcacct-", "an OpenAI API key", base64url, 40),
    rule(std::nullopt, "gsk_", "a Groq API key", alnum, 40),
    rule(34, "hf_", "a Hugging Face token", alnum, 34),
    rule(std::nullopt, "xapp-", "a Slack token", base64url, 20),
    rule(std::nullopt, "xoxe-", "a Slack token", base64url, 20),
    rule(std::nullopt, "sk.eyJ", "a Mapbox secret token", base64url_or_dot, 60),
};

const KeyRule kReadOnlyRules[] = {
    rule(35, "AIza", "a Google API key", base64url, 35),
};

bool lower_hex(unsigned char b) { return is_digit(b) || (b >= 'a' && b <= 'f'); }
bool webhook_byte(unsigned char b) { return is_alnum(b) || b == '_' || b == '-' || b == '/'; }

constexpr std::array<std::string_view, 13> kCommonDatabasePasswords = {
    "postgres", "mysql", "mariadb", "mongo", "mongodb", "redis", "password",
    "passwd",   "secret", "admin",  "root",  "test",    "guest"};

constexpr std::array<std::string_view, 8> kConnectionSchemes = {"mysql",    "redis",    "rediss",     "mariadb",
                                                                "mongodb",  "postgres", "postgresql", "mongodb+srv"};

constexpr std::size_t kShortestScheme = 5;

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemPrivate = "PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kSlackWebhook = "hooks.slack.com/services/";

std::uint16_t pair_at(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Whether p starts with `rest`; needles are short, so a loop beats a call to memcmp.
bool same_bytes(const unsigned char* p, std::string_view rest) {
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (p[i] != static_cast<unsigned char>(rest[i])) return false;
  return true;
}

// Finds every occurrence of a fixed set of byte strings in one pass over the text.
class PrefixSet {
 public:
  explicit PrefixSet(std::vector<std::string_view> needles) : needles_(std::move(needles)) {
    for (std::size_t i = 0; i < needles_.size(); ++i) {
      auto n = needles_[i];
      unsigned b0 = static_cast<unsigned char>(n[0]), b1 = static_cast<unsigned char>(n[1]);
      unsigned b2 = static_cast<unsigned char>(n[2]);
      first_[b0].push_back(static_cast<std::uint16_t>(i));
      pairs_.set(b0 | (b1 << 8));
      // Every needle has at least three bytes; the second pair filters prose far better.
      seconds_.set(b1 | (b2 << 8));
      either_.set(b0 | (b1 << 8));
      either_.set(b1 | (b2 << 8));
    }
  }
  // Calls f(needle index, position) in text order.
  template <class F>
  void scan(std::string_view t, F&& f) const {
    const std::size_t n = t.size();
    if (n < 3) return;
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    auto candidates = [&](std::size_t s) {
      for (std::uint16_t idx : first_[p[s]]) {
        auto nd = needles_[idx];
        if (n - s >= nd.size() && p[s + 1] == static_cast<unsigned char>(nd[1]) &&
            p[s + 2] == static_cast<unsigned char>(nd[2]) &&
            same_bytes(p + s + 3, nd.substr(3)))
          f(idx, s);
      }
    };
    // Needles have at least three bytes, so every occurrence holds its first or its second pair at
    // an even position: testing every other pair finds them all at half the cost.
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      const std::uint16_t w = pair_at(p + i);
      if (!either_[w]) continue;
      if (i > 0 && seconds_[w] && pairs_[pair_at(p + i - 1)]) candidates(i - 1);
      if (i + 2 < n && pairs_[w] && seconds_[pair_at(p + i + 1)]) candidates(i);
    }
  }

 private:
  std::vector<std::string_view> needles_;
  std::array<std::vector<std::uint16_t>, 256> first_;
  std::bitset<65536> pairs_, seconds_, either_;
};

// Per-scan caches of the class runs and their suffix statistics.
constexpr std::array<CharClass, 8> kRunClasses = {upper_or_digit, alnum,           alnum_underscore, base64,
                                                  base64url,      base64url_or_dot, lower_hex,        webhook_byte};

const std::array<ClassTable, 8>& run_tables() {
  static const std::array<ClassTable, 8> tables = [] {
    std::array<ClassTable, 8> t;
    for (std::size_t i = 0; i < kRunClasses.size(); ++i) t[i] = table_of(kRunClasses[i]);
    return t;
  }();
  return tables;
}

int run_class_index(CharClass c) {
  for (std::size_t i = 0; i < kRunClasses.size(); ++i)
    if (kRunClasses[i] == c) return static_cast<int>(i);
  return -1;
}

struct Runs {
  RunCache caches[8] = {{kRunClasses[0], run_tables()[0]}, {kRunClasses[1], run_tables()[1]},
                        {kRunClasses[2], run_tables()[2]}, {kRunClasses[3], run_tables()[3]},
                        {kRunClasses[4], run_tables()[4]}, {kRunClasses[5], run_tables()[5]},
                        {kRunClasses[6], run_tables()[6]}, {kRunClasses[7], run_tables()[7]}};
  PlaceholderStats stats[8];
};

// Adds a span found at `pos` of an n-byte text. A list that has grown long is given room for as many
// spans as the rest of the text holds at the rate found so far: a text dense with matches then grows
// it once instead of copying it at every doubling.
void add_span(std::vector<Span>& spans, Span s, std::size_t pos, std::size_t n) {
  if (spans.size() == spans.capacity() && spans.size() >= 1024 && pos > 0 && pos < n) {
    const double rate = static_cast<double>(spans.size()) / static_cast<double>(pos);
    const auto guess = static_cast<std::size_t>(rate * static_cast<double>(n) * 1.125) + 16;
    spans.reserve(std::max(std::min(guess, n + 1), spans.size() * 2));
  }
  spans.push_back(s);
}

// `ci`: the index of the rule's body class in `runs`, or -1.
bool rule_matches(std::string_view t, const KeyRule& r, int ci, std::size_t pos, Runs& runs, Span& out) {
  if (!starts_a_token(t, pos)) return false;
  const std::size_t b = pos + r.prefix.size();
  std::size_t e;
  if (ci >= 0) {
    e = runs.caches[ci].run_end(t, b);
  } else {
    e = b;
    while (e < t.size() && r.body_class(at(t, e))) ++e;
  }
  const std::size_t len = e - b;
  if (len < r.min_body_length) return false;
  if (r.exact_length && (len != *r.exact_length || (e < t.size() && is_alnum(at(t, e))))) return false;
  if (ci >= 0) {
    if (placeholder_at(t, b, e, runs.stats[ci])) return false;
  } else if (looks_like_placeholder(t.substr(b, len))) {
    return false;
  }
  out = Span{pos, e};
  return true;
}

// Rules of several tables in one pass; hits go to one bucket per row.
struct RuleScan {
  std::vector<const KeyRule*> rules;
  std::vector<std::size_t> next;
  std::vector<std::vector<Span>> buckets;
  std::vector<int> classes;  // each rule's body class in Runs
  explicit RuleScan(std::vector<const KeyRule*> r) : rules(std::move(r)), next(rules.size(), 0), buckets(rules.size()) {
    for (const auto* rule : rules) classes.push_back(run_class_index(rule->body_class));
  }
  void hit(std::string_view t, std::size_t i, std::size_t pos, Runs& runs) {
    if (pos < next[i]) return;
    next[i] = pos + rules[i]->prefix.size();
    Span s;
    if (rule_matches(t, *rules[i], classes[i], pos, runs, s)) add_span(buckets[i], s, pos, t.size());
  }
};

// Spans of one finder after another's; the first finder with any hands its list over whole.
void append(std::vector<Span>& out, std::vector<Span>& more) {
  if (out.empty()) out.swap(more);
  else out.insert(out.end(), more.begin(), more.end());
}

struct PrivateKeyScan {
  std::size_t next = 0;
  NextByte lf{'\n'};
  NextText private_marker{kPemPrivate};
  std::vector<Span> out;

  void hit(std::string_view t, std::size_t m) {
    if (m < next) return;
    next = m + kPemBegin.size();
    const std::size_t a = m + kPemBegin.size();
    // The key type and "PRIVATE KEY" are capitals and spaces, so the first other byte must be the
    // marker's hyphens, and the marker's words must end right before it.
    constexpr std::size_t words = kPemPrivate.size() - 5;
    std::size_t q = a;
    while (q < t.size() && q - a <= 40 + words && (is_upper(at(t, q)) || t[q] == ' ')) ++q;
    if (q - a < words || q - a > 40 + words || !starts(t, q - words, kPemPrivate)) return;
    const std::size_t body = q + 5;
    std::size_t i = body, collected = 0;
    std::bitset<256> seen;
    int distinct = 0;
    bool letter = false;
    for (; i < t.size(); ++i) {
      unsigned char b = at(t, i);
      if (base64(b)) {
        ++collected;
        if (!seen[b]) seen[b] = true, ++distinct;
        letter = letter || is_alpha(b);
      } else if (!(b == '\t' || b == '\n' || b == '\r' || b == ' ' || b == '"' || b == '\'' || b == ',' ||
                   b == '\\' || b == '`')) {
        break;
      }
    }
    if (collected < 40 || i == t.size() || !starts(t, i, kPemEnd)) return;
    std::size_t le = lf.find(t, i);
    if (le == npos) le = t.size();
    std::size_t pk = private_marker.find(t, i);
    if (pk == npos || pk + kPemPrivate.size() > le) return;
    if (distinct < 6 || !letter) return;
    out.push_back(Span{body, i});
  }
};

struct ConnectionScan {
  std::size_t next = 0;
  StandInCtx ctx;
  std::vector<Span> out;

  void hit(std::string_view t, std::size_t k) {
    if (k < next) return;
    next = k + 3;
    std::size_t j = k;
    while (j > 0 && k - j < 12 && (is_alnum(at(t, j - 1)) || at(t, j - 1) == '+')) --j;
    if (j > 0 && (is_alnum(at(t, j - 1)) || at(t, j - 1) == '+')) return;  // longer than any scheme
    if (k - j < kShortestScheme) return;
    bool listed = false;
    for (auto s : kConnectionSchemes) listed = listed || (s.size() == k - j && ci_starts(t, j, s));
    if (!listed) return;
    const std::size_t a = k + 3;
    std::size_t e = a;
    while (e < t.size()) {
      unsigned char b = at(t, e);
      if (b == '"' || b == '\'' || b == '`' || b == '/' || b == '?' || b == '#' || ws_len_at(t, e)) break;
      ++e;
    }
    std::size_t atsign = npos;
    for (std::size_t i = e; i > a; --i)
      if (t[i - 1] == '@') {
        atsign = i - 1;
        break;
      }
    if (atsign == npos) return;
    std::size_t colon = t.substr(a, atsign - a).find(':');
    if (colon == npos) return;
    const std::size_t ps = a + colon + 1;
    if (ps >= atsign) return;
    if (stand_in_at(t, ps, atsign, ctx)) return;
    std::string pw;
    for (std::size_t i = ps; i < atsign; ++i) pw += static_cast<char>(lower(at(t, i)));
    for (auto c : kCommonDatabasePasswords)
      if (pw == c) return;
    out.push_back(Span{ps, atsign});
  }
};

struct ShapeScan {
  std::size_t next_long = 0, next_hex = 0, next_aws = 0, next_hook = 0;
  std::vector<Span> longs, hooks, hexes, aws;

  void long_key(std::string_view t, std::size_t p, Runs& runs) {
    if (p < next_long) return;
    next_long = p + 3;
    if (!starts_a_token(t, p)) return;
    const std::size_t b = p + 3, e = runs.caches[1].run_end(t, b);
    if (e - b < 40 || (e < t.size() && (t[e] == '-' || t[e] == '_'))) return;
    bool up = false, lo = false, dg = false;
    for (std::size_t i = b; i < e; ++i) {
      unsigned char c = at(t, i);
      up = up || is_upper(c), lo = lo || is_lower(c), dg = dg || is_digit(c);
    }
    if (!(up && lo && dg) || placeholder_at(t, b, e, runs.stats[1])) return;
    longs.push_back(Span{p, e});
  }
  void hex_key(std::string_view t, std::size_t p, Runs& runs) {
    if (p < next_hex) return;
    next_hex = p + 3;
    if (!starts_a_token(t, p)) return;
    const std::size_t b = p + 3, e = runs.caches[6].run_end(t, b);
    if (e - b != 32) return;
    if (e < t.size() && (is_alnum(at(t, e)) || t[e] == '-' || t[e] == '_')) return;
    bool dg = false, le = false;
    for (std::size_t i = b; i < e; ++i) dg = dg || is_digit(at(t, i)), le = le || is_alpha(at(t, i));
    if (!(dg && le) || placeholder_at(t, b, e, runs.stats[6])) return;
    hexes.push_back(Span{p, e});
  }
  void aws_temporary(std::string_view t, std::size_t p, Runs& runs) {
    if (p < next_aws) return;
    next_aws = p + 4;
    if (!starts_a_token(t, p)) return;
    const std::size_t b = p + 4, e = runs.caches[0].run_end(t, b);
    if (e - b != 16 || (e < t.size() && is_alnum(at(t, e)))) return;
    bool dg = false;
    for (std::size_t i = b; i < e; ++i) dg = dg || is_digit(at(t, i));
    if (!dg || placeholder_at(t, b, e, runs.stats[0])) return;
    aws.push_back(Span{p, e});
  }
  void webhook(std::string_view t, std::size_t p, Runs& runs) {
    if (p < next_hook) return;
    next_hook = p + kSlackWebhook.size();
    const std::size_t b = p + kSlackWebhook.size(), e = runs.caches[7].run_end(t, b);
    if (e - b < 20 || placeholder_at(t, b, e, runs.stats[7])) return;
    hooks.push_back(Span{b, e});
  }
};

std::vector<const KeyRule*> rows_of(std::initializer_list<std::span<const KeyRule>> tables) {
  std::vector<const KeyRule*> out;
  for (auto table : tables)
    for (const auto& r : table) out.push_back(&r);
  return out;
}

std::vector<std::string_view> prefixes_of(const std::vector<const KeyRule*>& rules) {
  std::vector<std::string_view> out;
  for (const auto* r : rules) out.push_back(r->prefix);
  return out;
}

}  // namespace

const std::span<const KeyRule> BUILD_KEY_RULES{kBuildRules};
const std::span<const KeyRule> MESSAGE_KEY_RULES{kMessageRules};
const std::span<const KeyRule> READ_ONLY_KEY_RULES{kReadOnlyRules};

bool starts_a_token(std::string_view text, std::size_t pos) {
  if (pos == 0) return true;
  if (pos > text.size()) return false;
  unsigned char b = at(text, pos - 1);
  if (!(is_alnum(b) || b == '-' || b == '_')) return true;
  if ((b == 'f' || b == 'n' || b == 'r' || b == 't') && pos >= 2 && text[pos - 2] == '\\') return true;
  if (pos > 5 && text[pos - 6] == '\\' && text[pos - 5] == 'u') {
    std::uint32_t cp = 0;
    for (std::size_t i = pos - 4; i < pos; ++i) {
      unsigned char h = at(text, i);
      std::uint32_t v;
      if (is_digit(h)) v = h - '0';
      else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
      else return false;
      cp = cp * 16 + v;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if ((cp >= 9 && cp <= 13) || cp == 32) return true;
    return cp >= 128 && u_isUWhiteSpace(static_cast<UChar32>(cp));
  }
  return false;
}

bool looks_like_placeholder(std::string_view body) {
  PlaceholderStats stats;
  return placeholder_at(body, 0, body.size(), stats);
}

bool is_stand_in(std::string_view value) {
  StandInCtx ctx;
  return stand_in_at(value, 0, value.size(), ctx);
}

std::vector<LabelledSpan> spans_for(std::string_view text, std::span<const KeyRule> rules) {
  static const PrefixSet build_set(prefixes_of(rows_of({BUILD_KEY_RULES})));
  static const PrefixSet message_set(prefixes_of(rows_of({MESSAGE_KEY_RULES})));
  static const PrefixSet read_only_set(prefixes_of(rows_of({READ_ONLY_KEY_RULES})));
  RuleScan scan(rows_of({rules}));
  Runs runs;
  auto on_hit = [&](std::size_t i, std::size_t pos) { scan.hit(text, i, pos, runs); };
  if (rules.data() == BUILD_KEY_RULES.data() && rules.size() == BUILD_KEY_RULES.size()) {
    build_set.scan(text, on_hit);
  } else if (rules.data() == MESSAGE_KEY_RULES.data() && rules.size() == MESSAGE_KEY_RULES.size()) {
    message_set.scan(text, on_hit);
  } else if (rules.data() == READ_ONLY_KEY_RULES.data() && rules.size() == READ_ONLY_KEY_RULES.size()) {
    read_only_set.scan(text, on_hit);
  } else if (!rules.empty()) {
    PrefixSet(prefixes_of(scan.rules)).scan(text, on_hit);
  }
  std::vector<LabelledSpan> out;
  for (std::size_t i = 0; i < scan.buckets.size(); ++i)
    for (const auto& s : scan.buckets[i]) out.push_back(LabelledSpan{s, rules[i].label});
  return out;
}

std::vector<Span> private_key_body_spans(std::string_view text) {
  PrivateKeyScan scan;
  static const PrefixSet begin_marker({kPemBegin});
  begin_marker.scan(text, [&](std::size_t, std::size_t m) { scan.hit(text, m); });
  return std::move(scan.out);
}

std::vector<Span> certain_secret_spans(std::string_view text) {
  static const std::vector<const KeyRule*> rules = rows_of({BUILD_KEY_RULES, MESSAGE_KEY_RULES});
  enum : std::size_t { kPem = 0, kScheme, kLong, kHook, kHex, kAws, kOther };
  static const PrefixSet set = [] {
    auto needles = prefixes_of(rules);
    for (std::string_view s : {kPemBegin, std::string_view("://"), std::string_view("sk-"), kSlackWebhook,
                               std::string_view("sk-"), std::string_view("ASIA")})
      needles.push_back(s);
    return PrefixSet(std::move(needles));
  }();
  RuleScan rule_scan(rules);
  PrivateKeyScan pem;
  ConnectionScan conn;
  ShapeScan shapes;
  Runs runs;
  const std::size_t nr = rules.size();
  set.scan(text, [&](std::size_t i, std::size_t pos) {
    if (i < nr) return rule_scan.hit(text, i, pos, runs);
    switch (i - nr) {
      case kPem: return pem.hit(text, pos);
      case kScheme:
        // A scheme ends in a letter or digit ("mongodb+srv", "postgres").
        if (pos == 0 || !is_alnum(at(text, pos - 1))) return;
        return conn.hit(text, pos);
      case kLong: return shapes.long_key(text, pos, runs);
      case kHook: return shapes.webhook(text, pos, runs);
      case kHex: return shapes.hex_key(text, pos, runs);
      case kAws: return shapes.aws_temporary(text, pos, runs);
      default: return;
    }
  });
  std::vector<Span> out;
  for (auto& b : rule_scan.buckets) append(out, b);
  append(out, pem.out);
  append(out, conn.out);
  append(out, shapes.longs);
  append(out, shapes.hooks);
  append(out, shapes.hexes);
  append(out, shapes.aws);
  return out;
}

std::vector<Span> read_only_secret_spans(std::string_view text) {
  static const std::vector<const KeyRule*> rules = rows_of({READ_ONLY_KEY_RULES});
  static const PrefixSet set = [] {
    auto needles = prefixes_of(rules);
    needles.push_back("eyJ");
    return PrefixSet(std::move(needles));
  }();
  RuleScan rule_scan(rules);
  Runs runs;
  std::vector<Span> jwts;
  std::size_t next_jwt = 0;
  const std::size_t n = text.size();
  auto& b64 = runs.caches[4];
  set.scan(text, [&](std::size_t i, std::size_t p) {
    if (i < rules.size()) return rule_scan.hit(text, i, p, runs);
    if (p < next_jwt) return;
    next_jwt = p + 3;
    if (!starts_a_token(text, p)) return;
    std::size_t e1 = b64.run_end(text, p);
    if (e1 == n || e1 - p < 10 || text[e1] != '.') return;
    std::size_t s2 = e1 + 1;
    if (!starts(text, s2, "eyJ")) return;
    std::size_t e2 = b64.run_end(text, s2);
    if (e2 == n || e2 - s2 < 10 || text[e2] != '.') return;
    std::size_t s3 = e2 + 1, e3 = b64.run_end(text, s3);
    if (e3 - s3 < 20 || placeholder_at(text, s3, e3, runs.stats[4])) return;
    jwts.push_back(Span{p, e3});
    next_jwt = e3;
  });
  std::vector<Span> out;
  for (auto& b : rule_scan.buckets) append(out, b);
  append(out, jwts);
  return out;
}

// ---- probable secrets ----

namespace {

constexpr std::array<std::string_view, 5> kPasswordWords = {"password", "pass", "pwd", "passwd", "passphrase"};
constexpr std::array<std::string_view, 6> kSecretWords = {"key", "secret", "token", "password", "apikey",
                                                          "secret_key_base"};

template <std::size_t N>
bool ends_with_any(std::string_view name, const std::array<std::string_view, N>& words) {
  if (name.empty()) return false;
  const unsigned char last = lower(static_cast<unsigned char>(name.back()));
  for (std::string_view w : words) {
    const std::size_t L = w.size();
    if (last != static_cast<unsigned char>(w.back()) || name.size() < L || !ci_starts(name, name.size() - L, w))
      continue;
    if (name.size() == L) return true;
    unsigned char before = static_cast<unsigned char>(name[name.size() - L - 1]);
    if (before == '-' || before == '.' || before == '_') return true;
    if (is_upper(static_cast<unsigned char>(name[name.size() - L])) && (is_lower(before) || is_digit(before)))
      return true;
  }
  return false;
}

enum class NameKind { none, password, secret };

// "password" is on both lists; a name that ends in it is judged as a password name.
NameKind name_kind(std::string_view name) {
  if (ends_with_any(name, kPasswordWords)) return NameKind::password;
  if (ends_with_any(name, kSecretWords)) return NameKind::secret;
  return NameKind::none;
}

// Judges a value against the name it is given to.
struct Judge {
  StandInCtx stand_in;
  SuffixStats stats{SuffixStats::kLetter | SuffixStats::kDigit};
  // `assignment`: a password value without a digit needs `lenient` (it was quoted, or written as name=value).
  bool operator()(std::string_view t, std::size_t vs, std::size_t ve, NameKind kind, bool assignment, bool lenient) {
    if (kind == NameKind::password) {
      if (ve - vs < 8) return false;
      if (assignment && !lenient) {
        stats.ensure(t, vs, ve);
        if (!stats.has_digit(vs)) return false;
      }
      return !stand_in_at(t, vs, ve, stand_in);
    }
    if (kind == NameKind::secret) {
      if (ve - vs < 16) return false;
      stats.ensure(t, vs, ve);
      if (!stats.has_letter(vs) || !stats.has_digit(vs)) return false;
      return !stand_in_at(t, vs, ve, stand_in);
    }
    return false;
  }
  bool operator()(std::string_view t, std::size_t vs, std::size_t ve, std::string_view name, bool assignment,
                  bool lenient) {
    return (*this)(t, vs, ve, name_kind(name), assignment, lenient);
  }
};

bool name_byte(unsigned char b) {
  static constexpr std::array<bool, 256> kName = [] {
    std::array<bool, 256> n{};
    for (unsigned c = 0; c < 256; ++c)
      n[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    return n;
  }();
  return kName[b];
}

// Whether a name ending in byte `b` may end in a password or secret word.
constexpr std::array<bool, 256> kEndsNameWord = [] {
  std::array<bool, 256> e{};
  for (auto words : {std::span<const std::string_view>(kPasswordWords), std::span<const std::string_view>(kSecretWords)})
    for (std::string_view w : words) {
      const auto last = static_cast<unsigned char>(w.back());
      e[last] = true;
      if (last >= 'a' && last <= 'z') e[last - 32] = true;
    }
  return e;
}();
bool ends_a_name_word(unsigned char b) { return kEndsNameWord[b]; }

// The longest word the name tests look at is 15 bytes; 16 bytes of a longer name give the same answers.
constexpr std::size_t kNameTail = 16;

// Detector 1: a value given to a name that ends in a password or secret word.
struct Assignments {
  std::string_view t;
  std::size_t n = t.size();
  std::vector<Span> out;
  Judge judge;
  NextByte lf{'\n'};
  NextByte quotes[3] = {NextByte{'"'}, NextByte{'\''}, NextByte{'`'}};
  NextWs word_end;
  std::size_t trimmed_for = npos, trimmed_end = 0;
  // The last name judged: assignments often repeat one name.
  std::array<char, kNameTail> last_name{};
  std::size_t last_name_size = npos;
  NameKind last_kind = NameKind::none;

  NameKind kind_of(std::string_view name) {
    if (name.size() == last_name_size && std::memcmp(name.data(), last_name.data(), name.size()) == 0) return last_kind;
    last_kind = name_kind(name);
    last_name_size = name.size();
    std::copy(name.begin(), name.end(), last_name.begin());
    return last_kind;
  }

  // Most operators follow no name, or one whose last letter ends no password or secret word; those
  // are settled here, before the full reading.
  void hit(std::size_t k) {
    std::size_t j = k;
    while (j > 0 && t[j - 1] == ' ') --j;
    if (j == 0) return;
    unsigned char b = at(t, j - 1);
    if (b == '"' || b == '\'') {
      if (j == 1) return;
      b = at(t, j - 2);
    }
    if (ends_a_name_word(b)) read(k);
  }

  [[gnu::noinline]] void read(std::size_t k) {
      const char op = t[k];
      std::size_t j = k;
      bool spaced = false;
      while (j > 0 && t[j - 1] == ' ') --j, spaced = true;
      if (j == 0) return;
      if (t[j - 1] == '"' || t[j - 1] == '\'') {
        --j;
        if (j == 0) return;
      }
      std::size_t ns = j;
      const std::size_t name_limit = j > kNameTail ? j - kNameTail : 0;
      while (ns > name_limit && name_byte(at(t, ns - 1))) --ns;
      if (ns == j) return;
      const NameKind kind = kind_of(std::string_view(t.data() + ns, j - ns));
      if (kind == NameKind::none) return;
      std::size_t v = k + 1;
      bool arrow = false;
      if (op == '=') {
        if (k + 1 < n && t[k + 1] == '=') return;
        char b = t[k - 1];
        if (b == '!' || b == '<' || b == '=' || b == '>') return;
        if (k + 1 < n && t[k + 1] == '>') arrow = true, v = k + 2;
      }
      while (v < n && t[v] == ' ') ++v;
      int quote = -1;
      if (v < n) {
        if (t[v] == '"') quote = 0;
        else if (t[v] == '\'') quote = 1;
        else if (t[v] == '`') quote = 2;
      }
      if (quote >= 0) ++v;
      if (n - v >= 8 && ci_starts(t, v, "bearer ")) v += 7;
      std::size_t le = lf.find(t, v);
      if (le == npos) le = n;
      std::size_t ve;
      std::size_t ts = v, te;
      if (quote >= 0) {
        std::size_t q = quotes[quote].find(t, v);
        ve = (q != npos && q < le) ? q : le;
        te = ve;
      } else {
        if (trimmed_for != le) trimmed_for = le, trimmed_end = trim_ws_end(t, 0, le);
        ve = std::max(v, trimmed_end);
        ts = skip_ws(t, v, ve);
        te = std::min(word_end.find(t, ts), ve);
        const bool code_test = op == ':' || arrow || spaced;
        if (code_test && ts < te && (is_alpha(at(t, ts)) || t[ts] == '_' || t[ts] == '$')) {
          std::size_t r = ts;
          bool dot = false, digit = false;
          while (r < te && (is_alnum(at(t, r)) || t[r] == '$' || t[r] == '.' || t[r] == '_')) {
            dot = dot || t[r] == '.';
            digit = digit || is_digit(at(t, r));
            ++r;
          }
          if (r < te && t[r] == '(') return;
          if (dot && !digit && (r == te || t[r] == ')' || t[r] == ',' || t[r] == ';' || t[r] == '[')) return;
        }
      }
      const bool lenient = quote >= 0 || (op == '=' && !arrow && !spaced);
      if (judge(t, ts, te, kind, true, lenient)) add_span(out, Span{v, ve}, k, n);
    }
};

// Detector 2: define('NAME', 'value') in any case.
struct Defines {
  std::string_view t;
  std::vector<Span> out;
  Judge judge;
  void hit(std::size_t p) {
    const std::size_t n = t.size();
    auto skip_spaces = [&](std::size_t i) {
      while (i < n && t[i] == ' ') ++i;
      return i;
    };
    std::size_t i = skip_spaces(p + 7);
    if (i >= n || (t[i] != '"' && t[i] != '\'')) return;
    const std::size_t ns = i + 1, ne = t.find(t[i], ns);
    if (ne == npos) return;
    i = skip_spaces(ne + 1);
    if (i >= n || t[i] != ',') return;
    i = skip_spaces(i + 1);
    if (i >= n || (t[i] != '"' && t[i] != '\'')) return;
    const std::size_t vs = i + 1, ve = t.find(t[i], vs);
    if (ve == npos) return;
    if (judge(t, vs, ve, t.substr(ns, ne - ns), false, true)) out.push_back(Span{vs, ve});
  }
};

// Detector 3: "bearer " and a token.
struct Bearers {
  std::string_view t;
  std::vector<Span> out;
  StandInCtx ctx;
  void hit(std::size_t p) {
    if (p > 0 && is_alnum(at_byte(p - 1))) return;
    const std::size_t s = p + 7;
    std::size_t e = s;
    bool letter = false, digit = false;
    while (e < t.size()) {
      unsigned char b = at_byte(e);
      if (!(is_alnum(b) || b == '-' || b == '_' || b == '.' || b == '~' || b == '+' || b == '/' || b == '=')) break;
      letter = letter || is_alpha(b), digit = digit || is_digit(b);
      ++e;
    }
    if (e - s >= 20 && letter && digit && !stand_in_at(t, s, e, ctx)) out.push_back(Span{s, e});
  }
  unsigned char at_byte(std::size_t i) const { return static_cast<unsigned char>(t[i]); }
};

// Detector 5: "basic " credentials after an authorization header name.
struct Basics {
  std::string_view t;
  std::vector<Span> out;
  StandInCtx ctx;
  LastText last_lf{"\n"};
  // Occurrences of the header name are sought forward once; `header_at` is the last one found
  // that ends at or before the cursor.
  std::size_t header_cursor = 0, header_at = npos;
  static constexpr std::string_view header = "authorization";

  void hit(std::size_t p) {
    std::size_t j = p;
    while (j > 0) {
      char b = t[j - 1];
      if (b == ' ' || b == '"' || b == '\'' || b == '`' || b == ':' || b == '=' || b == '[' || b == ']') --j;
      else break;
    }
    std::size_t w = j;
    while (w > 0 && j - w <= header.size() && is_alnum(static_cast<unsigned char>(t[w - 1]))) --w;
    if (w > 0 && is_alnum(static_cast<unsigned char>(t[w - 1]))) return;
    bool ok = j - w == header.size() && ci_starts(t, w, header);
    if (!ok && j - w == 5 && ci_starts(t, w, "value") && w >= header.size()) {
      std::size_t nl = last_lf.find(t, w - 1);
      std::size_t line_start = nl == npos ? 0 : nl + 1;
      for (; header_cursor + header.size() <= w; ++header_cursor)
        if (ci_starts(t, header_cursor, header)) header_at = header_cursor;
      ok = header_at != npos && header_at >= line_start;
    }
    if (!ok) return;
    const std::size_t s = p + 6;
    std::size_t e = s;
    while (e < t.size() && (is_alnum(static_cast<unsigned char>(t[e])) || t[e] == '+' || t[e] == '/' || t[e] == '=')) ++e;
    if (e - s >= 8 && !stand_in_at(t, s, e, ctx)) out.push_back(Span{s, e});
  }
};

// An attribute's quoted value inside the tag content [cs, ce), with remembered searches.
struct AttrFinder {
  NextTextWithin dq_pattern, sq_pattern;
  NextByte dq{'"'}, sq{'\''};
  AttrFinder(std::string_view dq_pat, std::string_view sq_pat) : dq_pattern(dq_pat), sq_pattern(sq_pat), dqp(dq_pat), sqp(sq_pat) {}
  std::string_view dqp, sqp;
  std::optional<Span> find(std::string_view t, std::size_t cs, std::size_t ce) {
    std::size_t o = dq_pattern.find(t, cs, ce);
    if (o != npos) {
      std::size_t vs = o + dqp.size(), q = dq.find(t, vs);
      if (q != npos && q < ce) return Span{vs, q};
      return std::nullopt;
    }
    o = sq_pattern.find(t, cs, ce);
    if (o != npos) {
      std::size_t vs = o + sqp.size(), q = sq.find(t, vs);
      if (q != npos && q < ce) return Span{vs, q};
    }
    return std::nullopt;
  }
};

// The first '=' at or after a rising position that ends " key", " name" or " value" and opens a
// quoted value: a tag without one holds none of the attributes detector 4 reads.
class NextAttributeSign {
 public:
  std::size_t find(std::string_view t, std::size_t x) {
    if (from_ != npos && x >= from_ && (at_ == npos || x <= at_)) return at_;
    from_ = x;
    for (std::size_t q = eq_.find(t, x); q != npos; q = eq_.find(t, q + 1))
      if (reads(t, q)) return at_ = q;
    return at_ = npos;
  }

 private:
  static bool reads(std::string_view t, std::size_t q) {
    if (q + 1 >= t.size() || (t[q + 1] != '"' && t[q + 1] != '\'')) return false;
    for (std::string_view w : {std::string_view(" key"), std::string_view(" name"), std::string_view(" value")})
      if (q >= w.size() && t.compare(q - w.size(), w.size(), w) == 0) return true;
    return false;
  }
  NextByte eq_{'='};
  std::size_t from_ = npos, at_ = npos;
};

// Detector 4: XML element text and key/value attributes.
struct XmlValues {
  std::string_view t;
  std::size_t n = t.size();
  std::vector<Span> out;
  NextByte close_f{'>'}, after_open{'<'}, after_close{'>'}, slash{'/'}, lf{'\n'};
  NextWs ws;
  AttrFinder key_attr{" key=\"", " key='"}, name_attr{" name=\"", " name='"}, value_attr{" value=\"", " value='"};
  NextAttributeSign attr_sign;
  Judge element_judge, attr_judge;
  std::size_t judged_close = npos;
  std::optional<Span> judged_element;
  Span judged_name{npos, npos}, judged_value{npos, npos};
  bool judged_attr = false;

  void hit(std::size_t lt) {

      const std::size_t gt = close_f.find(t, lt + 1);
      if (gt == npos) return;
      const std::size_t cs = lt + 1, ce = gt;
      if (cs < ce && (t[cs] == '!' || t[cs] == '/' || t[cs] == '?')) return;
      const bool spaceless = ws.find(t, cs) >= ce;
      if (spaceless && !(ce > cs && t[ce - 1] == '/')) {
        std::size_t sl = slash.find(t, cs);
        const std::size_t name_end = (sl != npos && sl < ce) ? sl : ce;
        const std::size_t c = after_open.find(t, gt + 1);
        if (name_end > cs && c != npos && c + 1 < n && t[c + 1] == '/') {
          std::size_t l = lf.find(t, gt + 1);
          const std::size_t len = name_end - cs;
          std::size_t g2 = after_close.find(t, c + 2);
          if ((l == npos || l > c) && g2 != npos && g2 - (c + 2) == len && t.compare(c + 2, len, t.substr(cs, len)) == 0) {
            if (judged_close != c) {
              judged_close = c;
              std::size_t a = skip_ws(t, gt + 1, c), b = trim_ws_end(t, a, c);
              judged_element.reset();
              if (element_judge(t, a, b, t.substr(cs, len), false, true)) judged_element = Span{a, b};
            }
            if (judged_element) out.push_back(*judged_element);
          }
        }
      }
      // Every attribute pattern begins with a space.
      if (spaceless) return;
      if (const std::size_t sign = attr_sign.find(t, cs); sign == npos || sign >= ce) return;
      auto name = key_attr.find(t, cs, ce);
      if (!name) name = name_attr.find(t, cs, ce);
      auto value = value_attr.find(t, cs, ce);
      if (name && value) {
        if (!(judged_name == *name && judged_value == *value)) {
          judged_name = *name, judged_value = *value;
          judged_attr = attr_judge(t, value->start, value->end, t.substr(name->start, name->end - name->start), false, true);
        }
        if (judged_attr) out.push_back(*value);
      }
    }
};
}  // namespace

bool ends_with_word(std::string_view name) { return ends_with_any(name, kPasswordWords); }
bool ends_with_secret_word(std::string_view name) { return ends_with_any(name, kSecretWords); }

std::optional<std::pair<std::size_t, std::string_view>> xml_attribute(std::string_view tag_content,
                                                                      std::string_view name) {
  for (char q : {'"', '\''}) {
    std::string pattern = " " + std::string(name) + "=" + q;
    std::size_t o = tag_content.find(pattern);
    if (o == npos) continue;
    std::size_t vs = o + pattern.size(), ve = tag_content.find(q, vs);
    if (ve == npos) return std::nullopt;
    return std::make_pair(vs, tag_content.substr(vs, ve - vs));
  }
  return std::nullopt;
}

namespace {

constexpr std::size_t kBlock = 16;

// Bit j set when p[j] may open a detector's match: "=", ":", "<", or the pairs "de", "be" and
// "ba" in any case. Reads p[0] to p[kBlock]. Most blocks of text hold none, and the rest only a few.
unsigned probable_openers(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i la = _mm_or_si128(a, case_bit), lb = _mm_or_si128(b, case_bit);
  auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  __m128i m = _mm_or_si128(_mm_or_si128(eq(a, '='), eq(a, ':')), eq(a, '<'));
  m = _mm_or_si128(m, _mm_and_si128(eq(la, 'd'), eq(lb, 'e')));
  m = _mm_or_si128(m, _mm_and_si128(eq(la, 'b'), _mm_or_si128(eq(lb, 'e'), eq(lb, 'a'))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
#else
  unsigned m = 0;
  for (std::size_t j = 0; j < kBlock; ++j) {
    const unsigned char c = p[j], l = c | 0x20, next = p[j + 1] | 0x20;
    if (c == '=' || c == ':' || c == '<' || (l == 'd' && next == 'e') || (l == 'b' && (next == 'e' || next == 'a')))
      m |= 1u << j;
  }
  return m;
#endif
}

}  // namespace

std::vector<Span> probable_secret_spans(std::string_view text) {
  // One pass hands every position that can open a detector's match to that detector; each
  // detector sees its positions in text order.
  enum : unsigned char { kNone, kOperator, kTag, kD, kB };
  static const std::array<unsigned char, 256> kinds = [] {
    std::array<unsigned char, 256> k{};
    k['='] = k[':'] = kOperator;
    k['<'] = kTag;
    k['d'] = k['D'] = kD;
    k['b'] = k['B'] = kB;
    return k;
  }();
  Assignments assignments{text};
  Defines defines{text};
  Bearers bearers{text};
  XmlValues xml{text};
  Basics basics{text};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto visit = [&](std::size_t i) {
    switch (kinds[p[i]]) {
      case kNone: break;
      case kOperator:
        if (i > 0) assignments.hit(i);
        break;
      case kTag: xml.hit(i); break;
      case kD:
        if (ci_starts(text, i, "define(")) defines.hit(i);
        break;
      case kB:
        if (ci_starts(text, i, "bearer ")) bearers.hit(i);
        else if (ci_starts(text, i, "basic ")) basics.hit(i);
        break;
    }
  };
  const std::size_t n = text.size();
  if (n == 0) return {};
  // An operator after a byte that can end no name, a space or a quote opens nothing (see
  // Assignments::hit); most of them are passed over here.
  static const std::bitset<256> may_precede_operator = [] {
    std::bitset<256> b;
    for (unsigned c = 0; c < 256; ++c) b[c] = c == ' ' || c == '"' || c == '\'' || ends_a_name_word(static_cast<unsigned char>(c));
    return b;
  }();
  visit(0);
  std::size_t i = 1;
  for (; i + kBlock + 1 <= n; i += kBlock)
    for (unsigned m = probable_openers(p + i); m; m &= m - 1) {
      const std::size_t k = i + static_cast<std::size_t>(__builtin_ctz(m));
      if (kinds[p[k]] == kOperator && !may_precede_operator[p[k - 1]]) continue;
      visit(k);
    }
  for (; i < n; ++i) visit(i);
  std::vector<Span> out = std::move(assignments.out);
  append(out, defines.out);
  append(out, bearers.out);
  append(out, xml.out);
  append(out, basics.out);
  return out;
}

std::vector<Span> config_file_spans(std::string_view t) {
  std::vector<Span> out;
  StandInCtx ctx;
  std::size_t ls = 0;
  while (ls < t.size()) {
    std::size_t nl = t.find('\n', ls);
    std::size_t le = nl == npos ? t.size() : nl;
    const std::size_t next = nl == npos ? t.size() : nl + 1;
    while (le > ls && (t[le - 1] == '\r' || t[le - 1] == '\n')) --le;
    const std::size_t s = skip_ws(t, ls, le);
    ls = next;
    std::size_t o = s;
    while (o < le && t[o] != ':' && t[o] != '=') ++o;
    if (o >= le) continue;
    std::size_t ks = skip_ws(t, s, o), ke = trim_ws_end(t, ks, o);
    while (ke - ks >= 2 && t[ks] == '-' && t[ks + 1] == ' ') ks += 2;
    while (ks < ke && (t[ks] == '"' || t[ks] == '\'')) ++ks;
    while (ke > ks && (t[ke - 1] == '"' || t[ke - 1] == '\'')) --ke;
    std::size_t vs = skip_ws(t, o + 1, le), ve = trim_ws_end(t, vs, le);
    if (ke == ks || (vs < ve && (t[vs] == '"' || t[vs] == '\''))) continue;
    std::size_t value_end = ve;
    for (std::size_t i = vs; i + 1 < ve; ++i)
      if (t[i] == ' ' && t[i + 1] == '#') {
        value_end = trim_ws_end(t, vs, i);
        break;
      }
    if (value_end - vs < 8) continue;
    std::string_view key = t.substr(ks, ke - ks);
    if (!ends_with_word(key) && !ends_with_secret_word(key)) continue;
    std::size_t we = vs;
    while (we < value_end && !ws_len_at(t, we)) ++we;
    if (stand_in_at(t, vs, we, ctx)) continue;
    out.push_back(Span{vs, ve});
  }
  return out;
}

}  // namespace murn::velmor
