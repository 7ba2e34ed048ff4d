#include "app.h"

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
#include "murn/daemon.h"
#include "murn/diag.h"
#include "murn/founder.h"
#include "murn/keychain.h"
#include "murn/keyring.h"
#include "murn/logging.h"
#include "murn/provisioning.h"
#include "murn/message_check.h"
#include "murn/state.h"
#include "navigation.h"
#include "startup_error.h"
#include "worker_pool.h"

namespace murn::shell {

namespace {

// A state a correct installation never reaches: the message, then an abnormal end (after the
// service, when there is one, was told to stop).
[[noreturn]] void fatal(std::string_view message, DaemonProcess* daemon = nullptr) {
  std::string line = std::string(message) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  if (daemon) kill_daemon(*daemon);
  std::fflush(nullptr);
  std::_Exit(101);
}

template <class T>
T take_or_fatal(Result<T> r) {
  if (!r) fatal(r.error());
  return std::move(r.value());
}

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (flag == argv[i]) return true;
  }
  return false;
}

// Start-up step 9: the signing key and its install record. false when the application must not open.
bool provision(const fs::path& app_data, const std::shared_ptr<SecretStore>& secrets, bool terminal,
               const std::optional<fs::path>& log_file) {
  auto outcome = provisioning::ensure_provisioned(app_data, secrets);
  if (auto* ok = std::get_if<provisioning::ProvisionOutcome>(&outcome)) {
    if (ok->kind == provisioning::ProvisionOutcome::Kind::AlreadyProvisioned) {
      diag(tag::shell, "Signing key recorded and present (" + ok->fingerprint + "); material not read.");
    } else {
      diag(tag::shell, "Provisioning: " + ok->diagnostic());
    }
    return true;
  }
  const auto& error = std::get<provisioning::ProvisionError>(outcome);
  diag(tag::shell, "PROVISIONING REFUSED — MURN will not open.");
  diag(tag::shell, error.detail());
  diag(tag::shell, "---- shown to the user ----");
  std::string sentence = error.user_message() + "\n";
  (void)!::write(STDERR_FILENO, sentence.data(), sentence.size());
  diag(tag::shell, "---------------------------");
  if (!terminal) startup_error::present(error.user_message(), details_blob(error.detail(), log_file));
  return false;
}

}  // namespace

int run(int argc, char** argv) {
  LaunchSite site = take_or_fatal(locate_launch_site());
  DaemonLayout layout = take_or_fatal(choose_layout(site));
  fs::path app_data = take_or_fatal(create_app_data_dir());

  const bool terminal = stderr_is_terminal();
  std::optional<fs::path> log_file;
  if (!terminal) {
    auto log = redirect_output_to_log(app_data);
    if (log) {
      log_file = *log;
    } else {
      diag(tag::shell, "Could not open a log file: " + log.error());
    }
  }
  diag(tag::shell, "App data directory: " + quoted(app_data));

  founder::use_profile_at(founder::path_in(app_data));
  std::shared_ptr<SecretStore> secrets = make_system_secret_store();
  if (!provision(app_data, secrets, terminal, log_file)) return 1;

  std::optional<fs::path> legacy_providers;
  if (site.repo_root) legacy_providers = *site.repo_root / ".murn" / "keys" / "providers.json";
  if (auto migrated = keychain::migrate_provider_list_if_needed(app_data, legacy_providers); !migrated) {
    diag(tag::shell, "Could not migrate the provider list: " + migrated.error());
  }

  ShellOptions options;
  options.automation = has_flag(argc, argv, "--automation");
  options.web_data_dir = app_data / "webview";

  std::string token = take_or_fatal(new_daemon_token());
  DaemonState state;
  // Never destroyed: blocking workers may still be inside a service call when the process ends.
  auto* pool = new WorkerPool();
  std::optional<Result<AppContext>> context;
  std::optional<GtkPlatform> platform;
  auto make_platform = [&](const AppContext& ctx) {
    platform.emplace(ctx, NavigationGuard(own_origins(ctx.dev_server_url, false), open_in_browser), options, *pool,
                     [&state] { stop_daemon_on_exit(state); });
  };

  StartOptions start_options;
  start_options.repo_root = site.repo_root;
  // While the service starts, the interface loads in the main window's view; no window appears and
  // no command is answered before the service is ready. A window driven by WebDriver is made the
  // usual way, after it.
  start_options.while_starting = [&](const std::atomic<bool>& waited) {
    context.emplace(build_context_on_big_stack());
    if (options.automation || !*context || !ensure_gtk()) return;
    make_platform(**context);
    platform->preload_main_window();
    run_main_context_until(waited);
  };
  start_options.on_waited = wake_main_context;
  DaemonStart started = start_daemon(layout, app_data, token, start_options);
  if (!started.ok()) {
    platform.reset();
    if (!terminal) startup_error::show(*started.failure, log_file);
    return 1;
  }

  if (!context) context.emplace(build_context_on_big_stack());
  if (!*context) {
    diag(tag::shell, "The generated configuration failed during creation: " + context->error());
    kill_daemon(*started.process);
    return 101;
  }
  const AppContext& ctx = **context;

  auto origins = own_origins(ctx.dev_server_url, false);
  diag(tag::shell, "The main window accepts only: " + printed_origins(origins));

  if (!ensure_gtk()) fatal("MURN Shell failed to start: cannot open a display", started.process.get());

  state.token = token;
  state.daemon = started.process;
  state.app_data = app_data;
  state.log_file = log_file;
  state.secrets = secrets;
  state.build_stops = std::make_shared<BuildStops>();
  state.held_keys = std::make_shared<HeldKeys>(secrets);

  if (!platform) make_platform(ctx);
  state.desktop = platform->shared_desktop();
  Dispatcher dispatcher(command_table(), state, *platform, *pool,
                        [&platform](std::function<void()> fn) { platform->run_on_main(std::move(fn)); });
  platform->attach(dispatcher, state);

  platform->create_main_window();
  // The setup hook: menus are built with the window; the held keys are read on a thread of their
  // own that nothing waits for, so the first check rarely waits for the keyring; then the Open
  // Recent refresh.
  std::thread([held = state.held_keys] { held->preload(); }).detach();
  platform->setup();
  platform->run_loop();
  return 0;
}

}  // namespace murn::shell
