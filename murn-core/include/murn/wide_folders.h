// Folders too wide to be a project (the disk, the home folder and above it, the home's library,
// system folders, other people's homes, secret folders), and the founder's home folder.
// Pure functions of the file system and the environment; nothing fails outward, safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace murn {

enum class WideFolder : std::uint8_t {
  disk = 0,        // the root, or an empty path
  home = 1,        // the home folder itself
  above_home = 2,  // a folder holding the home folder, other than the root
  library = 3,     // ~/Library, ~/.local, ~/.cache or inside them
  system = 4,      // a system folder or inside one
  other_user = 5,  // a folder directly inside /Users or /home that is not the home folder
  secret = 6,      // a path through a folder that holds secrets or tool data (.ssh, .git, ...)
  none = 7,        // not too wide
};

// "folder_disk" ... "folder_secret"; empty for WideFolder::none.
std::string_view wide_folder_reason(WideFolder code);

// $HOME when set and not empty, else passwd_home().
std::optional<std::filesystem::path> home_folder();

// The home folder the user database records for the current user; nullopt when the lookup fails,
// finds nothing or gives an empty folder.
std::optional<std::filesystem::path> passwd_home();

// Judges `path` as given against `home` (both already in the form the caller wants compared).
// Reads metadata (links followed) for device-and-inode comparisons when it can.
WideFolder wide_folder(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// Judges a project folder: by its canonical form (a folder not yet made by its canonical parent
// plus its name), then, when that passes, by the path exactly as given. `home` is canonicalised.
WideFolder wide_project_folder(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

}  // namespace murn
