// DaemonState: the shell's one shared object, handed by reference to every command body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace murn {

struct DaemonProcess;  // the running service process (daemon.h)
class BuildStops;      // running builds and their stop flags
class HeldKeys;        // stored provider keys held for the outgoing-text check (message_check.h)
class SecretStore;     // the keyring (keyring.h)
class Desktop;         // links, file manager, clipboard, dialogs (desktop.h)

struct DaemonState {
  std::string token;  // 64 lowercase hex characters; never logged
  std::mutex daemon_mu;  // only the exit handler locks it
  std::shared_ptr<DaemonProcess> daemon;
  std::filesystem::path app_data;
  std::optional<std::filesystem::path> log_file;
  // The service's port for calls made with this state; unset means the process-wide port that
  // start-up set (tests point it at a stub).
  std::optional<std::uint16_t> port;
  std::shared_ptr<BuildStops> build_stops;
  std::shared_ptr<HeldKeys> held_keys;
  // Platform services shared by the command bodies.
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<Desktop> desktop;
};

}  // namespace murn
