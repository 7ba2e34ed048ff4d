// Every GTK, GLib and WebKitGTK version check of the shell, in one place.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// The reply-capable script message handler and evaluate_javascript arrived in WebKitGTK 2.40.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "MURN needs WebKitGTK 2.40 or later (webkit2gtk-4.1)"
#endif

// G_SPAWN_STDIN_FROM_DEV_NULL and g_uri_* need GLib 2.74 / 2.66.
#if !GLIB_CHECK_VERSION(2, 74, 0)
#error "MURN needs GLib 2.74 or later"
#endif

namespace murn::shell::compat {

inline void evaluate_script(WebKitWebView* view, const char* script, GAsyncReadyCallback done, gpointer data) {
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, done, data);
}

inline JSCValue* evaluate_script_finish(WebKitWebView* view, GAsyncResult* result, GError** error) {
  return webkit_web_view_evaluate_javascript_finish(view, result, error);
}

// Registers `name` in the page's main world, answered through script-message-with-reply-received.
inline void register_reply_handler(WebKitUserContentManager* manager, const char* name) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name, nullptr);
}

// The body of a script-message-received signal; the 4.1 API still hands it in a WebKitJavascriptResult.
inline JSCValue* script_message_value(WebKitJavascriptResult* result) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

inline constexpr const char* reply_signal_prefix = "script-message-with-reply-received::";

// Registers `name` in the page's main world, heard through script-message-received.
inline void register_plain_handler(WebKitUserContentManager* manager, const char* name) {
  webkit_user_content_manager_register_script_message_handler(manager, name);
}

inline constexpr const char* plain_signal_prefix = "script-message-received::";

}  // namespace murn::shell::compat
