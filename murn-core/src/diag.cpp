#include "murn/diag.h"

#include <unistd.h>

#include <string>

namespace murn {

void diag(std::string_view tag, std::string_view line) {
  std::string out;
  out.reserve(tag.size() + line.size() + 1);
  out.append(tag);
  for (char c : line) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  out += '\n';
  // One write per line keeps lines from different threads whole.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace murn
