// The start-up failure alert and the build-refusal alert, each with "Copy details".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murn {
struct StartupFailure;
}

namespace murn::shell {

// gtk_init_check, once per process; false without a display (then no alert is ever shown).
bool ensure_gtk();

// Puts `text` on the clipboard; false when it could not.
bool copy_to_clipboard(const std::string& text);

namespace startup_error {

inline constexpr std::string_view title = "MURN couldn't start";

// The blocking alert "MURN couldn't start" with the buttons "OK" and "Copy details". Shows nothing
// without a display. Main thread, before the event loop.
void present(const std::string& message, const std::string& details);

// present() with the message and details of `failure` (and the log-file line when a log is known).
void show(const StartupFailure& failure, const std::optional<std::filesystem::path>& log_file);

}  // namespace startup_error

// Logs the refusal block, opens the non-blocking alert "The build didn't run" and returns `user_text`
// at once. Safe from any thread.
std::string show_build_refusal(const std::string& detail, const std::string& user_text,
                               const std::optional<std::filesystem::path>& log_file);

}  // namespace murn::shell
