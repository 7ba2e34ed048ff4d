/*
 * Reads and writes the daemon's project answers as JSON and carries project requests from the
 * shell to the daemon. Listing sends a GET to /projects, and open or create sends a POST of
 * {"path": ...}. Each answer is parsed by the strict readers here, which reject absent or mistyped
 * fields. Open and create first refuse relative paths and folders flagged by refuse_wide_folder,
 * so no request goes out for such a path. The dialog entry points pick a folder on the desktop,
 * turn its bytes into UTF-8 text and run the same open or create, calling the changed callback
 * only after the daemon accepted.
 */
#include "murn/projects.h"

#include <chrono>

#include "murn/daemon.h"
#include "murn/desktop.h"
#include "murn/diag.h"
#include "murn/sentences.h"
#include "murn/wide_folders.h"

namespace murn {
namespace {

// Every daemon call in this file (list, open and create) waits up to 10000 ms.
constexpr std::chrono::milliseconds project_timeout{10000};

// Reports absence and wrong type with separate messages naming the key, so a null value is
// reported as a wrong type, not as missing.
Result<std::string> required_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(std::string("invalid type: ") + json_type_name(*it) + " for `" + key + "`, expected a string");
  return it->get<std::string>();
}

// A defaulted key may be absent, but not null.
Result<std::string> defaulted_text(const json& object, const char* key) {
  // Absent gives an empty string; a present key goes through required_text, so the two fields
  // using this share its messages.
  if (!object.contains(key)) return std::string();
  return required_text(object, key);
}

// All four fields are required strings; the loop stops at the first key that fails and returns its
// error, so only one problem is reported per entry.
Result<ProjectListItem> read_item(const json& value) {
  if (!value.is_object()) return fail("invalid type: " + json_type_name(value) + ", expected a project");
  ProjectListItem item;
  for (auto [key, out] : {std::pair{"id", &item.id}, std::pair{"name", &item.name}, std::pair{"path", &item.path},
                          std::pair{"created_at", &item.created_at}}) {
    auto text = required_text(value, key);
    if (!text) return Failure{text.error()};
    *out = std::move(*text);
  }
  return item;
}

// Splits on '/' and reports whether any segment is exactly "..". Example: "/a/../b" gives segments
// "", "a", "..", "b" and returns true, while "/a/..b" returns false.
bool split_has_dot_dot(const std::string& path) {
  size_t i = 0;
  // The bound uses <= so that the last segment, which ends at path.size(), is still visited; a
  // trailing "/a/.." is caught that way. i passes size only after that segment.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (path.compare(i, j - i, "..") == 0 && j - i == 2) return true;
    i = j + 1;
  }
  return false;
}

// Shared by open and create; only the endpoint and the wording passed to daemon_post_json differ.
Result<ProjectMutationResponse> mutate(const DaemonState& state, const std::string& path, const char* endpoint,
                                       std::string_view what) {
  // Both path checks run before any network call, so a refused path never reaches the daemon.
  if (path.empty() || path[0] != '/') return fail("Project path must be absolute");
  if (auto refusal = projects::refuse_wide_folder(path)) return Failure{*refusal};
  auto answer = daemon_post_json(state, endpoint, json{{"path", path}}, what, project_timeout);
  if (!answer) return Failure{answer.error()};
  auto body = daemon_json(*answer);
  if (!body) return Failure{body.error()};
  auto response = read_project_mutation(*body);
  // Only a shape error in the daemon's JSON gets this prefix; transport and body errors above pass
  // through unchanged.
  if (!response) return fail("Failed to parse daemon response: " + response.error());
  return response;
}

// The chosen folder as text; bytes that are not UTF-8 become U+FFFD.
std::string lossy_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    // Sequence length from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx
    // is 4. A stray continuation byte, or 0xF8 and above, gives 0 and is replaced.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    // Each following byte must be 10xxxxxx; a sequence cut off by the end of the string already
    // failed the length test above.
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) >> 6) == 2;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
      unsigned cp = c & (0x7f >> len);
      // The mask keeps the lead byte's payload bits (0x1f, 0x0f or 0x07 for lengths 2 to 4). For
      // C3 A9, cp = (0x03 << 6) | 0x29 = 0xE9, which is valid and copied as is. C0 80 decodes to
      // 0, which is overlong, so each of its two bytes becomes its own U+FFFD.
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3f);
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
           !(cp >= 0xd800 && cp <= 0xdfff) && cp <= 0x10ffff;
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped on failure, so the next byte is tried as a fresh lead byte.
      ++i;
    }
  }
  return out;
}

// Shared by both dialog entry points; create chooses between create_project and open_project.
Reply project_dialog(const DaemonState& state, const std::function<void()>& changed, bool create) {
  if (!state.desktop) return fail("dialog channel error: no desktop");
  auto picked = state.desktop->pick_folder("", true);
  // When pick_folder yields nothing, the reply is JSON null and no daemon call is made.
  if (!picked) return ordered_json(nullptr);
  const std::string path = lossy_text(*picked);
  auto response = create ? projects::create_project(state, path) : projects::open_project(state, path);
  if (!response) return Failure{response.error()};
  // changed runs only after the daemon accepted, and may be empty.
  if (changed) changed();
  return to_json(*response);
}

}  // namespace

