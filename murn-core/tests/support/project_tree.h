// A project folder's files as tests compare them: whole files, and every entry outside .murn and .git.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace murn::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under `root` outside .murn and .git, with its bytes ("<link>" and "<dir>" for those).
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    auto rel = it->path().lexically_relative(root).string();
    if (rel.starts_with(".murn") || rel.starts_with(".git")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_symlink() ? "<link>" : it->is_regular_file() ? slurp(it->path()) : "<dir>";
  }
  return out;
}

// Entries that stand where a plain file is expected, as a clone, an archive or a project's test can
// leave them: a folder, a named pipe, a link to /dev/null and a link to nothing.
struct OddEntry {
  const char* name;
  std::function<bool(const std::filesystem::path&)> plant;
};
inline std::vector<OddEntry> odd_entries() {
  namespace fs = std::filesystem;
  return {
      {"a folder", [](const fs::path& p) { return fs::create_directories(p / "inside"); }},
      {"a named pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"a link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); return true; }},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink("/nowhere/at/all", p); return true; }},
  };
}

}  // namespace murn::testing
