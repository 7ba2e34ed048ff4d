// Files and folders: the application-data folder, whole-file reads and atomic writes.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/result.h"

namespace murn {

namespace fs = std::filesystem;

inline constexpr std::string_view bundle_id = "com.quorvane.murn";

// $XDG_DATA_HOME when set and absolute, else $HOME/.local/share, joined with the bundle id.
// Only computes the path; fails when neither variable gives an absolute folder.
Result<fs::path> app_data_path();

// Creates `dir` and any missing parents with mode 0700 (existing folders keep their mode).
Status ensure_private_dir(const fs::path& dir);

// Takes the group and other permissions off `root` and everything under it, links left alone. Best
// effort: what cannot be changed is passed over.
void narrow_to_owner(const fs::path& root);

// app_data_path(), created with mode 0700.
Result<fs::path> app_data_dir();

// Reads a whole regular file; fails when it is larger than `max_bytes`.
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes = 64u << 20);

// Writes `bytes` to a temporary name beside `target` (created with `mode`), syncs it and renames
// it over `target`. On failure the temporary file is removed and `target` is untouched.
Status write_atomic(const fs::path& target, std::string_view bytes, mode_t mode = 0600);

// One read of a folder listing: an entry's name, an entry that could not be read, or the end.
struct FolderEntry {
  enum class Kind { name, unreadable, end };
  Kind kind = Kind::end;
  std::string name;
};

// The next entry of `dir` by readdir, "." and ".." passed over.
FolderEntry read_folder_entry(DIR* dir);

// The names of the entries of `folder`, in the order the system lists them. An entry that cannot
// be read is skipped and the listing goes on (up to a few in a row, so a broken listing still
// ends); a folder that cannot be opened gives none. `next` reads one entry (tests give one that
// fails).
std::vector<std::string> folder_names(const fs::path& folder,
                                      const std::function<FolderEntry(DIR*)>& next = read_folder_entry);

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The error kind of a failure text that ends with os_error_text (as those of ensure_private_dir and
// write_atomic do); "Other" when it does not.
std::string_view error_kind_of(std::string_view failure);

// The error kind of an errno value: "NotFound", "PermissionDenied", "AlreadyExists", "IsADirectory",
// "NotADirectory", "StorageFull", "ReadOnlyFilesystem", else "Other".
std::string_view error_kind(int err);

}  // namespace murn
