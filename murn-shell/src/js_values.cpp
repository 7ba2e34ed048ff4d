/*
 * Holds each answer to a page call with a reference of its own, releasing it once, and finds a
 * freshly handed-over JavaScript context by running a trivial script and passing its result's
 * context on.
 */
#include "js_values.h"

#include <utility>

namespace murn::shell {

ScriptReply::ScriptReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}

ScriptReply::ScriptReply(ScriptReply&& other) noexcept : reply_(std::exchange(other.reply_, nullptr)) {}

// The self-move guard keeps a reply from being released and then taken back; otherwise the reply
// held now is released before taking the other's, so it does not leak.
ScriptReply& ScriptReply::operator=(ScriptReply&& other) noexcept {
  if (this != &other) {
    if (reply_) webkit_script_message_reply_unref(reply_);
    reply_ = std::exchange(other.reply_, nullptr);
  }
  return *this;
}

ScriptReply::~ScriptReply() {
  if (reply_) webkit_script_message_reply_unref(reply_);
}

void ScriptReply::give(JSCValue* value) {
  if (!reply_) return;
  webkit_script_message_reply_return_value(reply_, value);
  // Nulling reply_ makes any later give, refuse or destructor a no-op, which keeps the call
  // answered at most once.
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
}

void ScriptReply::refuse(const std::string& text) {
  if (!reply_) return;
  webkit_script_message_reply_return_error_message(reply_, text.c_str());
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
}

namespace {

using FreshContext = std::function<void(JSCContext*, const std::string&)>;

void on_fresh_result(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the callback allocated in with_fresh_context, so it is freed on both
  // the success and failure paths.
  std::unique_ptr<FreshContext> then(static_cast<FreshContext*>(data));
  GError* error = nullptr;
  JsValue value(compat::evaluate_script_finish(WEBKIT_WEB_VIEW(source), result, &error));
  if (value) {
    (*then)(jsc_value_get_context(value.get()), "");
    return;
  }
  std::string why = error && error->message ? error->message : "no result";
  if (error) g_error_free(error);
  (*then)(nullptr, why);
}

}  // namespace

void with_fresh_context(WebKitWebView* view, FreshContext then) {
  if (!view) {
    then(nullptr, "no page");
    return;
  }
  // The callback is heap-allocated to travel through GLib's callback data pointer; on_fresh_result
  // deletes it.
  compat::evaluate_script(view, "0", on_fresh_result, new FreshContext(std::move(then)));
}

}  // namespace murn::shell
