// The window side of the shell: GTK, WebKit, the main window, the commands and the event loop. It is
// built as the module murn_shell_gui.so, which the executable loads only once it has started the
// service, so that loading the GUI libraries overlaps the service's own start. The module takes the
// core library from the executable, which exports it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace murn {
class SecretStore;
struct DaemonStart;
struct StartupFailure;
}  // namespace murn

namespace murn::shell {

// What start-up prepared before the window side was loaded.
struct Launch {
  bool automation = false;  // --automation: the window is made for WebKitWebDriver, after the service is ready
  bool terminal = false;    // standard error is a terminal: no alert is ever shown
  std::filesystem::path app_data;
  std::optional<std::filesystem::path> log_file;
  std::shared_ptr<SecretStore> secrets;
  std::string token;
};

class Gui {
 public:
  virtual ~Gui() = default;
  // Main thread, while another thread waits for the service: builds the configuration and (unless
  // driven) preloads the main window's page; returns once `waited` is true. Writes no log line.
  virtual void while_starting(const Launch& launch, const std::atomic<bool>& waited) = 0;
  // Any thread: the wait has ended; while_starting looks at `waited` again.
  virtual void wake() = 0;
  // Main thread, once the service is ready: the rest of start-up and the event loop. Returns the
  // process's exit status.
  virtual int run(const Launch& launch, DaemonStart& started) = 0;
  // The blocking start-up alerts (nothing without a display).
  virtual void show_startup_failure(const StartupFailure& failure, const std::optional<std::filesystem::path>& log_file) = 0;
  virtual void present(const std::string& message, const std::string& details) = 0;
};

// The module's one entry point.
inline constexpr const char* gui_entry_symbol = "murn_shell_gui";
inline constexpr const char* gui_module_name = "murn_shell_gui.so";
using GuiEntry = Gui* (*)();

}  // namespace murn::shell

extern "C" murn::shell::Gui* murn_shell_gui();
