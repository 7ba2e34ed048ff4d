// The window side of start-up: from the service's wait to the event loop (see gui.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "bridge.h"
#include "build_stops.h"
#include "commands.h"
#include "config.h"
#include "gtk_platform.h"
#include "gui.h"
#include "murn/daemon.h"
#include "murn/daemon_launch.h"
#include "murn/diag.h"
#include "murn/message_check.h"
#include "murn/state.h"
#include "navigation.h"
#include "startup_error.h"
#include "worker_pool.h"

namespace murn::shell {

namespace {

// A state a correct installation never reaches: the message, then an abnormal end after the service
// was told to stop.
[[noreturn]] void fatal(std::string_view message, DaemonProcess* daemon) {
  std::string line = std::string(message) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  if (daemon) kill_daemon(*daemon);
  std::fflush(nullptr);
  std::_Exit(101);
}

class ShellGui final : public Gui {
 public:
  void while_starting(const Launch& launch, const std::atomic<bool>& waited) override {
    // While the service starts, the interface loads in the main window's view; no window appears and
    // no command is answered before the service is ready. A window driven by WebDriver is made the
    // usual way, after it.
    context_.emplace(build_context_on_big_stack());
    if (launch.automation || !*context_ || !ensure_gtk()) return;
    make_platform(launch, **context_);
    platform_->preload_main_window();
    run_main_context_until(waited);
  }

  void wake() override { wake_main_context(); }

  int run(const Launch& launch, DaemonStart& started) override {
    if (!context_) context_.emplace(build_context_on_big_stack());
    if (!*context_) {
      diag(tag::shell, "The generated configuration failed during creation: " + context_->error());
      kill_daemon(*started.process);
      return 101;
    }
    const AppContext& ctx = **context_;

    auto origins = own_origins(ctx.dev_server_url, false);
    diag(tag::shell, "The main window accepts only: " + printed_origins(origins));

    if (!ensure_gtk()) fatal("MURN Shell failed to start: cannot open a display", started.process.get());

    state_.token = launch.token;
    state_.daemon = started.process;
    state_.app_data = launch.app_data;
    state_.log_file = launch.log_file;
    state_.secrets = launch.secrets;
    state_.build_stops = std::make_shared<BuildStops>();
    state_.held_keys = std::make_shared<HeldKeys>(launch.secrets);

    if (!platform_) make_platform(launch, ctx);
    state_.desktop = platform_->shared_desktop();
    Dispatcher dispatcher(command_table(), state_, *platform_, *pool_,
                          [this](std::function<void()> fn) { platform_->run_on_main(std::move(fn)); });
    platform_->attach(dispatcher, state_);

    platform_->create_main_window();
    // The setup hook: menus are built with the window; the held keys are read on a thread of their
    // own that nothing waits for, so the first check rarely waits for the keyring; then the Open
    // Recent refresh.
    std::thread([held = state_.held_keys] { held->preload(); }).detach();
    platform_->setup();
    platform_->run_loop();
    return 0;
  }

  void show_startup_failure(const StartupFailure& failure, const std::optional<fs::path>& log_file) override {
    platform_.reset();
    startup_error::show(failure, log_file);
  }

  void present(const std::string& message, const std::string& details) override {
    startup_error::present(message, details);
  }

 private:
  void make_platform(const Launch& launch, const AppContext& ctx) {
    ShellOptions options;
    options.automation = launch.automation;
    options.web_data_dir = launch.app_data / "webview";
    platform_.emplace(ctx, NavigationGuard(own_origins(ctx.dev_server_url, false), open_in_browser), options, *pool_,
                      [this] { stop_daemon_on_exit(state_); });
  }

  DaemonState state_;
  // Never destroyed: blocking workers may still be inside a service call when the process ends.
  WorkerPool* pool_ = new WorkerPool();
  std::optional<Result<AppContext>> context_;
  std::optional<GtkPlatform> platform_;
};

}  // namespace

}  // namespace murn::shell

extern "C" murn::shell::Gui* murn_shell_gui() {
  // Lives as long as the process: the exit handler and the workers use its state to the end.
  static auto* gui = new murn::shell::ShellGui();
  return gui;
}
