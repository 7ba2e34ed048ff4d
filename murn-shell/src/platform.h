// The application shell facility as commands and start-up see it: the main window, events to its
// page, the main-thread dispatcher and the desktop services. One implementation uses GTK and
// WebKitGTK (gtk_platform.cpp); tests use a fake.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "murn/json.h"

namespace murn {
class Desktop;
}

namespace murn::shell {

class Platform {
 public:
  virtual ~Platform() = default;

  // Runs `fn` on the main thread (at once when called there); safe from any thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Sends an event to the main window's page; main thread only. A failed send is logged.
  virtual void emit(std::string_view event, const json& payload) = 0;
  // The application's version ("0.1.0").
  virtual std::string version() const = 0;
  virtual Desktop& desktop() = 0;
  // Starts an Open Recent refresh; not waited for. Safe from any thread.
  virtual void refresh_open_recent() = 0;
  // Ends the event loop through the exit handler.
  virtual void quit() = 0;
};

}  // namespace murn::shell
