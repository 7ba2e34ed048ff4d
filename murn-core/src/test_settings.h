// Settings that only test builds read from the environment, so that tests need not wait out the
// real limits.
#pragma once

#include <chrono>
#include <cstdlib>

namespace murn {

// `limit`, or in a test build the milliseconds in `variable` when it is set.
inline std::chrono::milliseconds limit_for_build([[maybe_unused]] const char* variable,
                                                 std::chrono::milliseconds limit) {
#ifdef MURN_TEST_BUILD
  if (const char* ms = std::getenv(variable); ms && *ms) {
    return std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
#endif
  return limit;
}

}  // namespace murn
