// A project folder's files as tests compare them: whole files, and every entry outside .murn and .git.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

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

}  // namespace murn::testing
