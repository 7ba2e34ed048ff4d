// The AI-watch engine: finds placeholder notes an AI left in place of code ("// ... existing code
// ...") in a returned file, and tells new notes from ones the file already held. Pure; no state.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murn::zub {

// Why one file stops the build; `path` as the AI returned it.
struct Stop {
  enum class Kind { new_note, cannot_tell };
  Kind kind;
  std::string path;
  friend bool operator==(const Stop&, const Stop&) = default;
};

// What the file held before the build.
struct Previous {
  enum class Kind { no_file, unavailable, text };
  Kind kind = Kind::no_file;
  std::string_view text;  // Kind::text only

  static Previous none() { return {Kind::no_file, {}}; }
  static Previous unreadable() { return {Kind::unavailable, {}}; }
  static Previous of(std::string_view t) { return {Kind::text, t}; }
};

// The note lines of `text` (number from 1, trimmed line), in text order; weak notes ("// existing
// code") only when `weak_count`.
std::vector<std::pair<std::size_t, std::string>> lines_of(std::string_view path, std::string_view text,
                                                          bool weak_count);
// Note lines counted by their trimmed text.
std::map<std::string, std::size_t> counts(std::string_view path, std::string_view text, bool weak_count);

std::optional<Stop> check(std::string_view path, std::string_view text, Previous previous);

// The sentence that stops the build, or nullopt when there are no stops.
std::optional<std::string> refusal(std::span<const Stop> stops);

// The files named for a sentence (shown names, the rest counted).
std::string named(std::span<const std::string> paths);

}  // namespace murn::zub
