/*
 * Decides whether a message contains an API key by combining spans from velmor's shape finders
 * with exact matches of keys stored in the keyring. The verdict is reported as JSON, with places
 * given as UTF-16 offsets. HeldKeys caches the trimmed keys, read once from the store under its
 * mutex. On first use, check searches for those keys while a second thread looks for key shapes,
 * then sorts the spans into certain or probable places. places merges byte spans and converts them
 * to UTF-16 offsets, using SIMD helpers to skip ASCII and count units, and check_message_for_key
 * turns any exception into a could_not_check answer.
 */
#include "murn/text.h"
#include "murn/message_check.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "murn/diag.h"
#include "murn/keychain.h"
#include "murn/state.h"

namespace murn {
namespace message_check {
namespace {

// UTF-16 length of the UTF-8 bytes [from, to); a byte that starts no valid character counts one.
std::uint64_t utf16_units(std::string_view t, std::size_t from, std::size_t to) {
  std::uint64_t units = 0;
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time: each byte counts 1, less 1 for a continuation byte (10xxxxxx: below
  // -64 as a signed byte), plus 1 for a four-byte lead (11110xxx and above: -16 to -1).
  const __m128i one = _mm_set1_epi8(1);
  for (; i + 16 <= to; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    const __m128i continuation = _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(-64)), one);
    // A signed compare above -17 together with below zero selects the bytes 0xF0 through 0xFF.
    const __m128i lead4 = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-17)), _mm_cmplt_epi8(v, _mm_setzero_si128()));
    const __m128i four = _mm_and_si128(lead4, one);
    const __m128i per_byte = _mm_add_epi8(_mm_sub_epi8(one, continuation), four);
    // _mm_sad_epu8 against zero sums each eight-byte half into the low 16 bits of its 64-bit lane;
    // both lanes are read and added.
    const __m128i sums = _mm_sad_epu8(per_byte, _mm_setzero_si128());
    units += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  // For "é" (C3 A9) the count is 1. For a four-byte emoji (F0 9F 98 80) it is 2, a surrogate pair.
  for (; i < to; ++i) {
    const unsigned char b = static_cast<unsigned char>(t[i]);
    // Continuation bytes count nothing, a four-byte lead two.
    units += static_cast<unsigned>((b & 0xC0) != 0x80) + static_cast<unsigned>(b >= 0xF0);
  }
  return units;
}

// The first byte at or after `from` and before `to` that is not ASCII, or `to`.
std::size_t ascii_end(std::string_view t, std::size_t from, std::size_t to) {
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= to; i += 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i)));
    // movemask gathers each byte's high bit, so the lowest set bit marks the first non-ASCII byte
    // of the block.
    if (high) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
#endif
  for (; i < to; ++i)
    if (static_cast<unsigned char>(t[i]) >= 0x80) return i;
  return to;
}

}  // namespace

ordered_json to_json(const Verdict& verdict) {
  ordered_json j;
  switch (verdict.kind) {
    case Verdict::Kind::clear:
      j["verdict"] = "clear";
      break;
    case Verdict::Kind::could_not_check:
      j["verdict"] = "could_not_check";
      break;
    case Verdict::Kind::key_found: {
      j["verdict"] = "key_found";
      j["level"] = verdict.level == Level::certain ? "certain" : "probable";
      ordered_json at = ordered_json::array();
      for (const auto& p : verdict.at) {
        ordered_json place;
        place["start"] = p.start;
        place["end"] = p.end;
        at.push_back(std::move(place));
      }
      j["at"] = std::move(at);
      break;
    }
  }
  return j;
}

namespace {

// Writes the answer's text to `out`, a std::string or a byte vector.
template <class Out>
void write_json_text(const Verdict& verdict, Out& out) {
  auto put = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  switch (verdict.kind) {
    case Verdict::Kind::clear: return put(R"({"verdict":"clear"})");
    case Verdict::Kind::could_not_check: return put(R"({"verdict":"could_not_check"})");
    case Verdict::Kind::key_found: break;
  }
  put(verdict.level == Level::certain ? R"({"verdict":"key_found","level":"certain","at":[)"
                                      : R"({"verdict":"key_found","level":"probable","at":[)");
  out.reserve(out.size() + verdict.at.size() * 32 + 2);
  // Each place is written whole into a buffer and appended once.
  constexpr std::string_view open = R"(,{"start":)", middle = R"(,"end":)";
  // 64 bytes holds the longest place: 10 for the opener, up to 20 digits each for start and end, 7
  // for the middle, and the closing brace.
  char place[64];
  for (std::size_t i = 0; i < verdict.at.size(); ++i) {
    // The first place skips the leading comma, so places {3,7} and {10,12} give
    // [{"start":3,"end":7},{"start":10,"end":12}].
    const std::size_t comma = i ? 0 : 1;
    char* w = std::copy(open.begin() + comma, open.end(), place);
    w = std::to_chars(w, w + 20, static_cast<std::uint64_t>(verdict.at[i].start)).ptr;
    w = std::copy(middle.begin(), middle.end(), w);
    w = std::to_chars(w, w + 20, static_cast<std::uint64_t>(verdict.at[i].end)).ptr;
    *w++ = '}';
    out.insert(out.end(), place, w);
  }
  put("]}");
}

}  // namespace

