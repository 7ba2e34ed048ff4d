/*
 * Shows the two GTK error alerts of start-up. present() initialises GTK once through ensure_gtk
 * and runs a blocking modal dialog. It copies the details when "Copy details" is pressed and then
 * drains pending events. show() feeds it the message and details of a StartupFailure.
 * show_build_refusal logs the refusal, writes the user text to standard error and queues a
 * non-modal dialog on the main loop; that dialog's response handler copies or dismisses and then
 * destroys it. Both dialogs come from new_alert, and test builds can answer the blocking one from
 * environment variables.
 */
#include "startup_error.h"

#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "gtk_desktop.h"
#include "main_thread.h"
#include "murn/daemon.h"
#include "murn/daemon_launch.h"
#include "murn/diag.h"
#include "murn/json.h"
#include "murn/logging.h"

namespace murn::shell {

namespace {

// These positive ids are the dialog response codes given to gtk_dialog_add_button. GTK's own
// predefined responses are negative, so the two sets cannot be confused.
enum Response { kOk = 1, kCopy = 2 };

constexpr std::string_view refusal_title = "The build didn't run";

// The title serves as both the primary text and the window title. Text is passed through "%s", so
// a '%' in the message is printed as it is.
GtkWidget* new_alert(std::string_view title, const std::string& message) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                        std::string(title).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), std::string(title).c_str());
  gtk_dialog_add_button(GTK_DIALOG(d), "OK", kOk);
  gtk_dialog_add_button(GTK_DIALOG(d), "Copy details", kCopy);
  gtk_dialog_set_default_response(GTK_DIALOG(d), kOk);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  return d;
}

#ifdef MURN_TEST_BUILD
// Test builds can answer the alert by themselves ("ok" or "copy") and record what it showed, since
// nobody clicks under the headless wrapper.
void answer_for_tests(GtkWidget* dialog, std::string_view title, const std::string& message,
                      const std::string& details) {
  if (const char* record = std::getenv("MURN_TEST_DIALOG_RECORD")) {
    // Each alert appends one JSON line. The replace handler turns invalid UTF-8 into replacement
    // characters instead of letting dump throw.
    std::string line = json{{"title", title}, {"message", message}, {"details", details}}.dump(
                           -1, ' ', false, json::error_handler_t::replace) + "\n";
    if (FILE* f = std::fopen(record, "a")) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }
  const char* answer = std::getenv("MURN_TEST_DIALOG_ANSWER");
  if (!answer) return;
  // Any answer other than "copy" counts as OK.
  int response = std::string_view(answer) == "copy" ? kCopy : kOk;
  g_object_set_data(G_OBJECT(dialog), "murn-test-response", GINT_TO_POINTER(response));
  // present() calls this before gtk_dialog_run, so the timeout fires 200 ms later inside that
  // run's loop. The stored response then ends the dialog.
  g_timeout_add(
      200,
      [](gpointer p) -> gboolean {
        auto* d = GTK_DIALOG(p);
        gtk_dialog_response(d, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "murn-test-response")));
        return G_SOURCE_REMOVE;
      },
      dialog);
}
#else
void answer_for_tests(GtkWidget*, std::string_view, const std::string&, const std::string&) {}
#endif

void log_copy(bool ok) {
  diag(tag::shell, std::string("Copy details pressed; clipboard write ok = ") + (ok ? "true" : "false") + ".");
}

}  // namespace

bool ensure_gtk() {
  // A function-local static is initialised once and in a thread-safe way, so every caller gets the
  // first result.
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// Start-up ends right after its alert, so a copy counts only when the display keeps the clipboard
// (a clipboard manager took the text); without one the text goes with this process.
bool copy_to_clipboard(const std::string& text) {
  if (!ensure_gtk() || !set_clipboard_text(text)) return false;
  GdkDisplay* display = gdk_display_get_default();
  return display && gdk_display_supports_clipboard_persistence(display);
}

namespace startup_error {

void present(const std::string& message, const std::string& details) {
  if (!ensure_gtk()) return;
  diag(tag::shell, "Showing the " + quoted(title) + " dialog.");
  GtkWidget* d = new_alert(title, message);
  answer_for_tests(d, title, message, details);
  int response = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  if (response == kCopy) {
    log_copy(copy_to_clipboard(details));
  } else {
    diag(tag::shell, "Dialog dismissed.");
  }
  while (gtk_events_pending()) gtk_main_iteration();
}

void show(const StartupFailure& failure, const std::optional<std::filesystem::path>& log_file) {
  present(startup_failure_message(failure), startup_failure_details(failure, log_file));
}

}  // namespace startup_error

std::string show_build_refusal(const std::string& detail, const std::string& user_text,
                               const std::optional<std::filesystem::path>& log_file) {
  diag(tag::shell, "BUILD REFUSED — the signing key does not match this install.");
  diag(tag::shell, detail);
  diag(tag::shell, "---- shown to the user ----");
  std::string sentence = user_text + "\n";
  (void)!::write(2, sentence.data(), sentence.size());
  diag(tag::shell, "---------------------------");
  // The message and details are captured by value because the lambda runs later on the main
  // thread. This function returns without waiting.
  queue_on_main([message = user_text, details = details_blob(detail, log_file)] {
    GtkWidget* d = new_alert(refusal_title, message);
    gtk_window_set_modal(GTK_WINDOW(d), FALSE);
    // g_free is the destroy function here, so the copied details live exactly as long as the
    // dialog.
    g_object_set_data_full(G_OBJECT(d), "murn-details", g_strdup(details.c_str()), g_free);
    // The lambda captures nothing, so unary + turns it into a plain function pointer that
    // G_CALLBACK accepts.
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer) {
                       if (response == kCopy) {
                         const char* details = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "murn-details"));
                         log_copy(set_clipboard_text(details ? details : ""));
                       } else {
                         diag(tag::shell, "Build refusal dialog dismissed.");
                       }
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     nullptr);
    gtk_widget_show_all(d);
  });
  return user_text;
}

}  // namespace murn::shell
