/*
 * Opens one project HTML page in a hidden WebKit view and reports whether it ran without uncaught
 * errors. WebviewPageOpener::open runs on a worker thread: it queues build_window on the main loop
 * and waits on the Opening's mutex and condition variable for a Setup. It then reads the checker's
 * messages until the top frame reports done, a refusal grace runs out, the view closes, or the
 * time budget expires. Views come from a small pool of prepared spares. Each spare has its own
 * ephemeral context, a proxy that reaches nothing, and a project scheme that serves only regular
 * files under the page's folder. A rule list compiled once per run blocks outside assets; WebKit
 * objects are touched only on the main thread, and each opening ends by queueing destroy_window,
 * which also refills the pool.
 */
#include "page_check.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gtk_compat.h"
#include "main_thread.h"
#include "murn/diag.h"
#include "murn/files.h"
#include "murn/text.h"

namespace murn::shell::page_check {

namespace core = murn::page_check;
using Clock = std::chrono::steady_clock;
// How long a page that asked for another address still has to report before it is judged.
constexpr auto refused_grace = std::chrono::milliseconds(500);

// WebKit content-blocker rules that block any request whose URL begins with http, https, ws, wss,
// ftp or ftps; the project scheme and about: match none of them.
const std::string_view outside_rules =
    "[\n"
    R"({"trigger":{"url-filter":"^https?:"},"action":{"type":"block"}},)" "\n"
    R"({"trigger":{"url-filter":"^wss?:"},"action":{"type":"block"}},)" "\n"
    R"({"trigger":{"url-filter":"^ftps?:"},"action":{"type":"block"}})" "\n"
    "]\n";

namespace {

// The name under which the compiled rule list is saved in the filter store.
constexpr const char* kFilterId = "MURNPageCheckOutsideAssets";
// A proxy nothing listens on: whatever slips past the filter cannot reach a network.
constexpr const char* kDeadProxy = "http://127.0.0.1:1";

// Gives each opening a distinct window title "page-check-N"; relaxed ordering is enough because
// only uniqueness matters.
std::atomic<std::uint64_t> next_label{0};

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree<char>>;

// CreateFailed means no view could be had, and Failed means a view exists but could not be wired.
// open() reports the first as the webview not being created and the second as the window not being
// prepared.
struct Setup {
  enum class Kind { Ok, CreateFailed, Failed } kind = Kind::Ok;
  std::string text;  // Ok: why outside assets are not blocked (empty when they are)
};

// One opening. The worker reads the queue and the setup; everything WebKit lives on the main thread.
struct Slot;

// Shared through OpeningPtr by the worker and the main thread. mu guards setup, messages and
// closed, and cv signals any change to them or to refused.
struct Opening {
  fs::path page, root;
  std::string label, url, checker;
  fs::path filter_dir;
  // Counts navigations and new-window requests that were refused; the worker's wait predicate
  // reads it.
  std::atomic<unsigned> refused{0};

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Setup> setup;
  std::deque<std::string> messages;
  bool closed = false;

  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  Slot* slot = nullptr;  // freed with the context
  bool destroyed = false;

  void set_setup(Setup s) {
    std::lock_guard lk(mu);
    // Only the first setup is kept; a later one still wakes waiters but is dropped.
    if (!setup) setup = std::move(s);
    cv.notify_all();
  }
  // A refused navigation may stop the page's own load, so the opener is woken to judge at once.
  void refuse() {
    std::lock_guard lk(mu);
    refused.fetch_add(1);
    cv.notify_all();
  }
  void push(std::string m) {
    std::lock_guard lk(mu);
    // Messages that arrive after close are dropped, so a closed opening never gains new work.
    if (closed) return;
    messages.push_back(std::move(m));
    cv.notify_all();
  }
  void close() {
    std::lock_guard lk(mu);
    // With closed set and no message left, the worker reports that the webview closed before the
    // page reported.
    closed = true;
    cv.notify_all();
  }
};
using OpeningPtr = std::shared_ptr<Opening>;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The extension is matched in lowercase without its dot, so "INDEX.HTML" gives text/html; an
// unknown or missing extension gives application/octet-stream.
std::string mime_for(const fs::path& file) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"html", "text/html"},      {"htm", "text/html"},         {"xhtml", "application/xhtml+xml"},
      {"xht", "application/xhtml+xml"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"},        {"svg", "image/svg+xml"},     {"json", "application/json"},
      {"png", "image/png"},       {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"woff", "font/woff"},      {"woff2", "font/woff2"},      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  };
  std::string ext = file.extension().string();
  if (!ext.empty()) ext = text::ascii_lower(std::string_view(ext).substr(1));
  for (auto& [e, m] : table) {
    if (e == ext) return std::string(m);
  }
  return "application/octet-stream";
}

