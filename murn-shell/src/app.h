// The shell's entry point: start-up, the window event loop, shutdown.
#pragma once

namespace murn::shell {

// Runs the application; returns the process exit status: 0 after the event loop ended, 1 when the
// signing key was refused or the service did not come up, 101 when the configuration could not be
// built. Fatal start-up failures end the process from inside.
int run(int argc, char** argv);

}  // namespace murn::shell
