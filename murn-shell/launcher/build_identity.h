// What the executable and its window module must agree on before the module is used: the build they
// come from and the sizes of the structures they hand each other. Each side compiles this on its own
// (internal linkage, so neither can take the other's copy), and the executable compares the two.
#pragma once

#include <string>

#include "gui.h"
#include "murn/daemon_launch.h"
#include "murn/state.h"
#include "murn_build_id.h"

namespace murn::shell {
namespace {

inline std::string build_identity() {
  return std::string(MURN_BUILD_ID) + " launch=" + std::to_string(sizeof(Launch)) +
         " start=" + std::to_string(sizeof(DaemonStart)) + " failure=" + std::to_string(sizeof(StartupFailure)) +
         " process=" + std::to_string(sizeof(DaemonProcess)) + " runtime=" + std::to_string(sizeof(RuntimeInfo)) +
         " state=" + std::to_string(sizeof(DaemonState));
}

}  // namespace

// The module's export that names its identity.
inline constexpr const char* gui_identity_symbol = "murn_shell_gui_identity";
using GuiIdentity = const char* (*)();

}  // namespace murn::shell
