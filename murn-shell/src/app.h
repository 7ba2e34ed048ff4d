// The shell's entry point: start-up, the window event loop, shutdown.
#pragma once

namespace murn::shell {

// Runs the application; returns the process exit status.
int run(int argc, char** argv);

}  // namespace murn::shell
