/*
 * Checks when the shell turns off WebKit's DMA-BUF renderer: has_render_node looks for a renderD
 * entry in a device folder, and choose_web_renderer sets the variable to 1 only when none is found
 * and the variable is not already set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"
#include "web_renderer.h"

namespace murn::shell {
namespace {

// The variable is process-wide, so the test saves its value first and puts it back at the end.
constexpr const char* setting = "WEBKIT_DISABLE_DMABUF_RENDERER";

TEST(WebRenderer, TheOlderRendererOnlyWithoutARenderNodeAndUnlessTheEnvironmentSays) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "none");
  std::filesystem::create_directories(dir.path() / "gpu");
  std::ofstream(dir.path() / "gpu/card0");
  std::ofstream(dir.path() / "gpu/renderD128");
  std::filesystem::create_directories(dir.path() / "card-only");
  std::ofstream(dir.path() / "card-only/card0");

  EXPECT_TRUE(has_render_node(dir.path() / "gpu"));
  EXPECT_FALSE(has_render_node(dir.path() / "none"));
  EXPECT_FALSE(has_render_node(dir.path() / "card-only"));
  EXPECT_FALSE(has_render_node(dir.path() / "missing"));

  const char* before = std::getenv(setting);
  std::string saved = before ? before : "";
  ::unsetenv(setting);
  choose_web_renderer(dir.path() / "gpu");
  EXPECT_EQ(std::getenv(setting), nullptr);
  choose_web_renderer(dir.path() / "missing");
  ASSERT_NE(std::getenv(setting), nullptr);
  EXPECT_STREQ(std::getenv(setting), "1");
  ::setenv(setting, "0", 1);
  // A value already in the environment wins: with no render node, an existing 0 is left as it was.
  choose_web_renderer(dir.path() / "none");
  EXPECT_STREQ(std::getenv(setting), "0");

  // Restores the prior value, or its absence, so later tests see the environment they started
  // with.
  if (before) {
    ::setenv(setting, saved.c_str(), 1);
  } else {
    ::unsetenv(setting);
  }
}

}  // namespace
}  // namespace murn::shell
