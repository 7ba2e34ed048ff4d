// The executable: start-up up to the service's launch, with none of the GUI libraries loaded; then
// the window side (gui.h) is loaded from its module while the service starts.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "build_identity.h"
#include "gui.h"
#include "murn/daemon.h"
#include "murn/daemon_launch.h"
#include "murn/diag.h"
#include "murn/founder.h"
#include "murn/keychain.h"
#include "murn/keyring.h"
#include "murn/logging.h"
#include "murn/provisioning.h"
#include "web_renderer.h"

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

// The window side's module: beside the executable in a development build, else in the lib folder
// beside bin (the installed tree).
fs::path gui_module_path(const LaunchSite& site) {
  return (site.dev_build ? site.exe_dir : site.exe_dir / ".." / "lib") / gui_module_name;
}

// What to do about a window module that cannot be used.
constexpr std::string_view reinstall_hint =
    "Reinstall MURN (in a checkout: build it again) so that murn_shell and its window module come from the "
    "same build.";

// Start-up looks for the module before it starts the service; it is loaded only while the service
// starts. The text says what is wrong and what to do; none when the file is there.
std::optional<std::string> missing_gui_module(const LaunchSite& site) {
  auto path = gui_module_path(site);
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && ::access(path.c_str(), R_OK) == 0) return std::nullopt;
  return "the window module " + quoted(path) + " is missing or cannot be read. " + std::string(reinstall_hint);
}

// Loads the window side once, after comparing its build identity with this executable's. None, with
// `error` set, when the module cannot be loaded or is from another build.
Gui* load_gui(const LaunchSite& site, std::string& error) {
  static Gui* gui = nullptr;
  if (gui) return gui;
  auto path = gui_module_path(site);
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    error = "cannot load " + quoted(path) + ": " + (why ? why : "unknown error") + ". " + std::string(reinstall_hint);
    return nullptr;
  }
  auto identity = reinterpret_cast<GuiIdentity>(::dlsym(module, gui_identity_symbol));
  const std::string ours = build_identity();
  if (!identity) {
    error = "the window module " + quoted(path) + " names no build identity, so it is from another build than " +
            "this program (" + ours + "). " + std::string(reinstall_hint);
    return nullptr;
  }
  if (const char* theirs = identity(); !theirs || ours != theirs) {
    error = "the window module " + quoted(path) + " is from another build (" + (theirs ? theirs : "none") +
            ") than this program (" + ours + "). " + std::string(reinstall_hint);
    return nullptr;
  }
  auto entry = reinterpret_cast<GuiEntry>(::dlsym(module, gui_entry_symbol));
  if (!entry) {
    error = quoted(path) + " has no " + gui_entry_symbol + ". " + std::string(reinstall_hint);
    return nullptr;
  }
  gui = entry();
  return gui;
}

Gui& gui_or_fatal(const LaunchSite& site, DaemonProcess* daemon = nullptr) {
  std::string error;
  Gui* gui = load_gui(site, error);
  if (!gui) fatal("MURN Shell failed to start: " + error, daemon);
  return *gui;
}

// Start-up step 9: the signing key and its install record. false when the application must not open.
bool provision(const LaunchSite& site, const Launch& launch) {
  auto outcome = provisioning::ensure_provisioned(launch.app_data, launch.secrets);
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
  if (!launch.terminal) {
    gui_or_fatal(site).present(error.user_message(), details_blob(error.detail(), launch.log_file));
  }
  return false;
}

int run(int argc, char** argv) {
  LaunchSite site = take_or_fatal(locate_launch_site());
  DaemonLayout layout = take_or_fatal(choose_layout(site));
  Launch launch;
  launch.app_data = take_or_fatal(create_app_data_dir());
  launch.automation = has_flag(argc, argv, "--automation");

  launch.terminal = stderr_is_terminal();
  if (!launch.terminal) {
    auto log = redirect_output_to_log(launch.app_data);
    if (log) {
      launch.log_file = *log;
    } else {
      diag(tag::shell, "Could not open a log file: " + log.error());
    }
  }
  diag(tag::shell, "App data directory: " + quoted(launch.app_data));
  if (auto missing = missing_gui_module(site)) fatal("MURN Shell failed to start: " + *missing);

  founder::use_profile_at(founder::path_in(launch.app_data));
  launch.secrets = make_system_secret_store();
  if (!provision(site, launch)) return 1;

  std::optional<fs::path> legacy_providers;
  if (site.repo_root) legacy_providers = *site.repo_root / ".murn" / "keys" / "providers.json";
  if (auto migrated = keychain::migrate_provider_list_if_needed(launch.app_data, legacy_providers); !migrated) {
    diag(tag::shell, "Could not migrate the provider list: " + migrated.error());
  }

  launch.token = take_or_fatal(new_daemon_token());

  // The GUI libraries load while the service starts; the wait runs on a thread of its own meanwhile.
  std::atomic<Gui*> loaded{nullptr};
  std::string load_error;
  StartOptions start_options;
  start_options.repo_root = site.repo_root;
  start_options.while_starting = [&](const std::atomic<bool>& waited) {
    Gui* gui = load_gui(site, load_error);
    loaded.store(gui);
    if (gui) gui->while_starting(launch, waited);
  };
  start_options.on_waited = [&] {
    if (Gui* gui = loaded.load()) gui->wake();
  };
  DaemonStart started = start_daemon(layout, launch.app_data, launch.token, start_options);
  if (!started.ok()) {
    if (!launch.terminal) {
      // A failed spawn never reached the module's loading; a finished one hands back the loaded module.
      if (Gui* gui = load_gui(site, load_error)) {
        gui->show_startup_failure(*started.failure, launch.log_file);
      } else {
        diag(tag::shell, "Could not show the start-up alert: " + load_error);
      }
    }
    return 1;
  }
  if (!loaded.load()) fatal("MURN Shell failed to start: " + load_error, started.process.get());
  return loaded.load()->run(launch, started);
}

}  // namespace

}  // namespace murn::shell

int main(int argc, char** argv) {
  // WebDriver's screenshots never finish under the older renderer, so a driven window keeps WebKit's own choice.
  if (!murn::shell::has_flag(argc, argv, "--automation")) murn::shell::choose_web_renderer();
  int status = murn::shell::run(argc, argv);
  // Blocking workers may still be inside a long service call; ending here skips the static
  // destructors they could otherwise race with.
  std::fflush(nullptr);
  std::_Exit(status);
}
