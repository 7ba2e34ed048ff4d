#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app.h"
#include "web_renderer.h"

int main(int argc, char** argv) {
  // WebDriver's screenshots never finish under the older renderer, so a driven window keeps WebKit's own choice.
  bool driven = false;
  for (int i = 1; i < argc; ++i) driven = driven || std::string_view(argv[i]) == "--automation";
  if (!driven) murn::shell::choose_web_renderer();
  int status = murn::shell::run(argc, argv);
  // Blocking workers may still be inside a long service call; ending here skips the static
  // destructors they could otherwise race with.
  std::fflush(nullptr);
  std::_Exit(status);
}
