#include "gtk_platform.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <utility>
#include <vector>

#include "bridge.h"
#include "commands.h"
#include "js_values.h"
#include "main_thread.h"
#include "menus.h"
#include "murn/diag.h"
#include "murn/files.h"
#include "window_icon.h"
#include "worker_pool.h"

namespace murn::shell {

// What the asset scheme serves: nothing until the window's configuration is there.
struct AssetServer {
  const AssetTable* assets = nullptr;
};

// A command call the page made before the dispatcher was attached; answered once it is.
struct PendingCall {
  ScriptReply reply;
  BridgeCall call;
};

struct GtkPlatform::Impl {
  const AppContext& ctx;
  NavigationGuard guard;
  ShellOptions options;
  WorkerPool& pool;
  std::function<void()> on_exit;
  GtkPlatform* self = nullptr;

  Dispatcher* dispatcher = nullptr;
  DaemonState* state = nullptr;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::vector<PendingCall> pending;
  GtkWidget* offscreen = nullptr;  // holds a preloaded view until its window is made
  // Page events of a view loaded before its window existed, logged once the window is shown.
  bool loaded_before_window = false;
  bool painted_before_window = false;
  GtkWidget* recent_menu = nullptr;
  GtkAccelGroup* accel = nullptr;
  std::string frame_tag = new_frame_tag();
  HeldAnswers held;  // large answers whose parts the page is fetching
  std::atomic<bool> exiting{false};
  bool loop_running = false;
  std::thread::id main_thread = std::this_thread::get_id();

  Impl(const AppContext& c, NavigationGuard g, ShellOptions o, WorkerPool& p, std::function<void()> e)
      : ctx(c), guard(std::move(g)), options(std::move(o)), pool(p), on_exit(std::move(e)) {}
  ~Impl() {
    // A view loaded for a window that was never made (the service did not start).
    if (view && !window) {
      gtk_widget_destroy(offscreen ? offscreen : GTK_WIDGET(view));
      g_object_unref(view);
    }
  }
};

namespace {

using Impl = GtkPlatform::Impl;

// WebKit's network and web processes take the file-creation mask they are started with, and make
// the page's storage and caches with it. They start under an owner-only mask, put back at once so
// that the files written for the founder keep the usual one. Main thread, before other threads
// write files.
class OwnerOnlyFiles {
 public:
  OwnerOnlyFiles() : saved_(::umask(077)) {}
  ~OwnerOnlyFiles() { ::umask(saved_); }
  OwnerOnlyFiles(const OwnerOnlyFiles&) = delete;
  OwnerOnlyFiles& operator=(const OwnerOnlyFiles&) = delete;

