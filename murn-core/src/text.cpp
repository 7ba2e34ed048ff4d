/*
 * Works on UTF-8 text through ICU's U8_* macros and u_isUWhiteSpace: validation, trimming Unicode
 * whitespace, ASCII-only lowercasing, counting and cutting by code points, and plain(). plain()
 * collapses whitespace and drops hidden characters using two fixed range tables. Sizes are cast to
 * int32_t because the ICU macros index with it.
 */
#include "murn/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace murn::text {

// U8_NEXT sets c negative on an ill-formed sequence, which fails the whole string; an empty string
// is valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

// Skips leading code points while they are Unicode whitespace, stopping at the first non-space or
// ill-formed byte, then hands the rest to trim_end.
std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  return trim_end(s.substr(static_cast<size_t>(start)));
}

// Steps backwards one code point at a time with U8_PREV, cutting trailing whitespace; an
// ill-formed sequence stops the trim.
std::string_view trim_end(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(0, static_cast<size_t>(end));
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Only A–Z change. Bytes 0x80 and above are untouched, so UTF-8 stays intact and the length never
// changes.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Counts every byte that is not a continuation byte (10xxxxxx): "é" is two bytes but counts once.
// Stray lead bytes in bad input each count.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// U8_FWD_1 advances one whole code point, so the cut never splits a sequence. An n beyond the text
// returns all of it.
std::string_view first_code_points(std::string_view s, std::size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  for (std::size_t k = 0; k < n && i < len; ++k) U8_FWD_1(p, i, len);
  return s.substr(0, static_cast<size_t>(i));
}

namespace {

struct Range {
  char32_t first, last;
};

// The White_Space property of Unicode 15.0.
constexpr Range white_ranges[] = {{0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},
                                  {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                                  {0x205F, 0x205F}, {0x3000, 0x3000}};

// Controls, format characters, default-ignorable fillers, surrogates, private use and
// non-characters (besides the last two of every plane).
constexpr Range hidden_ranges[] = {
    {0x0, 0x1F},         {0x7F, 0x9F},         {0xAD, 0xAD},         {0x34F, 0x34F},       {0x600, 0x605},
    {0x61C, 0x61C},      {0x6DD, 0x6DD},       {0x70F, 0x70F},       {0x890, 0x891},       {0x8E2, 0x8E2},
    {0x115F, 0x1160},    {0x17B4, 0x17B5},     {0x180B, 0x180F},     {0x200B, 0x200F},     {0x2028, 0x202E},
    {0x2060, 0x206F},    {0x3164, 0x3164},     {0xD800, 0xDFFF},     {0xE000, 0xF8FF},     {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},    {0xFFA0, 0xFFA0},     {0xFFF0, 0xFFFB},     {0x110BD, 0x110BD},   {0x110CD, 0x110CD},
    {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A},   {0xE0000, 0xE0FFF},   {0xF0000, 0x10FFFF},
};

template <std::size_t N>
bool in(const Range (&ranges)[N], char32_t c) {
  for (const auto& r : ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

}  // namespace

bool plain_white(char32_t c) { return in(white_ranges, c); }

// White is excluded first because the hidden table overlaps it, for example tab inside 0x0–0x1F
// and U+2028–2029. The mask catches the last two code points of every plane: 0x1FFFF & 0xFFFE
// equals 0xFFFE.
bool plain_hidden(char32_t c) {
  if (plain_white(c)) return false;
  if ((c & 0xFFFE) == 0xFFFE) return true;
  return in(hidden_ranges, c);
}

// Ill-formed sequences and hidden characters are dropped. A whitespace run turns into one space
// only when kept text lies on both sides, so "  a \t b " gives "a b". A hidden character inside a
// run does not split it. Kept characters are copied as their original bytes.
std::string plain(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) continue;
    auto u = static_cast<char32_t>(c);
    if (plain_white(u)) {
      gap = true;
    } else if (!plain_hidden(u)) {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace murn::text
