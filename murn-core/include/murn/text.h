// Small UTF-8 text helpers shared by the readers of records and feeds.
#pragma once

#include <string>
#include <string_view>

namespace murn::text {

bool valid_utf8(std::string_view s);
// Removes characters with the Unicode White_Space property from both ends (valid UTF-8 input).
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
// Nothing left after trim().
bool blank(std::string_view s);
std::string ascii_lower(std::string_view s);
// Number of Unicode scalar values.
std::size_t code_points(std::string_view s);
// The first `n` scalar values.
std::string_view first_code_points(std::string_view s, std::size_t n);

// A text a person reads back (a decision's title and texts, a thread title) as it is stored,
// committed and shown: runs of white space (line breaks included) become one space, the ends lose
// theirs, and characters that hide or fake text (controls, format and bidi characters, zero-width
// ones, fillers, private use, non-characters, bytes that are no UTF-8) are dropped. The service and
// the interface apply the same rule.
std::string plain(std::string_view s);
// The two sets of that rule: white space, and the characters dropped.
bool plain_white(char32_t c);
bool plain_hidden(char32_t c);

}  // namespace murn::text