 private:
  mode_t saved_;
};

// ---- the asset scheme ----

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* server = static_cast<AssetServer*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto origin = OwnOrigin::of(uri ? uri : "");
  std::optional<ServedAsset> asset;
  if (server->assets && origin && origin->host == asset_host && !origin->port) {
    asset = server->assets->resolve(webkit_uri_scheme_request_get_path(request));
  }
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto size = static_cast<gint64>(asset->bytes.size());
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // With headers of its own, the response takes its type from them, not from set_content_type.
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- the command bridge ----

// Answers go to the page as JSON text, which the frame's wrapper parses: a value built here would
// reach the page with its object keys reordered. A large answer is held, and the page is told how
// many parts to ask for. `context` follows the rule of js_values.h.
JsValue answer_value(Impl* impl, JSCContext* context, std::vector<std::uint8_t> bytes) {
  if (bytes.size() > answer_part_bytes) {
    HeldAnswers::Handle handle = impl->held.hold(std::move(bytes));
    JsValue value(jsc_value_new_object(context, nullptr, nullptr));
    JsValue id(jsc_value_new_string(context, handle.id.c_str()));
    JsValue parts(jsc_value_new_number(context, static_cast<double>(handle.parts)));
    jsc_value_object_set_property(value.get(), "held", id.get());
    jsc_value_object_set_property(value.get(), "parts", parts.get());
    return value;
  }
  GBytes* text = g_bytes_new(bytes.data(), bytes.size());
  JsValue value(jsc_value_new_string_from_bytes(context, text));
  g_bytes_unref(text);
  return value;
}

// An answer given while the call's signal runs, in the context of the call's message.
void answer_now(Impl* impl, ScriptReply& reply, JSCContext* context, Reply r) {
  if (!r.ok()) {
    reply.refuse(r.error());
    return;
  }
  reply.give(answer_value(impl, context, take_answer_bytes(std::move(r).value())).get());
}

// An answer that comes after the call's signal has returned: by then WebKit may have replaced the
// context of the call's message, so the value is made in the context of a fresh script result.
void answer_later(Impl* impl, ScriptReply reply, Reply r) {
  if (!r.ok()) {
    reply.refuse(r.error());
    return;
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(take_answer_bytes(std::move(r).value()));
  auto waiting = std::make_shared<ScriptReply>(std::move(reply));
  with_fresh_context(impl->view, [impl, bytes, waiting](JSCContext* context, const std::string& failure) {
    if (!context) {
      diag(tag::shell, "An answer could not be handed to the page: " + failure);
      waiting->refuse("The answer could not be handed to the page: " + failure);
      return;
    }
    waiting->give(answer_value(impl, context, std::move(*bytes)).get());
  });
}

// One part of a held answer, as text; the part keeps the answer's bytes alive, not a copy.
void answer_part(Impl* impl, ScriptReply reply, JSCContext* context, const json& args) {
  auto id = args.find("id");
  auto index = args.find("index");
  std::optional<AnswerPart> part;
  if (id != args.end() && id->is_string() && index != args.end() && index->is_number_unsigned()) {
    part = impl->held.take(id->get_ref<const std::string&>(), index->get<std::size_t>());
  }
  if (!part) {
    reply.refuse("That answer is no longer held.");
    return;
  }
  auto* keep = new std::shared_ptr<const std::vector<std::uint8_t>>(part->bytes);
  GBytes* text = g_bytes_new_with_free_func(
      part->bytes->data() + part->offset, part->length,
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(p); }, keep);
  JsValue value(jsc_value_new_string_from_bytes(context, text));
  g_bytes_unref(text);
  reply.give(value.get());
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return std::nullopt;
  JsValue v(jsc_value_object_get_property(object, name));
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v.get())) {
    if (gchar* text = jsc_value_to_string(v.get())) {
      out = text;
      g_free(text);
    }
  }
  return out;
}

Result<json> value_as_json(JSCValue* value) {
  gchar* text = jsc_value_to_json(value, 0);
  if (!text) return fail("the value cannot be written as JSON");
  auto parsed = parse_strict(text);
  g_free(text);
  return parsed;
}

// The answer to a tagged call whose message does not read as JSON, naming the first argument that
// does not when there is one.
std::string unreadable_answer(JSCValue* message, const std::string& whole_failure) {
  std::string cmd = string_property(message, "cmd").value_or("");
  std::optional<std::string> key;
  std::string detail = whole_failure;
  JsValue args(jsc_value_is_object(message) ? jsc_value_object_get_property(message, "args") : nullptr);
  if (args && jsc_value_is_object(args.get())) {
    gchar** names = jsc_value_object_enumerate_properties(args.get());
    for (gchar** n = names; n && *n && !key; ++n) {
      JsValue member(jsc_value_object_get_property(args.get(), *n));
      if (auto read = value_as_json(member.get()); !read) {
        key = *n;
        detail = read.error();
      }
    }
    g_strfreev(names);
  }
  return unreadable_message_text(cmd, key, detail);
}

// `now` is the context of the call's message while its signal runs, else null: an answer given
// before the dispatcher returns is made in it, a later one in a fresh context.
void dispatch_call(Impl* impl, ScriptReply reply, BridgeCall call, JSCContext* now) {
  auto during = std::make_shared<JSCContext*>(now);
  auto waiting = std::make_shared<ScriptReply>(std::move(reply));
  impl->dispatcher->dispatch(call.cmd, std::move(call.args), [impl, during, waiting](Reply r) {
    if (*during) {
      answer_now(impl, *waiting, *during, std::move(r));
    } else {
      answer_later(impl, std::move(*waiting), std::move(r));
    }
  });
  *during = nullptr;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* page = webkit_web_view_get_uri(impl->view);
  if (!page || !impl->guard.is_own(page)) {
    diag(tag::shell, "Refused a command call from a " + url_scheme(page ? page : "") + ": page in MURN's window");
    ScriptReply(reply).refuse(std::string(bridge_refusal_text));
    return TRUE;
  }
  // The tag is read on its own, so that a main-frame call with a malformed argument is answered as
  // a bad argument rather than taken for a foreign frame.
  auto frame = string_property(value, "frame");
  if (!frame || !frame_tag_matches(*frame, impl->frame_tag)) {
    diag(tag::shell, "Refused a command call that did not come from the main frame of MURN's page");
    ScriptReply(reply).refuse(std::string(bridge_refusal_text));
    return TRUE;
  }
  auto message = value_as_json(value);
  if (!message) {
    ScriptReply(reply).refuse(unreadable_answer(value, message.error()));
    return TRUE;
  }
  auto call = read_bridge_message(*message);
  if (!call) {
    ScriptReply(reply).refuse(call.error());
    return TRUE;
  }
  if (call->cmd == answer_part_command) {
    answer_part(impl, ScriptReply(reply), jsc_value_get_context(value), call->args);
    return TRUE;
  }
  if (!impl->dispatcher) {
    impl->pending.push_back({ScriptReply(reply), std::move(*call)});
    return TRUE;
  }
  dispatch_call(impl, ScriptReply(reply), std::move(*call), jsc_value_get_context(value));
  return TRUE;
}

