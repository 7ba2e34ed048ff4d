// Diagnostics: one line on standard error, beginning with an area tag such as "[MURN Keychain] ".
// Never pass a secret. Line breaks inside the text are escaped so one call is one line.
#pragma once

#include <string_view>

namespace murn {

namespace tag {
inline constexpr std::string_view shell = "[MURN Shell] ";
inline constexpr std::string_view executor = "[MURN Executor] ";
inline constexpr std::string_view page_check = "[MURN Page check] ";
inline constexpr std::string_view key_check = "[MURN Key check] ";
inline constexpr std::string_view keychain = "[MURN Keychain] ";
inline constexpr std::string_view history = "[MURN History] ";
inline constexpr std::string_view receipts = "[MURN Receipts] ";
inline constexpr std::string_view provisioning = "[MURN Provisioning] ";
inline constexpr std::string_view founder = "[MURN Founder] ";
inline constexpr std::string_view velmor = "[MURN VELMOR] ";
inline constexpr std::string_view doln = "[MURN DOLN] ";
inline constexpr std::string_view ui = "[MURN UI] ";
inline constexpr std::string_view general = "[MURN] ";
}  // namespace tag

void diag(std::string_view tag, std::string_view line);

}  // namespace murn
