#include "app.h"

#include <gtk/gtk.h>

namespace murn::shell {

int run(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  return 0;
}

}  // namespace murn::shell