// Opens a regular file without blocking (a named pipe would hang the main thread) and without
// following a final link. Returns the descriptor and its size, or -1.
int open_regular(const fs::path& path, goffset& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The size is passed to WebKit as the response length.
  size = st.st_size;
  return fd;
}

// What a context's project scheme serves: the opening that adopted the view, none before that.
struct Slot {
  // Reset by destroy_window, so a request that arrives after the window is gone finds no opening
  // and gets the not-found error.
  OpeningPtr opening;
};

// Each failure (no opening, a destroyed one, a URL outside the folder, or a file that is not
// regular) ends the request with the same not-found error.
void serve_project(WebKitURISchemeRequest* request, gpointer data) {
  const OpeningPtr& o = static_cast<Slot*>(data)->opening;
  std::optional<fs::path> file;
  if (o && !o->destroyed) file = project_file(o->root, webkit_uri_scheme_request_get_uri(request));
  goffset size = 0;
  int fd = file ? open_regular(*file, size) : -1;
  if (fd < 0) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a file of this project");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // TRUE hands the descriptor to the stream, which closes it when finalized.
  GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  std::string mime = mime_for(*file);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Response decisions return FALSE so that WebKit applies its default. Navigations are allowed only
// to the project scheme or about:blank, so an https link, for example, is ignored and counted as a
// refusal.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* o = static_cast<Opening*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool allowed = starts_with(uri, std::string(project_scheme) + ":") || uri == "about:blank";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No window ever opens; asking for an outside one still counts against the page.
    if (!allowed) o->refuse();
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    o->refuse();
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Every permission request is denied, including camera and microphone.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Confirm dialogs are answered "no", and returning TRUE marks every dialog handled, so none is
// ever shown.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
      webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  }
  return TRUE;
}

gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

// Swallows the print and show-notification signals so that neither does anything.
gboolean handled(WebKitWebView*, gpointer, gpointer) { return TRUE; }

// Returning null from "create" means window.open gets no new view.
GtkWidget* no_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A web process that ends closes the opening, so the worker stops waiting instead of running to
// the deadline.
void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<Opening*>(data)->close();
}

// Only string messages are passed on; any other value is dropped without a trace.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = compat::script_message_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  GText body(jsc_value_to_string(value));
  if (body) static_cast<Opening*>(data)->push(body.get());
}

// ---- the content filter, compiled once per run (main thread only) ------------------------------

struct FilterState {
  // Once compiled, the filter stays for the rest of the run and is added to every later opening
  // without recompiling.
  WebKitUserContentFilter* filter = nullptr;
  WebKitUserContentFilterStore* store = nullptr;
  fs::path store_dir;
  bool compiling = false;
  // Openings that arrived while a compile was in flight; each loads when the compile ends.
  std::vector<OpeningPtr> waiting;
};

FilterState& filters() {
  static FilterState state;
  return state;
}

// The setup is published before the load starts; an empty text means outside assets are blocked.
void load_page(const OpeningPtr& o, std::string assets_text) {
  o->set_setup(Setup{Setup::Kind::Ok, std::move(assets_text)});
  webkit_web_view_load_uri(o->view, o->url.c_str());
}

// On failure the cached filter stays null, so the next opening starts another compile. The waiting
// pages still load, unblocked, and carry the reason in their setup.
void filter_ready(GObject* store, GAsyncResult* result, gpointer) {
  FilterState& f = filters();
  GError* err = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &err);
  std::string text;
  if (filter) {
    f.filter = filter;
  } else {
    text = "WebKit did not compile the rule list";
    if (err) g_error_free(err);
  }
  f.compiling = false;
  // The list is taken out before the loop, so any later compile starts with an empty waiting list.
  std::vector<OpeningPtr> waiting = std::move(f.waiting);
  f.waiting.clear();
  for (const OpeningPtr& o : waiting) {
    // An opening destroyed while it waited is skipped and never loads.
    if (o->destroyed) continue;
    if (f.filter) webkit_user_content_manager_add_filter(o->content, f.filter);
    load_page(o, text);
  }
}

