// The window module's own code: the rest comes from murn_shell_lib, whose entry point is
// murn_shell_gui (gui.h). Its identity is what the executable compares before it uses the module.
#include "build_identity.h"

extern "C" const char* murn_shell_gui_identity() {
  static const std::string identity = murn::shell::build_identity();
  return identity.c_str();
}
