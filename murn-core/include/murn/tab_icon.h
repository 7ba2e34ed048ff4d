// Project tab icons: an image the founder picked (kept in the application-data folder), else the
// project's own icon found the way a browser finds a site's favicon. Icons travel as data URLs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "murn/command.h"
#include "murn/desktop.h"
#include "murn/json.h"
#include "murn/state.h"
#include "murn/result.h"

namespace murn::tab_icon {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t max_icon_bytes = 1048576;

struct TabIcon {
  std::string url;
  bool picked = false;
};

ordered_json to_json(const TabIcon& icon);
ordered_json to_json(const std::optional<TabIcon>& icon);  // null when none

// The registered folder of a project id, or nullopt when the service cannot say.
using FolderLookup = std::function<std::optional<std::string>(const std::string& project_id)>;

std::optional<std::string_view> media_type(const fs::path& path);
std::optional<fs::path> picked_icon(const fs::path& app_data, const std::string& project_id);
Result<fs::path> keep_picked(const fs::path& app_data, const std::string& project_id, const fs::path& chosen);
Status clear_picked(const fs::path& app_data, const std::string& project_id);
std::optional<fs::path> find_project_icon(const fs::path& project);
std::optional<std::string> icon_href(std::string_view page);
std::optional<std::string> attr(std::string_view tag, std::string_view name);
std::optional<fs::path> inside(const fs::path& project, std::string_view relative);
std::optional<std::string> data_url(const fs::path& path);

// The picked icon, else the project's own icon (its folder from `lookup`), else nullopt.
std::optional<TabIcon> tab_icon_for(const fs::path& app_data, const std::string& project_id,
                                    const FolderLookup& lookup);

// The registered folder through the service's project list (nullopt when it cannot be had).
FolderLookup listed_folders(const DaemonState& state);

// Command bodies: a TabIcon or null. The pick shows the image picker through `desktop`; a
// cancelled picker answers null and changes nothing. Refusals of a pick or clear are logged only.
Reply tab_icon_get(const DaemonState& state, const std::string& project_id);
Reply tab_icon_pick(const DaemonState& state, Desktop& desktop, const std::string& project_id);
Reply tab_icon_clear(const DaemonState& state, const std::string& project_id);

}  // namespace murn::tab_icon
