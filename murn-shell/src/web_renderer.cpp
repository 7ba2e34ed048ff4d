/*
 * Checks whether the DRI folder holds a render node and, when it has none and the environment
 * leaves the choice open, sets WebKit's switch for its older renderer.
 */
#include "web_renderer.h"

#include <cstdlib>
#include <system_error>

namespace murn::shell {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void choose_web_renderer(const std::filesystem::path& dri) {
  constexpr const char* setting = "WEBKIT_DISABLE_DMABUF_RENDERER";
  // The last argument 0 to setenv never overwrites a value, which matches the getenv check before
  // it.
  if (std::getenv(setting) == nullptr && !has_render_node(dri)) ::setenv(setting, "1", 0);
}

}  // namespace murn::shell
