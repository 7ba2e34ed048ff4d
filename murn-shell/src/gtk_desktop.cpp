/*
 * Implements the Desktop interface on GTK. Work that must run on the main thread (the clipboard,
 * file choosers) goes through on_main_and_wait, which runs it at once there and otherwise queues
 * it and blocks the caller until it finishes; show_message queues without waiting. Links and
 * folders open through xdg-open, and reveal first asks a file manager over the session bus to show
 * the item. Dialogs read their parent window from the constructor's callback each time one is
 * made.
 */
#include "gtk_desktop.h"

#include <gio/gio.h>

#include <future>

#include "launch.h"
#include "main_thread.h"
#include "murn/diag.h"

namespace murn::shell {

namespace {

constexpr const char* xdg_open = "/usr/bin/xdg-open";

// Synchronous, so it can block the caller for up to the 5000 ms call timeout; every failure (no
// session bus, no file manager service, an error reply) is dropped and gives false, so reveal can
// fall back.
bool show_items_over_dbus(const std::filesystem::path& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                 "org.freedesktop.FileManager1", "ShowItems",
                                                 g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 5000, nullptr, &err);
  g_free(uri);
  g_object_unref(bus);
  if (!answer) {
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(answer);
  return true;
}

}  // namespace

bool set_clipboard_text(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GtkClipboard* cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!cb) return false;
  gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(cb);
  return true;
}

// Each ASCII letter becomes a bracket pair of its two cases, so "*.png" turns into
// "*.[pP][nN][gG]"; other characters, non-ASCII bytes included, are copied as they are.
GtkFileFilter* file_filter_for(const FileFilter& filter) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter.name.c_str());
  for (const auto& pattern : filter.patterns) {
    std::string glob;
    for (char c : pattern) {
      if (g_ascii_isalpha(c)) {
        glob += '[';
        glob += g_ascii_tolower(c);
        glob += g_ascii_toupper(c);
        glob += ']';
      } else {
        glob += c;
      }
    }
    gtk_file_filter_add_pattern(f, glob.c_str());
  }
  return f;
}

GtkDesktop::GtkDesktop(std::function<GtkWindow*()> parent)
    : main_thread_(std::this_thread::get_id()), parent_(std::move(parent)) {}

// Running directly on the main thread is required: queuing the work there and then blocking would
// wait on a loop that this same thread has to run.
void GtkDesktop::on_main_and_wait(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == main_thread_) {
    fn();
    return;
  }
  // The queued lambda captures done and fn by reference, which holds because this frame waits
  // until it has run.
  std::promise<void> done;
  queue_on_main([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

Status GtkDesktop::open_uri(const std::string& uri) { return launch_detached({xdg_open, uri}); }

Status GtkDesktop::reveal(const std::filesystem::path& path) {
  if (show_items_over_dbus(path)) return {};
  // Without a file manager service, open the folder that holds the item.
  auto folder = path.has_parent_path() ? path.parent_path() : path;
  // For /home/u/a.txt this opens /home/u; a path with no parent part is opened as it is.
  return launch_detached({xdg_open, folder.string()});
}

Status GtkDesktop::copy_text(const std::string& text) {
  bool ok = false;
  on_main_and_wait([&] { ok = set_clipboard_text(text); });
  if (!ok) return fail("Other");
  return {};
}

namespace {

// Blocks in the dialog's own loop until it answers; only Accept with a local filename gives a
// path, and the dialog is released here on every outcome, so callers must not use it afterwards.
std::optional<std::filesystem::path> run_chooser(GtkFileChooserNative* dialog) {
  std::optional<std::filesystem::path> picked;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      picked = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  return picked;
}

}  // namespace

std::optional<std::filesystem::path> GtkDesktop::pick_folder(const std::string& title, bool may_create) {
  std::optional<std::filesystem::path> picked;
  on_main_and_wait([&] {
    // parent_ may be empty; then, as when it returns null, the chooser has no parent window.
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), parent_ ? parent_() : nullptr,
                                                          GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open", "_Cancel");
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), may_create);
    // Opened on "Recent" it has no folder of its own, and a typed path (Ctrl+L) would open nothing.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), g_get_home_dir());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    picked = run_chooser(d);
  });
  return picked;
}

std::optional<std::filesystem::path> GtkDesktop::pick_file(const std::string& title, const FileFilter& filter) {
  std::optional<std::filesystem::path> picked;
  on_main_and_wait([&] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), parent_ ? parent_() : nullptr,
                                                          GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), file_filter_for(filter));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    picked = run_chooser(d);
  });
  return picked;
}

void GtkDesktop::show_message(const std::string& title, const std::string& text) {
  // title and text are copied in because the queued case runs after this call returns; this is
  // captured too, so the object must still exist when the lambda runs.
  auto show = [this, title, text] {
    GtkWidget* d = gtk_message_dialog_new(parent_ ? parent_() : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                          GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    // Any response, closing the window included, destroys the dialog, so no handle to it is kept.
    g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(d);
  };
  if (std::this_thread::get_id() == main_thread_) {
    show();
    return;
  }
  // Not waited for: the dialog stays open while the caller goes on.
  queue_on_main(std::move(show));
}

}  // namespace murn::shell
