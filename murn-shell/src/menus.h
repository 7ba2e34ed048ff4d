// The menu bar's own items, the events they send to the page, and Open Recent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/json.h"
#include "murn/result.h"

namespace murn {
struct DaemonState;
}

namespace murn::shell {

struct MenuEvent {
  std::string name;  // "menu://new-project"
  json payload;      // null, or the project id for Open Recent
};

inline constexpr std::string_view recent_prefix = "recent://";
inline constexpr std::size_t open_recent_limit = 10;

// The event an activated item sends, by its id; nullopt for items that send nothing.
std::optional<MenuEvent> menu_event_for(std::string_view item_id);

// One registered project as Open Recent lists it.
struct RecentProject {
  std::string id;
  std::string name;
};

struct RecentItem {
  std::string label;
  std::string id;  // "recent://{project id}"
};

// The first ten projects, in list order.
std::vector<RecentItem> recent_items(const std::vector<RecentProject>& projects);

// The service's project list for Open Recent (blocking; runs on a worker).
Result<std::vector<RecentProject>> list_recent_projects(const DaemonState& state);

}  // namespace murn::shell
