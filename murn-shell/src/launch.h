// Starting a helper program (browser opener, file manager) without waiting for it.
#pragma once

#include <string>
#include <vector>

#include "murn/result.h"

namespace murn::shell {

// Starts argv[0] (an absolute path) with the given arguments, standard input from /dev/null, other
// descriptors closed, and does not wait for it. Fails with the error's kind ("NotFound",
// "PermissionDenied", "Other").
Status launch_detached(const std::vector<std::string>& argv);

}  // namespace murn::shell