// ---- navigation, new windows and page requests that would open dialogs ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = target ? target : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window: an outside web link still reaches the browser.
    if (decide(url, impl->guard.origins()) == NavigationDecision::OpenInBrowser) {
      open_in_browser(url);
    } else {
      diag(tag::shell, "Refused to open a new window for a " + url_scheme(url) + ": address");
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (impl->guard.allow(impl->ctx.main_window.label, url)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* page = webkit_web_view_get_uri(view);
  bool own = page && impl->guard.is_own(page);
  // Dictation records from the microphone; nothing else is ever granted.
  if (own && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media) &&
        !webkit_user_media_permission_is_for_display_device(media)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }
gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }
gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}
gboolean on_notification(WebKitWebView*, WebKitNotification*, gpointer) { return TRUE; }

void on_view_close(WebKitWebView*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->window) gtk_widget_destroy(impl->window);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  diag(tag::shell, std::string("The page's web process ended (") +
                       (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory") + ")");
}

// The page's start-up lines; for a page that gets there before its window, logged once it is shown.
constexpr const char* page_loaded_line = "The main window's page has loaded";
constexpr const char* first_painted_line = "The first screen has painted";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // A new document will not ask for the parts of the old one's answers.
  if (event == WEBKIT_LOAD_COMMITTED) impl->held.clear();
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (!impl->window) {
    impl->loaded_before_window = true;
    return;
  }
  diag(tag::shell, page_loaded_line);
}

#ifdef MURN_TEST_BUILD
// Test builds time start-up to the frame that draws the interface's first screen: the page
// announces the screen as it is committed, and the line is logged from the first animation frame
// after it, the moment the floor program marks for its own page.
constexpr const char* first_paint_handler = "murnFirstPaint";
constexpr const char* first_paint_script =
    "addEventListener('murn:first-screen', () => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.murnFirstPaint.postMessage('')), {once: true});";

void on_first_paint(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  static bool told = false;
  if (!impl->window) {
    impl->painted_before_window = true;
    return;
  }
  if (!std::exchange(told, true)) diag(tag::shell, first_painted_line);
}

void add_first_paint_hook(WebKitUserContentManager* content, Impl* impl) {
  compat::register_plain_handler(content, first_paint_handler);
  std::string signal = std::string(compat::plain_signal_prefix) + first_paint_handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_first_paint), impl);
  WebKitUserScript* script = webkit_user_script_new(first_paint_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}
#endif

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  // Refused navigations end as cancelled loads; only a page that truly failed is worth a line.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return FALSE;
  }
  diag(tag::shell, "The main window's page did not load (" + url_scheme(uri ? uri : "") + "): " + error->message);
  return FALSE;
}

// ---- automation ----

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->ctx.product_name.c_str());
  webkit_application_info_set_version(info, impl->ctx.version.major, impl->ctx.version.minor, impl->ctx.version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

// ---- menus ----

void on_menu_item(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* raw = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "murn-id"));
  std::string id = raw ? raw : "";
  if (auto event = menu_event_for(id)) {
    if (!impl->window || !impl->view) return;
    impl->self->emit(event->name, event->payload);
    return;
  }
  static const std::pair<const char*, const char*> editing[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  for (const auto& [name, command] : editing) {
    if (id == name) {
      webkit_web_view_execute_editing_command(impl->view, command);
      return;
    }
  }
  if (id == "about") {
    gtk_show_about_dialog(GTK_WINDOW(impl->window), "program-name", impl->ctx.product_name.c_str(), "version",
                          impl->ctx.version.text().c_str(), nullptr);
  } else if (id == "quit") {
    impl->self->request_exit("quit");
  } else if (id == "minimize") {
    gtk_window_iconify(GTK_WINDOW(impl->window));
  } else if (id == "maximize") {
    if (gtk_window_is_maximized(GTK_WINDOW(impl->window))) {
      gtk_window_unmaximize(GTK_WINDOW(impl->window));
    } else {
      gtk_window_maximize(GTK_WINDOW(impl->window));
    }
  }
}

