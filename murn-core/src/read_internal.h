// Helpers shared by the project-reading sources.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/project_read.h"

namespace murn::project_read::detail {

// `denied` of a path whose folders already passed it, judged by its last part alone.
bool denied_leaf(std::string_view name);
// Invalid UTF-8 bytes become U+FFFD.
std::string lenient(std::string_view bytes);
// The part of `inner` below `folder` (both canonical), or nullopt when it is not strictly inside.
std::optional<std::string> below(const fs::path& folder, const fs::path& inner);
bool inside(const fs::path& folder, const fs::path& inner);
std::optional<fs::path> canonical_or_none(const fs::path& path);

// A relative path's normal parts; `leaves` when it has a root or a ".." part.
struct Components {
  bool leaves = false;
  std::vector<std::string> parts;
};
Components components(std::string_view text);
std::string join(const std::vector<std::string>& parts);

// Byte offsets of UTF-16 places in a valid UTF-8 text; nullopt when one falls inside a character
// or past the end, or an end comes before its start.
std::optional<std::vector<ByteRange>> byte_ranges(std::string_view text, const std::vector<Place>& places);
// Sorted by start then end, overlapping or touching ranges merged.
std::vector<ByteRange> merged(std::vector<ByteRange> ranges);
std::string replaced(std::string_view text, const std::vector<ByteRange>& ranges, std::string_view with);

// The file list before its key checks, for the planner as well: sorted listed paths and how many
// were cut after the first 300.
struct Listing {
  std::vector<std::string> paths;
  std::size_t cut = 0;
};
Listing walk_project(const fs::path& project);
std::optional<Listing> checked_listing(const fs::path& project, const KeyChecker& check);

}  // namespace murn::project_read::detail
