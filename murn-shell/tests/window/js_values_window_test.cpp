// Script replies through a real WebKitGTK view: needs a display (scripts/headless); skipped without
// one. A call is held while the page stays idle long enough for WebKit to replace the context it
// reads replies in, as a folder chooser left open or a slow AI answer holds one.
#include "js_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace murn::shell {
namespace {

// Longer than WebKit keeps an idle shared context (ten seconds).
constexpr guint kIdleSeconds = 13;

struct Page {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::optional<ScriptReply> held;
  JSCContext* asked_in = nullptr;     // the context of the held call's message (referenced)
  JSCContext* answered_in = nullptr;  // the context the answer was made in (referenced)
  JSCContext* next_in = nullptr;      // the context of the page's next message (referenced)
  std::string next;

  ~Page() {
    held.reset();
    for (JSCContext* c : {asked_in, answered_in, next_in}) {
      if (c) g_object_unref(c);
    }
    if (window) gtk_widget_destroy(window);
    g_main_loop_unref(loop);
  }
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* page = static_cast<Page*>(data);
  gchar* text = jsc_value_to_string(value);
  std::string body = text ? text : "";
  g_free(text);
  if (body == "ask") {
    page->held.emplace(reply);
    page->asked_in = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    g_timeout_add_seconds(kIdleSeconds, [](gpointer data) -> gboolean {
      auto* page = static_cast<Page*>(data);
      with_fresh_context(page->view, [page](JSCContext* context, const std::string& failure) {
        ASSERT_NE(context, nullptr) << failure;
        page->answered_in = JSC_CONTEXT(g_object_ref(context));
        JsValue answer(jsc_value_new_string(context, "the answer"));
        page->held->give(answer.get());
      });
      return G_SOURCE_REMOVE;
    }, page);
    return TRUE;
  }
  page->next = body;
  page->next_in = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  ScriptReply(reply).refuse("done");
  g_main_loop_quit(page->loop);
  return TRUE;
}

TEST(ScriptReplies, AnAnswerAfterALongWaitIsMadeInTheContextWebKitReadsItIn) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  Page page;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  compat::register_reply_handler(content, "test");
  g_signal_connect(content, (std::string(compat::reply_signal_prefix) + "test").c_str(), G_CALLBACK(on_message), &page);
  page.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  page.window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(page.window), GTK_WIDGET(page.view));
  gtk_widget_show_all(page.window);
  webkit_web_view_load_html(page.view,
                            "<script>const h = window.webkit.messageHandlers.test;"
                            "h.postMessage('ask').then((v) => h.postMessage('got ' + v));</script>",
                            "http://127.0.0.1/");
  guint limit = g_timeout_add_seconds(kIdleSeconds + 60, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, page.loop);
  g_main_loop_run(page.loop);
  if (GSource* pending = g_main_context_find_source_by_id(nullptr, limit)) g_source_destroy(pending);

  EXPECT_EQ(page.next, "got the answer");
  ASSERT_NE(page.answered_in, nullptr);
  // WebKit had replaced the context of the call's message; the answer was made in the one it
  // used next, which the page's next message came in.
  EXPECT_NE(page.answered_in, page.asked_in);
  EXPECT_EQ(page.answered_in, page.next_in);
}

}  // namespace
}  // namespace murn::shell