GtkWidget* add_item(Impl* impl, GtkWidget* menu, const char* label, const char* id, const char* accel = nullptr) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_object_set_data_full(G_OBJECT(item), "murn-id", g_strdup(id), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), impl);
  if (accel) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel, &key, &mods);
    gtk_widget_add_accelerator(item, "activate", impl->accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void add_separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

GtkWidget* add_submenu(GtkWidget* shell, const char* label) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  return menu;
}

GtkWidget* build_menu_bar(Impl* impl) {
  GtkWidget* bar = gtk_menu_bar_new();

  GtkWidget* app = add_submenu(bar, "MURN");
  add_item(impl, app, "About MURN", "about");
  add_separator(app);
  GtkWidget* settings = add_submenu(app, "Settings");
  add_item(impl, settings, "API Keys…", "api_keys", "<Control>comma");
  add_item(impl, settings, "Your Name…", "your_name");
  add_separator(app);
  add_item(impl, app, "Quit", "quit", "<Control>q");

  GtkWidget* file = add_submenu(bar, "File");
  add_item(impl, file, "New Project", "new_project", "<Control>n");
  add_item(impl, file, "Open Project…", "open_project", "<Control>o");
  add_separator(file);
  impl->recent_menu = add_submenu(file, "Open Recent");

  GtkWidget* edit = add_submenu(bar, "Edit");
  add_item(impl, edit, "Undo", "undo", "<Control>z");
  add_item(impl, edit, "Redo", "redo", "<Control><Shift>z");
  add_separator(edit);
  add_item(impl, edit, "Cut", "cut", "<Control>x");
  add_item(impl, edit, "Copy", "copy", "<Control>c");
  add_item(impl, edit, "Paste", "paste", "<Control>v");
  add_item(impl, edit, "Select All", "select_all", "<Control>a");

  GtkWidget* view = add_submenu(bar, "View");
  add_item(impl, view, "Decisions", "toggle_decisions", "<Control><Shift>d");

  GtkWidget* window = add_submenu(bar, "Window");
  add_item(impl, window, "Minimize", "minimize", "<Control>m");
  add_item(impl, window, "Maximize", "maximize");
  return bar;
}

void populate_open_recent(Impl* impl, const std::vector<RecentItem>& items) {
  if (!impl->recent_menu) {
    diag(tag::shell, "Open Recent refresh: Open Recent submenu not found");
    return;
  }
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl->recent_menu));
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  for (const auto& item : items) {
    GtkWidget* w = add_item(impl, impl->recent_menu, item.label.c_str(), item.id.c_str());
    gtk_widget_show(w);
  }
}

// ---- the window's icon ----

// Drawn on a worker: the first SVG drawing loads the renderer, which the first frame need not wait for.
void set_window_icon(Impl* impl) {
  impl->pool.submit([impl] {
    auto drawn = window_icons();
    if (!drawn) {
      diag(tag::shell, "The window's icon could not be drawn: " + drawn.error());
      return;
    }
    auto icons = std::make_shared<std::vector<PixbufPtr>>(std::move(*drawn));
    impl->self->run_on_main([impl, icons] {
      if (!impl->window) return;
      GList* list = nullptr;
      for (const auto& icon : *icons) list = g_list_append(list, icon.get());
      gtk_window_set_icon_list(GTK_WINDOW(impl->window), list);
      g_list_free(list);
    });
  });
}

// ---- exit ----

gboolean on_exit_signal(gpointer data) {
  static_cast<GtkPlatform*>(data)->request_exit("signal");
  return G_SOURCE_CONTINUE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->window = nullptr;
  impl->self->request_exit("window closed");
}

}  // namespace

GtkPlatform::GtkPlatform(const AppContext& ctx, NavigationGuard guard, ShellOptions options, WorkerPool& pool,
                         std::function<void()> on_exit)
    : impl_(std::make_unique<Impl>(ctx, std::move(guard), std::move(options), pool, std::move(on_exit))) {
  impl_->self = this;
  desktop_ = std::make_shared<GtkDesktop>([impl = impl_.get()] { return impl->window ? GTK_WINDOW(impl->window) : nullptr; });
  g_unix_signal_add(SIGTERM, on_exit_signal, this);
  g_unix_signal_add(SIGINT, on_exit_signal, this);
  g_unix_signal_add(SIGHUP, on_exit_signal, this);
}

