// The product icon of the main window, drawn from the copy compiled into the executable: a
// development build has no installed icon theme, and an installed one shows the same picture.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <vector>

#include "murn/result.h"

namespace murn::shell {

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// The sizes window managers and task bars pick from.
inline constexpr int window_icon_sizes[] = {16, 24, 32, 48, 64, 128, 256};

// The icon at each of window_icon_sizes, in that order. Fails with the loader's message, as when
// gdk-pixbuf has no SVG loader (librsvg2-common). Any thread; the first call loads the renderer.
Result<std::vector<PixbufPtr>> window_icons();

}  // namespace murn::shell