void block_outside_assets(const OpeningPtr& o) {
  FilterState& f = filters();
  if (f.filter) {
    webkit_user_content_manager_add_filter(o->content, f.filter);
    load_page(o, "");
    return;
  }
  // Without a data folder the page loads unblocked, with the reason logged by open().
  if (o->filter_dir.empty()) {
    load_page(o, "WebKit has no rule list store");
    return;
  }
  // The store is recreated only when an opening brings a different folder; the cached filter is
  // not tied to the folder.
  if (!f.store || f.store_dir != o->filter_dir) {
    if (f.store) g_object_unref(f.store);
    (void)ensure_private_dir(o->filter_dir);
    f.store = webkit_user_content_filter_store_new(o->filter_dir.c_str());
    f.store_dir = o->filter_dir;
  }
  f.waiting.push_back(o);
  // Only the first of several concurrent openings starts a compile; the rest wait in the list.
  if (f.compiling) return;
  f.compiling = true;
  // The bytes point at the constant rule text without copying it.
  GBytes* rules = g_bytes_new_static(outside_rules.data(), outside_rules.size());
  webkit_user_content_filter_store_save(f.store, kFilterId, rules, nullptr, filter_ready, nullptr);
  g_bytes_unref(rules);
}

// ---- the window --------------------------------------------------------------------------------

void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
  std::string text(source);
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void ensure_spare();

// Idempotent through destroyed. Handlers tied to this Opening are disconnected first, so no
// callback reaches it during teardown; the slot is cleared before the context can be freed, and
// close() comes last to wake the worker.
void destroy_window(const OpeningPtr& o) {
  if (o->destroyed) return;
  o->destroyed = true;
  if (o->view) {
    g_signal_handlers_disconnect_by_data(o->view, o.get());
    // A page still running script would keep its process busy; end it now rather than later.
    webkit_web_view_terminate_web_process(o->view);
  }
  if (o->content) g_signal_handlers_disconnect_by_data(o->content, o.get());
  if (o->slot) o->slot->opening.reset();  // the context may outlive the window a moment
  o->slot = nullptr;
  if (o->window) gtk_widget_destroy(o->window);
  if (o->content) g_object_unref(o->content);
  if (o->context) g_object_unref(o->context);
  o->window = nullptr;
  o->view = nullptr;
  o->content = nullptr;
  o->context = nullptr;
  o->close();
  ensure_spare();
}

// A view with a fresh ephemeral context whose web process already runs: starting that process is
// most of the cost of an opening, so the next opening's view is made while nothing waits on it.
struct Spare {
  // expiry is the GLib source id of the spare's expiry timer, or 0 when none is set.
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  Slot* slot = nullptr;
  guint expiry = 0;
};

// An unused spare is dropped after this many seconds.
constexpr guint kSpareSeconds = 120;

// The oldest spare is at the front; views are taken from there.
std::deque<Spare>& spare_views() {
  static std::deque<Spare> spares;
  return spares;
}