GtkPlatform::~GtkPlatform() = default;

void GtkPlatform::attach(Dispatcher& dispatcher, DaemonState& state) {
  impl_->dispatcher = &dispatcher;
  impl_->state = &state;
  // Calls the page made while the service was starting.
  for (auto& p : std::exchange(impl_->pending, {})) dispatch_call(impl_.get(), std::move(p.reply), std::move(p.call), nullptr);
}

namespace {

WebKitWebContext* make_web_context(const Impl& impl) {
  const ShellOptions& options = impl.options;
  std::string data_dir = options.web_data_dir.string();
  std::string cache_dir = (options.web_data_dir / "cache").string();
  if (!data_dir.empty()) {
    (void)ensure_private_dir(options.web_data_dir);
    // Earlier versions left WebKit's folders and files readable by others.
    narrow_to_owner(options.web_data_dir);
  }
  WebKitWebsiteDataManager* data = data_dir.empty()
                                       ? webkit_website_data_manager_new_ephemeral()
                                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                         "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  auto* server = new AssetServer{&impl.ctx.assets};
  g_object_set_data_full(G_OBJECT(context), "murn-asset-server", server,
                         [](gpointer p) { delete static_cast<AssetServer*>(p); });
  webkit_web_context_register_uri_scheme(context, std::string(asset_scheme).c_str(), serve_asset, server, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(asset_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(asset_scheme).c_str());
  if (options.automation) webkit_web_context_set_automation_allowed(context, TRUE);
  return context;
}

// The main window's view, loading the interface; owned by `impl`, not yet in a window.
void make_main_view(Impl* impl) {
  impl->web_context = make_web_context(*impl);
  if (impl->options.automation) {
    g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(on_automation_started), impl);
  }

  impl->content = webkit_user_content_manager_new();
  compat::register_reply_handler(impl->content, std::string(bridge_handler_name).c_str());
  std::string signal = std::string(compat::reply_signal_prefix) + std::string(bridge_handler_name);
  g_signal_connect(impl->content, signal.c_str(), G_CALLBACK(on_bridge_message), impl);
  std::string tag_script = frame_tag_script(impl->frame_tag);
  WebKitUserScript* script = webkit_user_script_new(tag_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content, script);
  webkit_user_script_unref(script);
#ifdef MURN_TEST_BUILD
  add_first_paint_hook(impl->content, impl);
#endif

  // Making the view starts the network process, and loading it (or putting it in a window) the web
  // process.
  {
    OwnerOnlyFiles owner_only;
    impl->view = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context, "user-content-manager", impl->content,
                     "is-controlled-by-automation", impl->options.automation ? TRUE : FALSE, nullptr)));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
  g_signal_connect(impl->view, "create", G_CALLBACK(on_create), impl);
  g_signal_connect(impl->view, "permission-request", G_CALLBACK(on_permission_request), impl);
  g_signal_connect(impl->view, "script-dialog", G_CALLBACK(on_script_dialog), impl);
  g_signal_connect(impl->view, "print", G_CALLBACK(on_print), impl);
  g_signal_connect(impl->view, "run-file-chooser", G_CALLBACK(on_file_chooser), impl);
  g_signal_connect(impl->view, "show-notification", G_CALLBACK(on_notification), impl);
  g_signal_connect(impl->view, "close", G_CALLBACK(on_view_close), impl);
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl);
  g_signal_connect(impl->view, "load-failed", G_CALLBACK(on_load_failed), impl);
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl);

  std::string page = std::string(asset_base) + "/" + impl->ctx.main_window.page;
  OwnerOnlyFiles owner_only;
  webkit_web_view_load_uri(impl->view, page.c_str());
}

}  // namespace

void GtkPlatform::preload_main_window() {
  if (impl_->view) return;
  make_main_view(impl_.get());
  // Only a view in a window starts its web process; an offscreen one shows nothing. The page is laid
  // out at the window's size meanwhile.
  const WindowConfig& wc = impl_->ctx.main_window;
  gtk_widget_set_size_request(GTK_WIDGET(impl_->view), wc.width, wc.height);
  impl_->offscreen = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(impl_->offscreen), GTK_WIDGET(impl_->view));
  OwnerOnlyFiles owner_only;
  gtk_widget_show_all(impl_->offscreen);
}

