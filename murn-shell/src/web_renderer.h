#pragma once

#include <filesystem>

namespace murn::shell {

// Whether `dri` holds a GPU render node (renderD*).
bool has_render_node(const std::filesystem::path& dri);

// WebKit's DMA-BUF renderer hands frames through a GPU render node; without one (virtual displays,
// many virtual machines) it falls back to a path that costs several hundred milliseconds before the
// first frame of every web process. There WebKit is told to use its older renderer, unless the
// environment already says which to use. Call first thing in main, before any thread starts. (Not
// for a window driven by WebDriver: its screenshots never finish under the older renderer.)
void choose_web_renderer(const std::filesystem::path& dri = "/dev/dri");

}  // namespace murn::shell
