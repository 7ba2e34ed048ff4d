#include <gtest/gtest.h>

#include "config.h"

namespace murn::shell {
namespace {

TEST(MainWindowSizes, ThePageGetsTheConfiguredSizesBelowTheMenuBar) {
  WindowConfig wc;  // 1200×800, at least 900×600
  struct Case {
    int bar;
    WindowSizes expected;
  } cases[] = {
      {25, {1200, 825, 900, 625}},
      {0, {1200, 800, 900, 600}},
      {-1, {1200, 800, 900, 600}},  // a bar that could not be measured adds nothing
  };
  for (const auto& c : cases) {
    WindowSizes s = window_sizes(wc, c.bar);
    EXPECT_EQ(s.width, c.expected.width) << c.bar;
    EXPECT_EQ(s.height, c.expected.height) << c.bar;
    EXPECT_EQ(s.min_width, c.expected.min_width) << c.bar;
    EXPECT_EQ(s.min_height, c.expected.min_height) << c.bar;
  }
  wc.width = 640;
  wc.height = 480;
  wc.min_width = 320;
  wc.min_height = 240;
  WindowSizes s = window_sizes(wc, 30);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 510);
  EXPECT_EQ(s.min_width, 320);
  EXPECT_EQ(s.min_height, 270);
}

}  // namespace
}  // namespace murn::shell