std::string to_json_text(const Verdict& verdict) {
  std::string out;
  write_json_text(verdict, out);
  return out;
}

std::vector<std::uint8_t> to_json_bytes(const Verdict& verdict) {
  std::vector<std::uint8_t> out;
  write_json_text(verdict, out);
  return out;
}

// The level is only written for key_found, so the certain level given here never reaches the JSON.
ordered_json could_not_check_json() { return to_json(Verdict{Verdict::Kind::could_not_check, Level::certain, {}}); }

std::vector<Place> places(std::string_view text, std::vector<velmor::Span> spans) {
  auto before = [](const velmor::Span& a, const velmor::Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  };
  // Each finder reports in text order, so the list is often sorted already. Empty spans are
  // passed over while merging.
  if (!std::is_sorted(spans.begin(), spans.end(), before)) std::sort(spans.begin(), spans.end(), before);
  // Spans that overlap or touch are joined in place: [0,5), [3,8) and [8,10) become [0,10).
  std::size_t merged = 0;
  for (const auto& s : spans) {
    if (s.start >= s.end) continue;
    if (merged > 0 && s.start <= spans[merged - 1].end) spans[merged - 1].end = std::max(spans[merged - 1].end, s.end);
    else spans[merged++] = s;
  }
  spans.resize(merged);
  std::vector<Place> out;
  out.reserve(merged);
  // Below the first byte outside ASCII a byte offset is its UTF-16 offset.
  const std::size_t ascii = merged ? ascii_end(text, 0, std::min(spans.back().end, text.size())) : 0;
  std::size_t byte = 0;
  std::uint64_t units = 0;
  for (const auto& m : spans) {
    // Offsets past the end of the text are clamped to its size.
    const std::size_t start = std::min(m.start, text.size()), end = std::min(m.end, text.size());
    if (end <= ascii) {
      out.push_back(Place{start, end});
      // Inside the ASCII prefix bytes and units agree, so both running counters can jump straight
      // to end.
      byte = units = end;
      continue;
    }
    // Units are counted on from the previous span's end, so the text is walked once overall rather
    // than once per span.
    units += utf16_units(text, byte, start);
    Place p;
    p.start = units;
    units += utf16_units(text, start, end);
    p.end = units;
    byte = end;
    out.push_back(p);
  }
  return out;
}

std::string holding_line(std::size_t count) {
  return "Holding " + std::to_string(count) + " stored key(s) for comparison";
}

std::string read_failed_line(std::string_view provider) {
  return "Could not read the stored key for " + std::string(provider) +
         "; messages will not be sent until it can be read";
}

const std::vector<std::string>& provider_order() {
  static const std::vector<std::string> order = {"anthropic", "openai", "google", "deepseek", "openrouter", "groq"};
  return order;
}

KeyRead read_from_keychain(SecretStore& store, const std::string& provider) {
  auto key = keychain::get(store, provider);
  if (key) return KeyRead{KeyRead::Kind::key, std::move(*key)};
  // Only the store's exact "no key found" message counts as absence; any other error counts as a
  // failed read.
  if (key.error() == "no key found for provider '" + provider + "'") return KeyRead{KeyRead::Kind::none, {}};
  return KeyRead{KeyRead::Kind::failed, {}};
}

KeyChecker key_checker(std::shared_ptr<HeldKeys> held) {
  return [held = std::move(held)](std::string_view text) {
    // Without held keys, a HeldKeys with no store is used. Its ensure_loaded returns false, so
    // only certain shapes can give key_found, and anything else gives could_not_check.
    if (held) return held->check(text);
    HeldKeys none(nullptr);
    return none.check(text);
  };
}

}  // namespace message_check