// ordered_json keeps the key order id, name, path, created_at for callers.
ordered_json to_json(const ProjectListItem& item) {
  ordered_json out = ordered_json::object();
  out["id"] = item.id;
  out["name"] = item.name;
  out["path"] = item.path;
  out["created_at"] = item.created_at;
  return out;
}

ordered_json to_json(const ProjectMutationResponse& response) {
  ordered_json out = ordered_json::object();
  out["project_id"] = response.project_id;
  out["name"] = response.name;
  out["status"] = response.status;
  out["path"] = response.path;
  return out;
}

Result<std::vector<ProjectListItem>> read_project_list(const json& value) {
  if (!value.is_array()) return fail("invalid type: " + json_type_name(value) + ", expected a list of projects");
  std::vector<ProjectListItem> items;
  for (const auto& entry : value) {
    auto item = read_item(entry);
    if (!item) return Failure{item.error()};
    items.push_back(std::move(*item));
  }
  return items;
}

Result<ProjectMutationResponse> read_project_mutation(const json& value) {
  if (!value.is_object()) return fail("invalid type: " + json_type_name(value) + ", expected a project answer");
  ProjectMutationResponse r;
  auto id = required_text(value, "project_id");
  if (!id) return Failure{id.error()};
  auto name = defaulted_text(value, "name");
  if (!name) return Failure{name.error()};
  auto status = required_text(value, "status");
  if (!status) return Failure{status.error()};
  auto path = defaulted_text(value, "path");
  if (!path) return Failure{path.error()};
  r.project_id = std::move(*id), r.name = std::move(*name), r.status = std::move(*status), r.path = std::move(*path);
  return r;
}

// Takes the list by value so the match can be moved out; with duplicate ids the first one wins.
std::optional<ProjectListItem> find_listed_project(std::vector<ProjectListItem> projects, std::string_view id) {
  for (auto& item : projects) {
    if (item.id == id) return std::move(item);
  }
  return std::nullopt;
}

namespace projects {

// Returns the refusal sentence when a segment is ".." or when wide_project_folder, judged against
// the home folder, reports anything but WideFolder::none. nullopt lets the path through.
std::optional<std::string> refuse_wide_folder(const std::string& path) {
  if (split_has_dot_dot(path) || wide_project_folder(path, home_folder()) != WideFolder::none) {
    return std::string(sentences::projects::folder_too_wide);
  }
  return std::nullopt;
}

Result<std::vector<ProjectListItem>> list_projects(const DaemonState& state) {
  auto answer = daemon_get(state, "/projects", project_timeout);
  if (!answer) return Failure{answer.error()};
  auto body = daemon_json(*answer);
  if (!body) return Failure{body.error()};
  auto items = read_project_list(*body);
  if (!items) return fail("Failed to parse daemon response: " + items.error());
  return items;
}

Result<ProjectMutationResponse> open_project(const DaemonState& state, const std::string& path) {
  return mutate(state, path, "/projects/open", "project open");
}

Result<ProjectMutationResponse> create_project(const DaemonState& state, const std::string& path) {
  return mutate(state, path, "/projects", "project create");
}

}  // namespace projects

// Keeps the order the daemon listed the projects in.
Reply list_projects(const DaemonState& state) {
  auto items = projects::list_projects(state);
  if (!items) return Failure{items.error()};
  ordered_json out = ordered_json::array();
  for (const auto& item : *items) out.push_back(to_json(item));
  return out;
}

Reply open_project_dialog(const DaemonState& state, const std::function<void()>& changed) {
  return project_dialog(state, changed, false);
}

Reply create_project_dialog(const DaemonState& state, const std::function<void()>& changed) {
  return project_dialog(state, changed, true);
}

// Every failure gives the user the same sentence: a failed list, an unknown id, a missing or
// relative path, or a failed reveal. The cause goes only to the diag log.
Reply reveal_project_folder(const DaemonState& state, const std::string& project_id) {
  const std::string did_not_open(sentences::projects::file_manager_did_not_open);
  auto items = projects::list_projects(state);
  std::optional<ProjectListItem> found;
  // A listing error is not returned; found stays empty and falls into the not-found branch below.
  if (items) found = find_listed_project(std::move(*items), project_id);
  if (!found || found->path.empty() || found->path[0] != '/') {
    diag(tag::shell, "Open in Finder: no registered folder for that project");
    return fail(did_not_open);
  }
  // Without a desktop the reveal counts as failed with "no desktop", so both cases share the
  // logging below.
  if (auto shown = state.desktop ? state.desktop->reveal(found->path) : Status(fail("no desktop")); !shown) {
    diag(tag::shell, "Open in Finder failed: " + shown.error());
    return fail(did_not_open);
  }
  // Success carries no data, only JSON null.
  return ordered_json(nullptr);
}

}  // namespace murn
