// murn::Desktop on GTK: links through xdg-open, the file manager over D-Bus, the GTK clipboard,
// native file choosers and message dialogs. Calls from other threads are carried to the main thread
// and wait for its answer.
#pragma once

#include <functional>
#include <thread>

#include <gtk/gtk.h>

#include "murn/desktop.h"

namespace murn::shell {

class GtkDesktop final : public Desktop {
 public:
  // Must be created on the main thread. `parent` returns the window dialogs belong to (may be null).
  explicit GtkDesktop(std::function<GtkWindow*()> parent = {});

  // Failures are the error's kind ("NotFound", "PermissionDenied", "Other").
  Status open_uri(const std::string& uri) override;
  Status reveal(const std::filesystem::path& path) override;
  Status copy_text(const std::string& text) override;
  std::optional<std::filesystem::path> pick_folder(const std::string& title, bool may_create) override;
  std::optional<std::filesystem::path> pick_file(const std::string& title, const FileFilter& filter) override;
  void show_message(const std::string& title, const std::string& text) override;

  // Runs `fn` on the main thread and waits for it (at once when already there).
  void on_main_and_wait(const std::function<void()>& fn);

 private:
  std::thread::id main_thread_;
  std::function<GtkWindow*()> parent_;
};

// A GTK file filter for `filter` whose patterns match without regard to ASCII case ("*.png" also
// offers Logo.PNG); GTK's own patterns are case-sensitive.
GtkFileFilter* file_filter_for(const FileFilter& filter);

// Puts `text` on the clipboard and asks a clipboard manager to keep it after the process ends.
// Main thread only; false when GTK has no display.
bool set_clipboard_text(const std::string& text);

}  // namespace murn::shell
