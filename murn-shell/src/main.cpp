#include <cstdio>
#include <cstdlib>

#include "app.h"

int main(int argc, char** argv) {
  int status = murn::shell::run(argc, argv);
  // Blocking workers may still be inside a long service call; ending here skips the static
  // destructors they could otherwise race with.
  std::fflush(nullptr);
  std::_Exit(status);
}