void GtkPlatform::create_main_window() {
  Impl* impl = impl_.get();
  const WindowConfig& wc = impl->ctx.main_window;
  if (!impl->view) make_main_view(impl);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), wc.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(impl->window), wc.resizable);
  if (wc.centred) gtk_window_set_position(GTK_WINDOW(impl->window), GTK_WIN_POS_CENTER);
  impl->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(impl->window), impl->accel);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = build_menu_bar(impl);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  if (impl->offscreen) {
    gtk_container_remove(GTK_CONTAINER(impl->offscreen), GTK_WIDGET(impl->view));
    gtk_widget_destroy(std::exchange(impl->offscreen, nullptr));
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(impl->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(impl->window), box);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(on_window_destroy), impl);

  // The configured sizes are the page's. The view never gets less than the least of them, whether
  // or not a window manager reads the hints; the menu bar, measured with its items shown, comes on
  // top of both.
  gtk_widget_show_all(box);
  gint bar_height = 0;
  gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
  WindowSizes sizes = window_sizes(wc, bar_height);
  gtk_widget_set_size_request(GTK_WIDGET(impl->view), wc.min_width, wc.min_height);
  gtk_window_set_default_size(GTK_WINDOW(impl->window), sizes.width, sizes.height);
  GdkGeometry geometry{};
  geometry.min_width = sizes.min_width;
  geometry.min_height = sizes.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

  {
    OwnerOnlyFiles owner_only;
    gtk_widget_show_all(impl->window);
  }
  gtk_widget_grab_focus(GTK_WIDGET(impl->view));
  set_window_icon(impl);
  if (std::exchange(impl->loaded_before_window, false)) diag(tag::shell, page_loaded_line);
#ifdef MURN_TEST_BUILD
  if (std::exchange(impl->painted_before_window, false)) diag(tag::shell, first_painted_line);
#endif
}

void run_main_context_until(const std::atomic<bool>& done) {
  while (!done.load()) g_main_context_iteration(nullptr, TRUE);
}

void wake_main_context() { g_main_context_wakeup(nullptr); }

void GtkPlatform::setup() { refresh_open_recent(); }

void GtkPlatform::run_loop() {
  if (impl_->exiting) return;
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
}

void GtkPlatform::request_exit(const char*) {
  if (impl_->exiting.exchange(true)) return;
  if (impl_->on_exit) impl_->on_exit();
  if (impl_->loop_running) gtk_main_quit();
}

void GtkPlatform::run_on_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == impl_->main_thread) {
    fn();
    return;
  }
  queue_on_main(std::move(fn));
}

namespace {

struct EmitJob {
  std::string event;
};

void on_emitted(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EmitJob> job(static_cast<EmitJob*>(data));
  GError* err = nullptr;
  JsValue value(compat::evaluate_script_finish(WEBKIT_WEB_VIEW(source), result, &err));
  if (err) {
    if (job->event == "menu://open-recent") {
      diag(tag::shell, std::string("Failed to emit menu://open-recent: ") + err->message);
    } else {
      diag(tag::shell, "Failed to emit " + job->event + ": " + err->message);
    }
    g_error_free(err);
  }
}

}  // namespace

void GtkPlatform::emit(std::string_view event, const json& payload) {
  if (!impl_->view) return;
  std::string script = event_script(event, payload);
  compat::evaluate_script(impl_->view, script.c_str(), on_emitted, new EmitJob{std::string(event)});
}

std::string GtkPlatform::version() const { return impl_->ctx.version.text(); }

void GtkPlatform::refresh_open_recent() {
  Impl* impl = impl_.get();
  if (!impl->state) return;
  impl->pool.submit([impl] {
    Result<std::vector<RecentProject>> listed = fail("");
    try {
      listed = list_recent_projects(*impl->state);
    } catch (const std::exception& e) {
      diag(tag::shell, std::string("Open Recent refresh: join error: task panicked: ") + e.what());
      return;
    } catch (...) {
      diag(tag::shell, "Open Recent refresh: join error: task panicked");
      return;
    }
    if (!listed) {
      diag(tag::shell, "Open Recent refresh: daemon list failed: " + listed.error());
      return;
    }
    impl->self->run_on_main([impl, items = recent_items(*listed)] { populate_open_recent(impl, items); });
  });
}

}  // namespace murn::shell
