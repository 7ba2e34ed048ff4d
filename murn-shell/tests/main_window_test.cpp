#include <gtest/gtest.h>

#include <array>
#include <iterator>

#include "config.h"
#include "window_icon.h"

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

// The pixel at (x, y) as RGBA.
std::array<guchar, 4> pixel(GdkPixbuf* p, int x, int y) {
  const guchar* at = gdk_pixbuf_read_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
  return {at[0], at[1], at[2], at[3]};
}

TEST(WindowIcon, TheCompiledInMarkIsDrawnAtEverySize) {
  auto icons = window_icons();
  ASSERT_TRUE(icons.ok()) << icons.error();
  ASSERT_EQ(icons->size(), std::size(window_icon_sizes));
  for (std::size_t i = 0; i < icons->size(); ++i) {
    GdkPixbuf* icon = (*icons)[i].get();
    int size = window_icon_sizes[i];
    EXPECT_EQ(gdk_pixbuf_get_width(icon), size);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), size);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon)) << size;
    // A rounded dark tile: clear in the corner, the tile's colour in the gap at the middle of the mark.
    EXPECT_EQ(pixel(icon, 0, 0)[3], 0) << size;
    auto middle = pixel(icon, size / 2, size / 2);
    EXPECT_EQ(middle[3], 255) << size;
    EXPECT_LT(middle[0], 0x40) << size;
  }
  // The white mark around the middle.
  GdkPixbuf* large = icons->back().get();
  auto mark = pixel(large, 256 * 3 / 8, 256 * 3 / 8);
  EXPECT_GT(mark[0], 0xe0);
  EXPECT_EQ(mark[3], 255);
}

}  // namespace
}  // namespace murn::shell
