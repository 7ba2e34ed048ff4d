/*
 * Renders the SVG icon compiled into the executable at each listed size. Any failed lookup or
 * decode ends the load and returns the loader's message.
 */
#include "window_icon.h"

#include <gio/gio.h>

#include <string>

extern "C" GResource* murn_window_icon_get_resource(void);

namespace murn::shell {

namespace {
constexpr const char* icon_path = "/com/quorvane/murn/com.quorvane.murn.svg";
}

Result<std::vector<PixbufPtr>> window_icons() {
  GError* err = nullptr;
  GBytes* svg = g_resource_lookup_data(murn_window_icon_get_resource(), icon_path, G_RESOURCE_LOOKUP_FLAGS_NONE, &err);
  if (!svg) {
    std::string text = err->message;
    g_error_free(err);
    return fail(text);
  }
  std::vector<PixbufPtr> icons;
  for (int size : window_icon_sizes) {
    // Each size gets a fresh stream because decoding reads it to the end. The shared GBytes is
    // released on the failure path and on the success path.
    GInputStream* stream = g_memory_input_stream_new_from_bytes(svg);
    GdkPixbuf* icon = gdk_pixbuf_new_from_stream_at_scale(stream, size, size, TRUE, nullptr, &err);
    g_object_unref(stream);
    if (!icon) {
      std::string text = err->message;
      g_error_free(err);
      g_bytes_unref(svg);
      return fail(text);
    }
    icons.emplace_back(icon);
  }
  g_bytes_unref(svg);
  return icons;
}

}  // namespace murn::shell
