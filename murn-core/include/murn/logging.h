// The log: standard output and error sent to logs/murn.log in the application-data folder when
// standard error is not a terminal, and the small formatters log lines share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "murn/result.h"

namespace murn {

inline constexpr std::uintmax_t log_rotate_bytes = 5u << 20;  // a larger log moves to murn.log.1
inline constexpr std::size_t ui_note_max_bytes = 4096;

// True exactly when descriptor 2 is a terminal.
bool stderr_is_terminal();

// The log file's path: app_data/logs/murn.log.
std::filesystem::path log_path(const std::filesystem::path& app_data);

// Creates app_data/logs (mode 0700), moves a log over 5 MiB to murn.log.1, opens murn.log for
// appending (created with mode 0600), puts it on descriptors 1 and 2 and writes the launch header.
// Returns the log path, or the system error's text (descriptors 1 and 2 are then unchanged).
Result<std::filesystem::path> redirect_output_to_log(const std::filesystem::path& app_data);

// The launch header "\n=== MURN session started {} ===\n" for the local time now.
std::string launch_header();

// Between double quotes, with '"', '\' and control characters escaped by a backslash.
std::string quoted(std::string_view text);
std::string quoted(const std::filesystem::path& path);
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// Writes "[MURN UI] {}" as one line: line breaks escaped, cut to 4 KiB at a character boundary.
void print_ui_note(std::string_view message);

}  // namespace murn
