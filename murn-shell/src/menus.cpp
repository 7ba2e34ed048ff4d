/*
 * Turns menu item ids into the events sent to the page, and builds Open Recent entries from the
 * project list, putting each project id after recent_prefix in its item id so menu_event_for can
 * recover it.
 */
#include "menus.h"

#include "murn/projects.h"
#include "murn/state.h"

namespace murn::shell {

std::optional<MenuEvent> menu_event_for(std::string_view item_id) {
  static const std::pair<std::string_view, std::string_view> plain[] = {
      {"new_project", "menu://new-project"}, {"open_project", "menu://open-project"},
      {"api_keys", "menu://api-keys"},       {"your_name", "menu://your-name"},
      {"toggle_decisions", "menu://toggle-decisions"},
  };
  for (const auto& [id, event] : plain) {
    if (item_id == id) return MenuEvent{std::string(event), nullptr};
  }
  if (item_id.starts_with(recent_prefix)) {
    return MenuEvent{"menu://open-recent", std::string(item_id.substr(recent_prefix.size()))};
  }
  return std::nullopt;
}

std::vector<RecentItem> recent_items(const std::vector<RecentProject>& projects) {
  std::vector<RecentItem> items;
  for (const auto& p : projects) {
    // Keeps at most open_recent_limit entries, in the order the projects were listed.
    if (items.size() == open_recent_limit) break;
    items.push_back({p.name, std::string(recent_prefix) + p.id});
  }
  return items;
}

Result<std::vector<RecentProject>> list_recent_projects(const DaemonState& state) {
  auto listed = projects::list_projects(state);
  if (!listed) return Failure{listed.error()};
  std::vector<RecentProject> out;
  for (auto& item : *listed) out.push_back({std::move(item.id), std::move(item.name)});
  return out;
}

}  // namespace murn::shell
