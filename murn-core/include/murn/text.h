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

}  // namespace murn::text
