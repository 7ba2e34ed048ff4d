#include "murn/wide_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace murn {
namespace fs = std::filesystem;
namespace {

// A path as its parts: whether it starts at the root, then its normal parts. Repeated and trailing
// slashes and "." parts (other than a leading one) carry no meaning, as in every path comparison here.
struct Parts {
  bool rooted = false;
  std::vector<std::string> names;

  bool operator==(const Parts&) const = default;
  bool has_parent() const { return !names.empty(); }
  Parts parent() const {
    Parts p = *this;
    p.names.pop_back();
    return p;
  }
  bool starts_with(const Parts& prefix) const {
    if (rooted != prefix.rooted || names.size() < prefix.names.size()) return false;
    for (size_t i = 0; i < prefix.names.size(); ++i) {
      if (names[i] != prefix.names[i]) return false;
    }
    return true;
  }
  std::string text() const {
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += '/';
      out += names[i];
    }
    return out;
  }
};

Parts split(const std::string& text) {
  Parts out;
  out.rooted = !text.empty() && text[0] == '/';
  size_t i = 0;
  bool first = true;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string part = text.substr(i, j - i);
    if (!part.empty() && (part != "." || (first && !out.rooted))) out.names.push_back(part);
    if (!part.empty()) first = false;
    i = j + 1;
  }
  return out;
}

std::string folded(const std::string& name) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

constexpr std::array<std::string_view, 10> secret_names = {
    ".git", ".ssh", ".aws", ".kube", ".murn", ".gnupg", ".config", ".docker", ".terraform", "node_modules"};

// Folders that are refused themselves.
constexpr std::array<std::string_view, 25> system_exact = {
    "/etc", "/usr", "/Users", "/System", "/Volumes", "/private", "/Library", "/private/etc",
    "/bin", "/sbin", "/lib", "/lib64", "/boot", "/dev", "/proc", "/sys", "/run", "/var", "/opt",
    "/srv", "/root", "/home", "/media", "/mnt", "/snap"};

// Folders whose whole inside is refused.
constexpr std::array<std::string_view, 16> system_trees = {
    "/System", "/Library", "/etc", "/usr", "/private/etc", "/bin", "/sbin", "/lib",
    "/lib64", "/boot", "/dev", "/proc", "/sys", "/run", "/var/lib", "/snap"};

// The home's folders that count as its library: Library on a Mac layout, ~/.local and ~/.cache here.
constexpr std::array<std::string_view, 3> library_names = {"Library", ".local", ".cache"};

// Folders whose children are people's homes.
constexpr std::array<std::string_view, 2> home_roots = {"/Users", "/home"};

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const std::string& text) {
  struct stat st{};
  if (text.empty() || ::stat(text.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

bool is_system_text(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  for (auto exact : system_exact) {
    if (text == exact) return true;
  }
  for (auto tree : system_trees) {
    if (text.size() > tree.size() && text.compare(0, tree.size(), tree) == 0 && text[tree.size()] == '/') return true;
  }
  return false;
}

bool is_other_home_text(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  Parts p = split(text);
  if (!p.has_parent()) return false;
  Parts parent = p.parent();
  for (auto root : home_roots) {
    if (parent == split(std::string(root))) return true;
  }
  return false;
}

std::optional<std::string> canonical_text(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c.string();
}

}  // namespace

std::string_view wide_folder_reason(WideFolder code) {
  switch (code) {
    case WideFolder::disk: return "folder_disk";
    case WideFolder::home: return "folder_home";
    case WideFolder::above_home: return "folder_above_home";
    case WideFolder::library: return "folder_library";
    case WideFolder::system: return "folder_system";
    case WideFolder::other_user: return "folder_other_user";
    case WideFolder::secret: return "folder_secret";
    case WideFolder::none: return "";
  }
  return "";
}

std::optional<fs::path> passwd_home() {
  struct passwd entry{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384, 0);
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_dir || found->pw_dir[0] == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return fs::path(home);
  return passwd_home();
}

WideFolder wide_folder(const fs::path& path, const std::optional<fs::path>& home) {
  const std::string text = path.string();
  const Parts parts = split(text);
  if (!parts.has_parent()) return WideFolder::disk;

  for (const auto& name : parts.names) {
    std::string f = folded(name);
    for (auto secret : secret_names) {
      if (f == secret) return WideFolder::secret;
    }
  }

  if (home) {
    const auto self = identity(text);
    const Parts home_parts = split(home->string());
    if (parts == home_parts || (self && self == identity(home->string()))) return WideFolder::home;

    for (Parts up = home_parts; up.has_parent();) {
      up = up.parent();
      if (parts == up || (self && self == identity(up.text()))) {
        return up.has_parent() ? WideFolder::above_home : WideFolder::disk;
      }
    }

    for (auto name : library_names) {
      Parts library = home_parts;
      library.names.emplace_back(name);
      if (parts.starts_with(library)) return WideFolder::library;
      const auto library_id = identity(library.text());
      if (!library_id) continue;
      for (Parts p = parts;; p = p.parent()) {
        if (identity(p.text()) == library_id) return WideFolder::library;
        if (!p.has_parent()) break;
      }
    }
  }

  const std::string texts[2] = {text, canonical_text(path).value_or(text)};
  for (const auto& t : texts) {
    if (is_system_text(t)) return WideFolder::system;
    if (is_other_home_text(t)) return WideFolder::other_user;
  }
  return WideFolder::none;
}

WideFolder wide_project_folder(const fs::path& path, const std::optional<fs::path>& home) {
  fs::path judged = path;
  const Parts parts = split(path.string());
  if (auto c = canonical_text(path)) {
    judged = *c;
  } else if (parts.has_parent() && parts.names.back() != ".." && parts.names.back() != ".") {
    // A folder about to be made is judged by where it will be.
    if (auto parent = canonical_text(parts.parent().text())) judged = fs::path(*parent) / parts.names.back();
  }
  std::optional<fs::path> home_c = home;
  if (home) {
    if (auto c = canonical_text(*home)) home_c = fs::path(*c);
  }
  WideFolder first = wide_folder(judged, home_c);
  if (first != WideFolder::none) return first;
  return wide_folder(path, home_c);
}

}  // namespace murn
