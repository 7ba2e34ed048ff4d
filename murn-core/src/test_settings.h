// Settings that only test builds read from the environment, so that tests need not wait out the
// real limits.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string_view>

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

// In a test build, the build kills its own process (SIGKILL) at the step MURN_TEST_KILL_AT_STEP
// names, as a crash or a forced quit would end it there.
inline void kill_at_step_for_build([[maybe_unused]] std::string_view step) {
#ifdef MURN_TEST_BUILD
  if (const char* at = std::getenv("MURN_TEST_KILL_AT_STEP"); at && step == at) std::raise(SIGKILL);
#endif
}

}  // namespace murn
