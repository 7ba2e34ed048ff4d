// The application shell on GTK 3 and WebKitGTK 4.1: the main window with its web view, the murn://
// asset scheme, the command bridge, events to the page, the navigation guard, the menus, automation
// for WebKitWebDriver, and the exit handler.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "config.h"
#include "gtk_compat.h"
#include "gtk_desktop.h"
#include "navigation.h"
#include "platform.h"

namespace murn {
struct DaemonState;
}

namespace murn::shell {

class Dispatcher;
class WorkerPool;

struct ShellOptions {
  bool automation = false;  // --automation: let WebKitWebDriver drive the main window
  std::filesystem::path web_data_dir;  // the page's local storage and caches
};

// Runs the main context's events (the preloaded page's web process launching and loading) until
// `done` turns true; `wake_main_context` from any thread makes it look again.
void run_main_context_until(const std::atomic<bool>& done);
void wake_main_context();

class GtkPlatform final : public Platform {
 public:
  // Main thread, after gtk_init_check succeeded. `on_exit` is the exit handler's work (stopping the
  // service); it runs once, on the main thread, before the loop ends.
  GtkPlatform(const AppContext& ctx, NavigationGuard guard, ShellOptions options, WorkerPool& pool,
              std::function<void()> on_exit);
  ~GtkPlatform() override;

  // Wires the dispatcher and the shared state; both outlive the platform.
  void attach(Dispatcher& dispatcher, DaemonState& state);

  // Makes the main window's view and starts loading the interface in it, before the window exists
  // (while the service starts). Calls the page makes wait until `attach`; the page's load and
  // first-paint log lines wait for the window.
  void preload_main_window();
  // Builds the main window and its menus around the view (made and loaded now when not preloaded).
  void create_main_window();
  // The setup hook's work: the menu event handler is live, Open Recent is refreshed.
  void setup();
  // Runs the event loop until the exit handler ends it.
  void run_loop();

  // Exit event (window close, Quit, SIGTERM/SIGINT/SIGHUP): runs the exit handler once and ends the loop.
  void request_exit(const char* why);

  void run_on_main(std::function<void()> fn) override;
  void emit(std::string_view event, const json& payload) override;
  std::string version() const override;
  Desktop& desktop() override { return *desktop_; }
  std::shared_ptr<Desktop> shared_desktop() const { return desktop_; }
  void refresh_open_recent() override;
  void quit() override { request_exit("quit"); }

  // Used by the GTK callbacks.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<GtkDesktop> desktop_;
};

}  // namespace murn::shell
