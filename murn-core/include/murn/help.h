// The interface's note, log-reveal and help-mail commands.
#pragma once

#include <string>
#include <string_view>

#include "murn/command.h"
#include "murn/state.h"

namespace murn {

// The maker's help address (a setting of the build).
std::string_view help_address();

// "mailto:{address}?subject=MURN%20help&body=%0A%0A%0AMURN%20version%20{version}", each byte outside
// A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string help_mailto(std::string_view version);

// ui_note: one log line; answers null.
Reply ui_note(std::string_view message);
// reveal_log_file: shows the recorded log (else app_data/logs/murn.log) in the file manager through
// state.desktop. Fails with "reveal_log_file: no log file" or "reveal_log_file: open -R failed".
Reply reveal_log_file(const DaemonState& state);
// open_help_email: opens help_mailto(version) through state.desktop. Fails with
// "open_help_email: open failed".
Reply open_help_email(const DaemonState& state, std::string_view version = MURN_VERSION);

}  // namespace murn