using message_check::Level;
using message_check::Verdict;

HeldKeys::HeldKeys(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

// Must be called with mu_ held. keys_ is set only on success, so a failed read is retried on the
// next call; an empty list still counts as success.
bool HeldKeys::ensure_loaded() {
  if (keys_) return true;
  if (!store_) return false;
  // Listing first spares a keyring read for every provider without an item; when the list cannot
  // be had, every provider is read and the first failure names its provider.
  std::optional<std::vector<std::string>> listed;
  if (auto accounts = store_->accounts(std::string(keychain::service))) listed = std::move(*accounts);
  std::vector<std::string> kept;
  for (const auto& provider : message_check::provider_order()) {
    if (listed && std::find(listed->begin(), listed->end(), provider) == listed->end()) continue;
    auto read = message_check::read_from_keychain(*store_, provider);
    if (read.kind == message_check::KeyRead::Kind::failed) {
      diag(tag::key_check, message_check::read_failed_line(provider));
      return false;
    }
    if (read.kind == message_check::KeyRead::Kind::key) {
      std::string_view trimmed = text::trim(read.key);
      // Keys of seven bytes or fewer after trimming are not kept for matching.
      if (trimmed.size() > 7) kept.emplace_back(trimmed);
    }
  }
  diag(tag::key_check, message_check::holding_line(kept.size()));
  keys_ = std::move(kept);
  return true;
}

bool HeldKeys::preload() {
  std::lock_guard lock(mu_);
  return ensure_loaded();
}

// Dropping the cache makes the next check or preload read the keyring again.
void HeldKeys::invalidate() {
  std::lock_guard lock(mu_);
  keys_.reset();
}

Verdict HeldKeys::check(std::string_view text) {
  std::vector<velmor::Span> certain, probable, held;
  auto find_shapes = [&] {
    certain = velmor::certain_secret_spans(text);
    probable = velmor::probable_secret_spans(text);
  };
  // While the keyring is read, the shapes are sought on a second thread; its failure is this one's.
  std::exception_ptr finder_failed;
  // The finder thread starts only while the keys still need loading, so the shape search overlaps
  // the keyring read. Once the keys are loaded, shapes are found on this thread after the lock is
  // released.
  std::optional<std::jthread> finder;
  bool available = false;
  {
    std::lock_guard lock(mu_);
    // The lambda writes certain and probable by reference; this thread reads them only after join.
    if (!keys_ && store_) finder.emplace([&] {
      try {
        find_shapes();
      } catch (...) {
        finder_failed = std::current_exception();
      }
    });
    available = ensure_loaded();
    if (available) {
      for (const auto& key : *keys_) {
        std::size_t from = 0;
        // Matches of one key are found left to right without overlap. Spans from different keys
        // may overlap and are merged later by places.
        while (from + key.size() <= text.size()) {
          const void* hit = ::memmem(text.data() + from, text.size() - from, key.data(), key.size());
          if (!hit) break;
          std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
          held.push_back(velmor::Span{at, at + key.size()});
          from = at + key.size();
        }
      }
    }
  }
  // A jthread also joins when destroyed, so an exception thrown before this point still waits for
  // the finder.
  if (finder) {
    finder->join();
    if (finder_failed) std::rethrow_exception(finder_failed);
  } else {
    find_shapes();
  }
  // Held-key places are computed before the held spans join certain, and are passed separately as
  // the verdict's fourth field.
  auto held_places = message_check::places(text, held);
  certain.insert(certain.end(), held.begin(), held.end());
  if (!certain.empty()) {
    certain.insert(certain.end(), probable.begin(), probable.end());
    return Verdict{Verdict::Kind::key_found, Level::certain, message_check::places(text, std::move(certain)),
                   std::move(held_places)};
  }
  // When the keys could not be loaded and no certain span was found, even probable shapes give
  // could_not_check.
  if (available) {
    if (probable.empty()) return Verdict{};
    return Verdict{Verdict::Kind::key_found, Level::probable, message_check::places(text, std::move(probable))};
  }
  return Verdict{Verdict::Kind::could_not_check, Level::certain, {}};
}

Reply check_message_for_key(const DaemonState& state, std::string_view message) {
  try {
    auto checker = message_check::key_checker(state.held_keys);
    // Any exception from loading, searching or encoding becomes a could_not_check answer.
    return raw_json_answer(message_check::to_json_bytes(checker(message)));
  } catch (...) {
    return message_check::could_not_check_json();
  }
}

}  // namespace murn