// Returns nullopt without a display or when WebKit makes no view. Each view gets its own ephemeral
// context, so openings share no cookies, storage or cache.
std::optional<Spare> make_view() {
  if (!gdk_display_get_default()) return std::nullopt;
  Spare v;
  v.context = webkit_web_context_new_ephemeral();
  // The document-viewer model keeps WebKit's memory caching to a minimum.
  webkit_web_context_set_cache_model(v.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(kDeadProxy, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(v.context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  std::string scheme(project_scheme);
  // The slot is owned by the scheme registration, whose destroy callback deletes it when the
  // context goes away.
  v.slot = new Slot;
  webkit_web_context_register_uri_scheme(v.context, scheme.c_str(), serve_project, v.slot,
                                         [](gpointer p) { delete static_cast<Slot*>(p); });
  // Secure, so media devices exist and the media script can pin them shut.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(v.context),
                                                        scheme.c_str());
  v.content = webkit_user_content_manager_new();
  // These three scripts go into the page's own world; the checker is added to its own world when
  // an opening adopts the view.
  add_script(v.content, dialog_script, nullptr);
  add_script(v.content, reach_script, nullptr);
  add_script(v.content, media_script, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // Media streams are enabled so that media devices exist for the media script, while windows,
  // developer tools, console output to stdout and the page cache are all turned off.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  v.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", v.context, "user-content-manager",
                                        v.content, "settings", settings, nullptr));
  g_object_unref(settings);
  // The slot is not freed here; it goes with the context's scheme registration.
  if (!v.view) {
    g_object_unref(v.content);
    g_object_unref(v.context);
    return std::nullopt;
  }
  // An offscreen window: the page is laid out and runs its frames, yet nothing reaches the screen.
  v.window = gtk_offscreen_window_new();
  // The default size gives the page a fixed 1024×768 area to lay out in.
  gtk_window_set_default_size(GTK_WINDOW(v.window), 1024, 768);
  gtk_container_add(GTK_CONTAINER(v.window), GTK_WIDGET(v.view));
  // Connected with null data, so destroy_window's disconnect by the Opening pointer leaves this
  // handler in place for the view's whole life.
  g_signal_connect(v.view, "create", G_CALLBACK(no_new_view), nullptr);
  gtk_widget_show_all(v.window);
  // An empty document of the project's origin starts the web process the page will load in.
  webkit_web_view_load_html(v.view, "", (scheme + "://project/").c_str());
  return v;
}

// Ends the web process before releasing the objects, then resets the spare to empty. An expiry
// timer, if any, is not removed here.
void drop_view(Spare& v) {
  if (v.view) webkit_web_view_terminate_web_process(v.view);
  if (v.window) gtk_widget_destroy(v.window);
  if (v.content) g_object_unref(v.content);
  if (v.context) g_object_unref(v.context);
  v = Spare{};
}

// Keeps prepared views ready, two so that a pass's pages one after another all find one; the
// oldest goes after a while unused, so an idle application holds no page process.
constexpr std::size_t kSpares = 2;

void expire_oldest_spare() {
  std::deque<Spare>& spares = spare_views();
  if (spares.empty()) return;
  drop_view(spares.front());
  spares.pop_front();
}

// One view at a time: web processes started together slow each other, and the first one is the
// one an opening may be about to wait for.
constexpr guint kSpareStaggerMs = 300;
// Ensures that at most one stagger timer is pending at a time.
bool spare_fill_pending = false;

// With an empty pool, one view is made now and a second 300 ms later; once two are ready, the call
// returns at once.
void ensure_spare() {
  std::deque<Spare>& spares = spare_views();
  if (spares.size() >= kSpares) return;
  std::optional<Spare> v = make_view();
  if (!v) return;
  // The timer's id is kept so that take_view can cancel it when the view is used.
  v->expiry = g_timeout_add_seconds(kSpareSeconds, [](gpointer) -> gboolean {
    // Views are taken from the front, so the oldest left is the one this timer was set for.
    std::deque<Spare>& left = spare_views();
    // The firing source removes itself, so its id is cleared rather than removed again.
    if (!left.empty()) left.front().expiry = 0;
    expire_oldest_spare();
    return G_SOURCE_REMOVE;
  }, nullptr);
  spares.push_back(std::move(*v));
  if (spares.size() < kSpares && !spare_fill_pending) {
    spare_fill_pending = true;
    g_timeout_add(kSpareStaggerMs, [](gpointer) -> gboolean {
      spare_fill_pending = false;
      ensure_spare();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
}

// Falls back to making a view on the spot when the pool is empty. It does not refill the pool;
// destroy_window and the constructor do that.
std::optional<Spare> take_view() {
  std::deque<Spare>& spares = spare_views();
  if (spares.empty()) return make_view();
  Spare v = spares.front();
  spares.pop_front();
  if (v.expiry) g_source_remove(v.expiry);
  v.expiry = 0;
  return v;
}

// Adopts a spare and points its slot at this opening, so the project scheme starts serving this
// page's folder.
void build_window(const OpeningPtr& o) {
  std::optional<Spare> v = take_view();
  if (!v) {
    o->set_setup(Setup{Setup::Kind::CreateFailed, gdk_display_get_default() ? "WebKit made no view" : "no display"});
    return;
  }
  o->context = v->context;
  o->content = v->content;
  o->view = v->view;
  o->window = v->window;
  o->slot = v->slot;
  o->slot->opening = o;
  gtk_window_set_title(GTK_WINDOW(o->window), o->label.c_str());

  // The raw pointer stays valid as signal data because destroy_window disconnects every handler
  // that uses it, and the queued teardown lambda keeps the shared pointer alive until then.
  Opening* raw = o.get();
  g_signal_connect(o->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  gulong media = g_signal_connect(o->view, "permission-request", G_CALLBACK(on_permission), raw);
  g_signal_connect(o->view, "script-dialog", G_CALLBACK(on_script_dialog), raw);
  g_signal_connect(o->view, "print", G_CALLBACK(handled), raw);
  g_signal_connect(o->view, "run-file-chooser", G_CALLBACK(on_file_chooser), raw);
  g_signal_connect(o->view, "show-notification", G_CALLBACK(handled), raw);
  g_signal_connect(o->view, "web-process-terminated", G_CALLBACK(on_terminated), raw);

  // If the permission handler did not attach, the view cannot be relied on to deny media access,
  // so the opening fails.
  if (!g_signal_handler_is_connected(o->view, media)) {
    o->set_setup(Setup{Setup::Kind::Failed, "the webview reports a different handler: none"});
    return;
  }
  std::string signal = "script-message-received::" + std::string(checker_handler);
  g_signal_connect(o->content, signal.c_str(), G_CALLBACK(on_message), raw);
  // The handler is registered in the checker's world only, so the checker script can post to it
  // while the page's own world has no such handler.
  if (!webkit_user_content_manager_register_script_message_handler_in_world(
          o->content, std::string(checker_handler).c_str(), std::string(checker_world).c_str())) {
    o->set_setup(Setup{Setup::Kind::Failed, "the checker's message handler could not be registered"});
    return;
  }
  // The checker is added last, and the page loads only once the outside-asset filter is settled.
  add_script(o->content, o->checker, std::string(checker_world).c_str());
  block_outside_assets(o);
}

// The time left until the deadline, clamped to zero so that a past deadline gives a wait that ends
// at once.
std::chrono::milliseconds left(Clock::time_point deadline) {
  auto now = Clock::now();
  return now >= deadline ? std::chrono::milliseconds(0)
                         : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

// Falls back to comparing lexically normalized paths when either path cannot be canonicalized.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  fs::path ca = fs::weakly_canonical(a, ec1), cb = fs::weakly_canonical(b, ec2);
  if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
  return ca == cb;
}

std::string summary(const PageOpen& r) {
  switch (r.kind) {
    case PageOpen::Kind::Clean: return "no uncaught error";
    case PageOpen::Kind::Errors: {
      std::string joined;
      for (const std::string& l : core::log_lines(r.errors)) joined += (joined.empty() ? "" : " | ") + l;
      return std::to_string(r.errors.size()) + " error(s): " + joined;
    }
    case PageOpen::Kind::CouldNotCheck: return "could not check: " + r.text;
    case PageOpen::Kind::NotJudged: return "not judged: " + r.text;
    // NotThereBefore has no summary and yields an empty text.
    case PageOpen::Kind::NotThereBefore: break;
  }
  return "";
}

// A name that is not valid UTF-8 is logged as a fixed placeholder instead.
std::string lossy_name(const fs::path& p) {
  std::string name = p.filename().string();
  return text::valid_utf8(name) ? name : std::string("\xEF\xBF\xBD");
}

}  // namespace

WebviewPageOpener::WebviewPageOpener(fs::path filter_dir, unsigned settle)
    : filter_dir_(std::move(filter_dir)), settle_(settle) {
  // Queues the first spare so that an early opening finds a running web process.
  queue_on_main(ensure_spare);
}

// Runs the work on a worker while this thread runs the default main loop, which quits once the
// work ends. open() needs this arrangement because it refuses to run on the main thread.
void run_with_main_loop(const std::function<void()>& work) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    work();
    queue_on_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
}

WebviewPageOpener app_page_opener() {
  Result<fs::path> data = app_data_path();
  // Without an app data folder the path is empty, and pages then load without the outside-asset
  // filter.
  return WebviewPageOpener(data ? *data / "page-check-filters" : fs::path());
}

// Each path component relative to the root is escaped on its own. With root /p and file /p/a
// b/index.html, the result is the project scheme followed by "://project/a%20b/index.html".
std::string page_url(const fs::path& root, const fs::path& file) {
  std::string url = std::string(project_scheme) + "://project";
  for (const fs::path& part : file.lexically_relative(root)) {
    GText escaped(g_uri_escape_string(part.c_str(), nullptr, FALSE));
    url += "/";
    url += escaped.get();
  }
  return url;
}

std::optional<fs::path> project_file(const fs::path& root, std::string_view url) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return std::nullopt;
  std::unique_ptr<GUri, void (*)(GUri*)> hold(uri, g_uri_unref);
  const char* host = g_uri_get_host(uri);
  // Both the scheme and the host "project" must match; any other address gets no file.
  if (std::string_view(g_uri_get_scheme(uri)) != project_scheme || !host || std::string_view(host) != "project") {
    return std::nullopt;
  }
  GText path(g_uri_unescape_string(g_uri_get_path(uri), nullptr));
  if (!path) return std::nullopt;
  fs::path file = root;
  std::string_view rest = path.get();
  bool any = false;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty and "." components are skipped, and any ".." rejects the whole address.
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    file /= std::string(part);
    any = true;
  }
  // An address naming the folder itself, such as ".../project/", yields no file.
  if (!any) return std::nullopt;
  // The file itself must lie inside the folder, also once every link on the way is followed.
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(file, ec);
  if (ec) return std::nullopt;
  auto [r, f] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  // The resolved file must extend the resolved root by at least one component. With root /p, /p/x
  // passes, while /p itself and /q/x are rejected.
  if (r != real_root.end() || f == real.end()) return std::nullopt;
  // The path is returned as built rather than resolved, so open_regular still refuses a final
  // link.
  return file;
}

// More scripts counted in a frame than the file declares means code was added at run time. For
// example, 3 counted against 2 declared gives "added code (3 scripts, 2 in the file)".
std::optional<std::string> added_code(const fs::path& root, std::string_view url, std::uint64_t counted) {
  constexpr std::string_view unreadable = "a frame's file could not be read";
  std::optional<fs::path> file = project_file(root, url);
  if (!file) return std::string(unreadable);
  goffset size = 0;
  int fd = open_regular(*file, size);
  if (fd < 0) return std::string(unreadable);
  ::close(fd);
  Result<std::string> body = read_file(*file);
  if (!body || !text::valid_utf8(*body)) return std::string(unreadable);
  std::size_t declared = core::declared_scripts(*body);
  if (counted > declared) {
    return "added code (" + std::to_string(counted) + " scripts, " + std::to_string(declared) + " in the file)";
  }
  return std::nullopt;
}

PageOpen WebviewPageOpener::open(const fs::path& page) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(budget_s);
  // A relative path, or one without a file name, cannot be turned into a page address.
  if (!page.is_absolute() || !page.has_filename()) {
    return PageOpen::could_not_check("not a usable file path: " + page.string());
  }
  auto o = std::make_shared<Opening>();
  o->page = page;
  o->root = page.parent_path();
  o->url = page_url(o->root, page);
  o->label = "page-check-" + std::to_string(next_label.fetch_add(1, std::memory_order_relaxed));
  // A fresh secret for each opening; messages that do not carry it come back as Ignored.
  const std::string token = core::new_token();
  o->checker = checker_script(token, checker_handler, settle_);
  o->filter_dir = filter_dir_;

  // Logs the real reason, tears down whatever was built, and returns a generic result.
  auto prepared_failure = [&](const std::string& why) {
    diag(tag::page_check, "the page-check window could not be prepared: " + why);
    queue_on_main([o] { destroy_window(o); });
    return PageOpen::could_not_check("the page-check window could not be prepared");
  };
  // The main loop answers the requests below; asked from the main thread, it never could.
  if (g_main_context_is_owner(g_main_context_default())) return prepared_failure("asked on the main thread");

  queue_on_main([o] { build_window(o); });
  Setup setup;
  {
    std::unique_lock lk(o->mu);
    // Waiting for setup uses up the same budget as the page itself.
    if (!o->cv.wait_for(lk, left(deadline), [&] { return o->setup.has_value(); })) {
      lk.unlock();
      return prepared_failure("timed out waiting on channel");
    }
    setup = *o->setup;
  }
  if (setup.kind == Setup::Kind::CreateFailed) {
    // Teardown is still queued so that destroy_window runs and the spare pool gets refilled.
    queue_on_main([o] { destroy_window(o); });
    return PageOpen::could_not_check("the webview could not be created: " + setup.text);
  }
  if (setup.kind == Setup::Kind::Failed) return prepared_failure(setup.text);
  // Unblocked outside assets are only logged; the page is still checked.
  if (!setup.text.empty()) diag(tag::page_check, "outside assets could not be blocked: " + setup.text);

  std::vector<core::PageError> errors;
  std::vector<std::string> reasons;
  std::size_t ignored = 0;
  std::optional<PageOpen> result;
  // Any reason makes the page not judged, with duplicates joined once in sorted order. Otherwise
  // errors give an error result, and with neither the page is clean.
  auto judged = [&] {
    if (o->refused.load() > 0) reasons.emplace_back("asked to open another address");
    if (!reasons.empty()) {
      std::sort(reasons.begin(), reasons.end());
      reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
      std::string joined;
      for (const std::string& r : reasons) joined += (joined.empty() ? "" : ", ") + r;
      return PageOpen::not_judged(std::move(joined));
    }
    if (!errors.empty()) return PageOpen::with_errors(std::move(errors));
    return PageOpen::clean();
  };
  // A refused navigation of the page itself may stop its load, so its done never comes: once an
  // address was refused, the page is judged a moment later, whether or not done has come.
  std::optional<Clock::time_point> refused_by;
  std::unique_lock lk(o->mu);
  while (!result) {
    // After a refusal, the wait ends at the grace point if that comes before the deadline.
    auto until = refused_by ? std::min(deadline, *refused_by) : deadline;
    bool woke = o->cv.wait_for(lk, left(until), [&] {
      // A refusal wakes the wait only once; after that only messages or closing do.
      return !o->messages.empty() || o->closed || (!refused_by && o->refused.load() > 0);
    });
    // A first refusal seen at time t sets judgment for t+500 ms, unless the top frame's done
    // message arrives first.
    if (!refused_by && o->refused.load() > 0) refused_by = Clock::now() + refused_grace;
    if (!woke && refused_by) {
      result = judged();
      break;
    }
    if (!woke) {
      result = PageOpen::could_not_check("the page did not finish loading within " + std::to_string(budget_s) +
                                         " seconds");
      break;
    }
    // A wake-up caused only by a refusal loops back to wait out the grace.
    if (o->messages.empty() && !o->closed) continue;
    if (o->messages.empty()) {
      result = PageOpen::could_not_check("the webview closed before the page reported");
      break;
    }
    std::string text = std::move(o->messages.front());
    o->messages.pop_front();
    // The lock is released while the message is handled, so the main thread can keep pushing
    // messages.
    lk.unlock();
    core::CheckerMessage m = core::parse_message(text, token);
    using MK = core::CheckerMessage::Kind;
    switch (m.kind) {
      case MK::Error: errors.push_back(std::move(m.error)); break;
      case MK::Reach: reasons.push_back(std::move(m.reach)); break;
      case MK::Scripts: {
        if (m.top) {
          std::optional<fs::path> shown = project_file(o->root, m.url);
          if (!shown || !same_file(*shown, page)) reasons.emplace_back("navigated away from the page");
        }
        if (auto added = added_code(o->root, m.url, m.count)) reasons.push_back(std::move(*added));
        break;
      }
      case MK::Done:
        // A done message from a frame other than the top is counted as ignored and does not end
        // the wait.
        if (!m.top) {
          ++ignored;
          break;
        }
        result = judged();
        break;
      case MK::Ignored: ++ignored; break;
    }
    lk.lock();
  }
  lk.unlock();
  // Teardown is queued on every path that leaves the loop, whatever the result.
  queue_on_main([o] { destroy_window(o); });
  if (ignored > 0) {
    diag(tag::page_check, std::to_string(ignored) + " message(s) without the secret or from a frame were ignored");
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  diag(tag::page_check, lossy_name(page) + " opened in " + std::to_string(ms) + " ms: " + summary(*result));
  return *result;
}

}  // namespace murn::shell::page_check
