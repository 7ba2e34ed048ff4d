// JavaScriptCore values and WebKit's script replies, as the shell holds them.
//
// WebKit makes every value it hands over (a script message, a script's result) in one shared
// JavaScript context, reads the value of every reply in that same context, and replaces the context
// once it has been idle for ten seconds. A value made in a context WebKit has since replaced is read
// across two engines: its strings stay in the new context's tables after the old context has freed
// them, and the process crashes when the new context goes in turn. So:
// - a value is made only in the context of a value WebKit handed over in the same main-loop turn:
//   the call's own message while its signal runs, or a script result just received (with_fresh_context);
// - no value outlives that turn: a call that waits for its answer keeps only its ScriptReply;
// - all of it is touched on the main thread alone, and each object is released once, by its owner.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gtk_compat.h"

namespace murn::shell {

struct JsValueUnref {
  void operator()(JSCValue* value) const { g_object_unref(value); }
};
// A value with a reference of its own (what the jsc_value_new_* and *_get_property calls return).
using JsValue = std::unique_ptr<JSCValue, JsValueUnref>;

// The answer to one call of the page, given at most once. It holds a reference of its own to the
// reply; dropped unanswered, WebKit answers the call with undefined.
class ScriptReply {
 public:
  // `reply` is borrowed (as a signal hands it over).
  explicit ScriptReply(WebKitScriptMessageReply* reply);
  ScriptReply(ScriptReply&& other) noexcept;
  ScriptReply& operator=(ScriptReply&& other) noexcept;
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  ~ScriptReply();

  // Answers with `value`, made by the rule above, and lets the reply go.
  void give(JSCValue* value);
  // Rejects the call with `text` and lets the reply go. It makes no value, so any moment will do.
  void refuse(const std::string& text);

 private:
  WebKitScriptMessageReply* reply_;
};

// Calls `then` with a context WebKit has just handed over: that of a trivial script's result in the
// page of `view`, in the turn the result arrives; with null and WebKit's reason when the page could
// not run it (its process ended, a new page is loading).
void with_fresh_context(WebKitWebView* view, std::function<void(JSCContext* context, const std::string& failure)> then);

}  // namespace murn::shell
