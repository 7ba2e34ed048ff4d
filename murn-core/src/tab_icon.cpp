/*
 * Finds an image to show as a project's tab icon and returns it as a base64 data URL. An image the
 * user picked is kept as app_data/tab-icons/<id>.<ext> and wins over everything else. Otherwise
 * the project folder, found through a FolderLookup, is searched in this order: the href of an icon
 * <link> in its index.html, then fixed icon names at the root, then those names under a few common
 * folders. Each candidate is canonicalised and must stay inside the project, be a regular file of
 * at most max_icon_bytes and have a known image extension. The daemon entry points read, pick or
 * clear the icon and reply with {url, picked} or null.
 */
#include "murn/tab_icon.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <sstream>
#include <vector>

#include "murn/diag.h"
#include "murn/files.h"
#include "murn/signing.h"
#include "murn/projects.h"
#include "murn/text.h"

namespace murn::tab_icon {
namespace {

// Extensions a picked icon may be stored under. picked_icon returns the first one that exists in
// this order, and clear_picked removes all of them. gif is absent, so a project's .gif can be
// found but a .gif cannot be picked.
constexpr std::array<std::string_view, 6> kept_kinds = {"png", "jpg", "jpeg", "svg", "ico", "webp"};
constexpr std::array<std::string_view, 6> icon_names = {"favicon.svg", "favicon.png",          "favicon.ico",
                                                        "icon.svg",    "icon.png", "apple-touch-icon.png"};
// Subfolders tried, in this order, only after every name has failed at the project root.
constexpr std::array<std::string_view, 4> icon_folders = {"public", "app", "static", "assets"};

// The id becomes part of a file name under tab-icons, so only ASCII letters, digits, '-' and '_'
// are allowed, up to 128 characters. Anything with '/' or '.' (such as "../x") is refused.
bool valid_project_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Extension without its dot, lowercased: "Logo.PNG" gives "png", and a name with no extension
// gives "".
std::string extension_lower(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return text::ascii_lower(ext);
}

// A short description of a file-system failure kind.
std::string kind_of(const std::error_code& ec) { return std::string(error_kind(ec.value())); }

// fs::status follows symlinks, so a link to a small regular file passes. The size limit is
// inclusive, and any status or size error counts as "no".
bool small_regular_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto size = fs::file_size(p, ec);
  return !ec && size <= max_icon_bytes;
}

// The size is checked first so that an oversized file is never read; read_file is also given the
// cap.
std::optional<std::string> read_small(const fs::path& p) {
  if (!small_regular_file(p)) return std::nullopt;
  auto bytes = read_file(p, max_icon_bytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The HTML attribute separators; vertical tab is not among them.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// `child` lies inside `parent`, compared component by component (both canonical).
bool within(const fs::path& parent, const fs::path& child) {
  // Walks parent's components and requires child to match each one. /a/b against /a/b/c is true,
  // and equal paths are true. /a/b against /a/bc is false because "b" and "bc" differ as whole
  // components. Both paths must already be canonical, or a ".." in child could pass.
  auto p = parent.begin(), c = child.begin();
  for (; p != parent.end(); ++p, ++c) {
    if (c == child.end() || *p != *c) return false;
  }
  return true;
}

}  // namespace

// Keys are written url first, then picked, in ordered_json insertion order.
ordered_json to_json(const TabIcon& icon) {
  ordered_json out = ordered_json::object();
  out["url"] = icon.url;
  out["picked"] = icon.picked;
  return out;
}

// No icon is sent as JSON null rather than an empty object.
ordered_json to_json(const std::optional<TabIcon>& icon) { return icon ? to_json(*icon) : ordered_json(nullptr); }

// Decided by extension alone, case-insensitively; the bytes are not inspected. An unknown
// extension gives nullopt, which also makes inside() reject the file.
std::optional<std::string_view> media_type(const fs::path& path) {
  std::string ext = extension_lower(path);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

// Checks <id>.png, <id>.jpg and so on in kept_kinds order and returns the first regular file. A
// status error counts as absent.
std::optional<fs::path> picked_icon(const fs::path& app_data, const std::string& project_id) {
  if (!valid_project_id(project_id)) return std::nullopt;
  for (auto kind : kept_kinds) {
    fs::path p = app_data / "tab-icons" / (project_id + "." + std::string(kind));
    std::error_code ec;
    if (fs::is_regular_file(fs::status(p, ec))) return p;
  }
  return std::nullopt;
}

// Tries every kept kind. A kind whose status fails (usually because it does not exist) is skipped.
// The first removal that fails stops the loop with an error, and files of earlier kinds stay
// removed.
Status clear_picked(const fs::path& app_data, const std::string& project_id) {
  if (!valid_project_id(project_id)) return fail("not a project id");
  for (auto kind : kept_kinds) {
    fs::path p = app_data / "tab-icons" / (project_id + "." + std::string(kind));
    std::error_code ec;
    (void)fs::status(p, ec);
    if (ec) continue;  // no such file (or no metadata): nothing to remove
    if (!fs::remove(p, ec) && ec) return fail("could not remove the picked icon: " + kind_of(ec));
  }
  return {};
}

// Checks the id, the extension and the size, and reads at most max_icon_bytes. It then makes the
// folder and drops any earlier pick before writing atomically to <id>.<ext>, keeping the chosen
// extension lowercased: "Logo.JPEG" is stored as "<id>.jpeg".
Result<fs::path> keep_picked(const fs::path& app_data, const std::string& project_id, const fs::path& chosen) {
  if (!valid_project_id(project_id)) return fail("not a project id");
  std::string ext = extension_lower(chosen);
  bool kept_kind = false;
  for (auto kind : kept_kinds) kept_kind = kept_kind || ext == kind;
  if (!kept_kind) return fail("not an image kind");
  std::error_code ec;
  auto st = fs::status(chosen, ec);
  if (ec) return fail("could not read the image: " + kind_of(ec));
  // A non-regular file and a file over the cap get the same message.
  if (!fs::is_regular_file(st) || fs::file_size(chosen, ec) > max_icon_bytes) return fail("the image is over 1 MB");
  auto bytes = read_file(chosen, max_icon_bytes);
  if (!bytes) {
    // read_file refuses a file that grew past the cap while being read.
    if (bytes.error().find("larger than") != std::string::npos) return fail("the image is over 1 MB");
    // When errno holds nothing, EIO is reported so the text still names a failure kind.
    return fail("could not read the image: " + std::string(error_kind(errno ? errno : EIO)));
  }
  fs::path folder = app_data / "tab-icons";
  if (auto made = ensure_private_dir(folder); !made) {
    return fail("could not make the icon folder: " + std::string(error_kind_of(made.error())));
  }
  // The clear must come before the write. If id.png existed and id.jpg were written beside it,
  // picked_icon would still return the png, because png comes first in kept_kinds.
  if (auto cleared = clear_picked(app_data, project_id); !cleared) return fail(cleared.error());
  fs::path target = folder / (project_id + "." + ext);
  if (auto written = write_atomic(target, *bytes); !written) {
    return fail("could not keep the icon: " + std::string(error_kind_of(written.error())));
  }
  return target;
}

// Matches the name in a lowercased copy but returns the value from the original tag, so case is
// kept. This works because ascii_lower keeps the length and offsets line up. The name must follow
// whitespace, so "data-rel" does not match "rel". A match without '=' resumes the search one
// character later. A quoted value runs to the same quote; an unquoted one runs to the next
// whitespace. For example, rel = "Icon" gives Icon.
std::optional<std::string> attr(std::string_view tag, std::string_view name) {
  std::string lower = text::ascii_lower(tag);
  size_t from = 0;
  while (true) {
    size_t at = lower.find(name, from);
    if (at == std::string::npos) return std::nullopt;
    from = at + 1;
    if (at == 0 || !ascii_space(lower[at - 1])) continue;
    size_t i = at + name.size();
    while (i < tag.size() && ascii_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && ascii_space(tag[i])) ++i;
    // A name followed by '=' at the very end of the tag ends the search with no value rather than
    // looking for a later match.
    if (i >= tag.size()) return std::nullopt;
    if (tag[i] == '"' || tag[i] == '\'') {
      size_t close = tag.find(tag[i], i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(tag.substr(i + 1, close - i - 1));
    }
    size_t end = i;
    while (end < tag.size() && !ascii_space(tag[end])) ++end;
    return std::string(tag.substr(i, end - i));
  }
}

// Scans <link tags left to right; each tag is taken up to but not including its '>', and an
// unclosed tag ends the scan. rel is lowercased and split on whitespace, and must be exactly
// "icon" or "shortcut icon", so "apple-touch-icon" and "icon preload" do not count. The first such
// tag that has an href wins; a qualifying tag without href is passed over.
std::optional<std::string> icon_href(std::string_view page) {
  std::string lower = text::ascii_lower(page);
  size_t from = 0;
  while (true) {
    size_t start = lower.find("<link", from);
    if (start == std::string::npos) return std::nullopt;
    size_t close = lower.find('>', start);
    if (close == std::string::npos) return std::nullopt;
    from = close;
    // Offsets found in `lower` are valid in `page` because lowercasing keeps every byte position.
    std::string_view tag = page.substr(start, close - start);
    auto rel = attr(tag, "rel");
    if (!rel) continue;
    std::istringstream words(text::ascii_lower(*rel));
    std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    bool is_icon = (w.size() == 1 && w[0] == "icon") || (w.size() == 2 && w[0] == "shortcut" && w[1] == "icon");
    if (!is_icon) continue;
    if (auto href = attr(tag, "href")) return href;
  }
}

// Turns a relative path taken from the page or from the fixed names into a checked file. It
// refuses empty or absolute paths, backslashes, colons (drive letters or schemes such as "data:")
// and any ".." component. Then both paths are canonicalised: symlinks are resolved, and a missing
// file fails here. The result must lie under the project root. So "img/../x.png" is refused
// textually, and "img/logo.png" as a symlink to a file outside the project is refused by within().
std::optional<fs::path> inside(const fs::path& project, std::string_view relative) {
  std::string_view rel = text::trim(relative);
  if (rel.empty() || rel[0] == '/' || rel[0] == '\\') return std::nullopt;
  if (rel.find('\\') != std::string_view::npos || rel.find(':') != std::string_view::npos) return std::nullopt;
  for (const auto& part : fs::path(std::string(rel))) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  fs::path root = fs::canonical(project, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(project / std::string(rel), ec);
  if (ec || !within(root, file) || !small_regular_file(file) || !media_type(file)) return std::nullopt;
  return file;
}

// index.html is used only if its canonical path stays inside the project, it is small and it is
// valid UTF-8. A bad or unusable href falls through to the fixed names rather than failing.
std::optional<fs::path> find_project_icon(const fs::path& project) {
  std::error_code ec;
  fs::path root = fs::canonical(project, ec);
  if (!ec) {
    fs::path index = fs::canonical(project / "index.html", ec);
    std::optional<std::string> page;
    if (!ec && within(root, index)) page = read_small(index);
    if (page && text::valid_utf8(*page)) {
      if (auto href = icon_href(*page)) {
        std::string address = *href;
        // Drops the query and fragment, then every leading "./": "././favicon.ico?v=2" becomes
        // "favicon.ico". Addresses with a scheme ("://") or protocol-relative ones ("//") are not
        // looked up locally.
        address = address.substr(0, address.find_first_of("?#"));
        while (address.rfind("./", 0) == 0) address.erase(0, 2);
        if (address.find("://") == std::string::npos && address.rfind("//", 0) != 0) {
          if (auto found = inside(project, address)) return found;
        }
      }
    }
  }
  for (auto name : icon_names) {
    if (auto found = inside(project, name)) return found;
  }
  for (auto folder : icon_folders) {
    for (auto name : icon_names) {
      if (auto found = inside(project, std::string(folder) + "/" + std::string(name))) return found;
    }
  }
  return std::nullopt;
}

// Produces "data:<type>;base64,<bytes>", for example data:image/png;base64,... The size is checked
// again on the bytes actually read.
std::optional<std::string> data_url(const fs::path& path) {
  auto type = media_type(path);
  if (!type) return std::nullopt;
  auto bytes = read_small(path);
  if (!bytes || bytes->size() > max_icon_bytes) return std::nullopt;
  return "data:" + std::string(*type) + ";base64," +
         signing::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
}

// A pick that exists but cannot be read or typed falls back to the project's own icon. The project
// folder must be an absolute path starting with '/'; otherwise there is no icon.
std::optional<TabIcon> tab_icon_for(const fs::path& app_data, const std::string& project_id,
                                    const FolderLookup& lookup) {
  if (auto picked = picked_icon(app_data, project_id)) {
    if (auto url = data_url(*picked)) return TabIcon{std::move(*url), true};
  }
  auto folder = lookup(project_id);
  if (!folder || folder->empty() || (*folder)[0] != '/') return std::nullopt;
  auto icon = find_project_icon(*folder);
  if (!icon) return std::nullopt;
  auto url = data_url(*icon);
  if (!url) return std::nullopt;
  return TabIcon{std::move(*url), false};
}

// The lambda holds `state` by reference, so it must not outlive it. Each call lists the projects
// afresh instead of caching them.
FolderLookup listed_folders(const DaemonState& state) {
  return [&state](const std::string& id) -> std::optional<std::string> {
    auto list = projects::list_projects(state);
    if (!list) return std::nullopt;
    auto item = find_listed_project(std::move(*list), id);
    if (!item) return std::nullopt;
    return item->path;
  };
}

Reply tab_icon_get(const DaemonState& state, const std::string& project_id) {
  return to_json(tab_icon_for(state.app_data, project_id, listed_folders(state)));
}

// A cancelled dialog replies null. A failed keep is only logged, and the reply is whatever icon is
// in effect afterwards.
Reply tab_icon_pick(const DaemonState& state, Desktop& desktop, const std::string& project_id) {
  FileFilter images{"Images", {"*.png", "*.jpg", "*.jpeg", "*.svg", "*.ico", "*.webp"}};
  auto chosen = desktop.pick_file("", images);
  if (!chosen) return ordered_json(nullptr);
  if (auto kept = keep_picked(state.app_data, project_id, *chosen); !kept) {
    diag(tag::shell, "Change icon: not kept: " + kept.error());
  }
  return tab_icon_get(state, project_id);
}

// A failure is only logged; the reply then shows the folder icon or any pick that was not removed.
Reply tab_icon_clear(const DaemonState& state, const std::string& project_id) {
  if (auto cleared = clear_picked(state.app_data, project_id); !cleared) {
    diag(tag::shell, "Use folder icon: " + cleared.error());
  }
  return tab_icon_get(state, project_id);
}

}  // namespace murn::tab_icon
