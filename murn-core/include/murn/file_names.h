// Judging file names: hidden or faked text, key-shaped names, protected folders, paths that leave
// the project, the safe display form of a name, and the English helpers for sentences about files.
// Every function is pure and safe to call from any thread. Names are UTF-8; a name that is not
// valid UTF-8 is never free of hidden text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murn::file_names {

namespace name_chars {

// One row of the name-character table: an inclusive code-point range and its class letter,
// 'L' letter, 'N' number, 'P' punctuation, 'S' symbol or 'M' mark.
struct Row {
  std::uint32_t first;
  std::uint32_t last;
  char cls;
};

// The table's source text, as compiled into the program.
std::string_view source_text();
// The parsed table: sorted, no overlaps, no two adjacent rows of one class. Built once.
std::span<const Row> table();
// The class of `c`, or nullopt when `c` is not in the table.
std::optional<char> class_of(std::uint32_t c);

}  // namespace name_chars

bool hidden_text_free(std::string_view name);
bool key_shaped(std::string_view name);
// hidden_text_free false, or key_shaped true.
bool unsafe_to_store(std::string_view name);
// ".git", ".murn" or "node_modules" as a file system that ignores case and trailing dots and spaces sees it.
bool protected_folder_name(std::string_view part);
// Absolute (after leading white space), or holding a ".." part.
bool escapes_project(std::string_view path);
// The name unchanged when it may be shown to the founder, else nullopt.
std::optional<std::string> shown_name(std::string_view name);
// "index.html, style.css and two other files"; "Three files" with `capitalise` when none can be shown.
std::string name_phrase(std::span<const std::string> names, bool capitalise);
// "no", "one" ... "twelve", then digits.
std::string count_word(std::size_t n);
// "a", "a and b", "a, b and c".
std::string and_list(std::span<const std::string> items);
// The first character in upper case (full mapping: "ß" becomes "SS").
std::string capitalise(std::string_view text);

}  // namespace murn::file_names
