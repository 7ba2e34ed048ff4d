/*
 * Checks two menu mappings: menu_event_for turns item ids into frontend events, and recent_items
 * turns a project list into Open Recent entries.
 */
#include "menus.h"

#include <gtest/gtest.h>

namespace murn::shell {
namespace {

TEST(MenuEvents, ItemIdsToEvents) {
  struct Case {
    const char* id;
    std::optional<std::string> event;
    json payload;
  } cases[] = {
      {"new_project", "menu://new-project", nullptr},
      {"open_project", "menu://open-project", nullptr},
      {"api_keys", "menu://api-keys", nullptr},
      {"your_name", "menu://your-name", nullptr},
      {"toggle_decisions", "menu://toggle-decisions", nullptr},
      {"recent://p-42", "menu://open-recent", "p-42"},
      {"recent://", "menu://open-recent", ""},
      {"Recent://p-42", std::nullopt, nullptr},
      {"new_project ", std::nullopt, nullptr},
      {"open_recent", std::nullopt, nullptr},
      {"quit", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto e = menu_event_for(c.id);
    if (!c.event) {
      EXPECT_FALSE(e.has_value()) << c.id;
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.id;
    EXPECT_EQ(e->name, *c.event);
    EXPECT_EQ(e->payload, c.payload) << c.id;
  }
}

TEST(OpenRecent, FirstTenInListOrder) {
  std::vector<RecentProject> projects;
  for (int i = 0; i < 12; ++i) projects.push_back({"p-" + std::to_string(i), "Project " + std::to_string(i)});
  auto items = recent_items(projects);
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items.front().label, "Project 0");
  EXPECT_EQ(items.front().id, "recent://p-0");
  EXPECT_EQ(items.back().id, "recent://p-9");
  EXPECT_TRUE(recent_items({}).empty());
}

}  // namespace
}  // namespace murn::shell
