/*
 * Builds the GTK window around a web view that loads the packaged client, and the tray icon that
 * brings it back. Page messages go from on_bridge_message through an idle callback to the handler
 * in g_bridge, and the answer returns through the kept reply object. The globals are shared
 * without locks, so they belong to the main thread. The bridge handler, quit callback and load
 * probe are read at the moment of use, so they may be set before or after the window opens. A
 * second window needs destroy_main_window first.
 */
#include "shell_window.h"

#include <cstdio>
#include <memory>
#include <string_view>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "base/json_write.h"
#include "packaged_assets.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "platform/random.h"
#include "shell_commands.h"
#include "shell_paths.h"

namespace brelk {

namespace {

// Null while no window exists. open_main_window sets this and g_view together and
// on_window_destroyed clears both; they borrow widgets that GTK owns, so nothing here unrefs them.
GtkWidget* g_window = nullptr;
WebKitWebView* g_view = nullptr;
std::string g_probe;
std::function<void()> g_on_quit;
BridgeHandler g_bridge;

bool is_packaged_uri(std::string_view uri) {
  std::string_view origin = kPackagedOrigin;
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

void finish_asset(WebKitURISchemeRequest* request, int status, std::string body, std::string_view type) {
  gsize size = body.size();
  // g_bytes_new copies the body, which dies with this call while the web view may still read the
  // stream. The response keeps the stream and the stream keeps the bytes, so the local references
  // can be dropped below.
  GBytes* bytes = g_bytes_new(body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_packaged_asset(WebKitURISchemeRequest* request, gpointer) {
  const PackagedFile* file = nullptr;
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (uri) {
    const char* host = g_uri_get_host(uri);
    std::string path = g_uri_get_path(uri);
    // The bare origin and its root both stand for the entry page. The path is already
    // percent-decoded and has no query, so /a%20b is looked up with a space.
    if (path.empty() || path == "/") path = "/index.html";
    if (host && std::string_view(host) == "app") file = find_packaged_file(path);
    g_uri_unref(uri);
  }
  std::optional<std::string> body;
  if (file) body = unpack_file(*file);
  // One answer covers an unparsable address, a host other than app, an unknown path and a failed
  // unpack. Past this point file is not null, since body is filled only from it.
  if (!body) {
    finish_asset(request, 404, "не найдено", "text/plain; charset=utf-8");
    return;
  }
  finish_asset(request, 200, std::move(*body), packaged_content_type(file->path));
}

void register_packaged_scheme() {
  // open_main_window comes here for every window, but a web context takes a scheme only once. The
  // views use the default context, so one registration serves later windows too.
  static bool done = false;
  if (done) return;
  done = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "brelk", serve_packaged_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "brelk");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "brelk");
}

// The page may only ever show the packaged client: navigation elsewhere and
// new windows are refused, so the connection never reaches a foreign page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !is_packaged_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves the decision to WebKit's default handling; TRUE above means it was already made
  // here.
  return FALSE;
}

// A message waiting for its turn in the main loop. It owns a reference to the reply and one to the
// context, taken in on_bridge_message and dropped in answer_pending_message, so both outlive a
// window that the command destroys.
struct PendingMessage {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string message;
};

gboolean answer_pending_message(gpointer data) {
  std::unique_ptr<PendingMessage> pending(static_cast<PendingMessage*>(data));
  Result<std::string> answer = g_bridge ? g_bridge(pending->message)
                                        : Result<std::string>(Error("окно не принимает команд"));
  // A null value stands for two failures: the handler returned an error, or its text did not parse
  // as JSON. Either way the page gets an error reply instead of a promise left pending.
  JSCValue* value = answer.ok() ? jsc_value_new_from_json(pending->context, answer->c_str()) : nullptr;
  if (value) {
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(
        pending->reply, answer.ok() ? "ответ окна не прочитан" : answer.error().message().c_str());
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  return G_SOURCE_REMOVE;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer view) {
  // A missing address counts as foreign. The test is made as the message arrives, because by the
  // time the idle callback runs the view may show another page or be gone.
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
  if (!uri || !is_packaged_uri(uri)) {
    webkit_script_message_reply_return_error_message(reply, kForeignSenderText);
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  // WebKit lets a handler answer later if it holds a reference to the reply and returns TRUE. The
  // message keeps its own copy of the JSON, so json is freed at once.
  auto* pending = new PendingMessage{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                     json ? json : ""};
  g_free(json);
  g_idle_add(answer_pending_message, pending);
  return TRUE;
}

std::string bridge_key_script() {
  // The descriptor leaves out the writable and configurable flags, so page code can neither
  // reassign nor redefine the property.
  std::string out = "Object.defineProperty(window, \"__BRELK_SHELL_KEY__\", { value: ";
  append_json_string(out, bridge_key());
  out += " });";
  return out;
}

void on_probe_result(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result,
                                                                          &error);
  if (!value) {
    std::printf("probe-error: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
  } else {
    char* json = jsc_value_to_json(value, 0);
    std::printf("probe: %s\n", json ? json : "undefined");
    g_free(json);
    g_object_unref(value);
  }
  // A piped stdout is usually fully buffered, so without the flush a reader could wait until the
  // process ends.
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_probe.empty()) return;
  // The script runs as the body of an async function, so it may use await and must use return to
  // hand back a value.
  webkit_web_view_call_async_javascript_function(view, g_probe.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_probe_result, nullptr);
}

// Closing only hides: the shell lives on in the tray.
gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer) {
  if (gtk_widget_get_visible(window)) gtk_widget_hide(window);
  return TRUE;
}

void on_window_destroyed(GtkWidget*, gpointer) {
  g_window = nullptr;
  g_view = nullptr;
}

// Decodes the packaged icon on the first call and keeps the outcome for the process, a null one
// included, so a failure is not retried. Callers borrow the pixbuf and must not unref it.
GdkPixbuf* program_icon() {
  static GdkPixbuf* icon = [] {
    GdkPixbuf* out = nullptr;
    const PackagedFile* file = find_packaged_file("/favicon.svg");
    std::optional<std::string> svg;
    if (file) svg = unpack_file(*file);
    if (!svg) return out;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_set_size(loader, 64, 64);
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->data()), svg->size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) out = GDK_PIXBUF(g_object_ref(p));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
  }();
  return icon;
}

gboolean present_now(gpointer) {
  // The call may have been queued from another thread, and the window may be gone by the time it
  // runs.
  if (!g_window) return G_SOURCE_REMOVE;
  gtk_widget_show(g_window);
  gtk_window_deiconify(GTK_WINDOW(g_window));
  gtk_window_present(GTK_WINDOW(g_window));
  return G_SOURCE_REMOVE;
}

// Each entry carries its action as a plain function pointer in the signal's user data. The pointer
// is copied, so the local items array may go away, but the lambdas cannot capture anything.
GtkWidget* build_menu() {
  GtkWidget* menu = gtk_menu_new();
  struct Item {
    const char* label;
    void (*action)();
  } items[] = {
      {"Открыть окно", [] { show_main_window(); }},
      {"Перезагрузить интерфейс", [] { reload_main_window(); }},
      {"Выход (остановит ядро)",
       [] {
         if (g_on_quit) g_on_quit();
       }},
  };
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer action) {
                       reinterpret_cast<void (*)()>(action)();
                     }),
                     reinterpret_cast<gpointer>(item.action));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Asks the session bus whether the watcher name has an owner. No bus, an error or no answer within
// 1000 milliseconds all give false, and build_tray then takes the status icon.
bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean present = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present;
}

Status build_indicator(GtkWidget* menu) {
  // The indicator names its icon by file; the icon goes to a directory of ours.
  std::string icon_name = "brelk-desktop";
  // The process id keeps two running shells from writing over each other's icon: process 4321 uses
  // brelk-desktop-icon-4321. The indicator gets the icon name without .png, though the file has
  // it.
  auto dir = shell_temp_dir() / ("brelk-desktop-icon-" + std::to_string(current_pid()));
  if (GdkPixbuf* icon = program_icon()) {
    (void)make_directories(dir, 0700);
    gdk_pixbuf_save(icon, (dir / (icon_name + ".png")).c_str(), "png", nullptr, nullptr);
  }
  AppIndicator* indicator = app_indicator_new_with_path(
      "main", icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!indicator) return Error("не удалось создать значок в трее");
  app_indicator_set_title(indicator, "brelk");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
Status build_status_icon(GtkWidget* menu) {
  GdkPixbuf* icon = program_icon();
  GtkStatusIcon* status = icon ? gtk_status_icon_new_from_pixbuf(icon) : gtk_status_icon_new();
  if (!status) return Error("не удалось создать значок в трее");
  gtk_status_icon_set_name(status, "main");
  gtk_status_icon_set_title(status, "brelk");
  gtk_status_icon_set_tooltip_text(status, "brelk");
  g_signal_connect(status, "button-release-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer) {
                     if (event->type == GDK_BUTTON_RELEASE && event->button == 1) show_main_window();
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(status, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer menu) {
                     gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
                   }),
                   menu);
  gtk_status_icon_set_visible(status, TRUE);
  return {};
}
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

Status open_main_window(const Connection& connection, bool remote) {
  if (g_window) return Error("окно main уже открыто");
  register_packaged_scheme();
  if (GdkPixbuf* icon = program_icon()) gtk_window_set_default_icon(icon);

  // Both scripts are added before the first load, so the connection and the key exist before the
  // page's own code runs. The allow list limits them to packaged addresses.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* const packaged_only[] = {"brelk://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      injected_connection_script(connection, remote).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, packaged_only, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  WebKitUserScript* key_script = webkit_user_script_new(
      bridge_key_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, packaged_only, nullptr);
  webkit_user_content_manager_add_script(content, key_script);
  webkit_user_script_unref(key_script);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  // The view took its own reference to the manager, so content stays valid for the calls below.
  g_object_unref(content);
  // Tied to the view, so a late message after a reopen never sees a dead one.
  g_signal_connect_object(content, "script-message-with-reply-received::brelk",
                          G_CALLBACK(on_bridge_message), view, GConnectFlags(0));
  // The signal is connected before the handler name is registered, so no message can arrive
  // unheard.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "brelk", nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_title(GTK_WINDOW(window), "brelk");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  GdkGeometry limits{};
  limits.min_width = 900;
  limits.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  g_window = window;
  g_view = WEBKIT_WEB_VIEW(view);
  // Loading starts after the signals are connected and the globals set, so the policy check and
  // the probe cover the first page too.
  webkit_web_view_load_uri(g_view, kEntryPage);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return {};
}

void destroy_main_window() {
  // Destroying runs on_window_destroyed before it returns, so open_main_window may follow at once.
  if (g_window) gtk_widget_destroy(g_window);
}

void set_bridge_handler(BridgeHandler handler) { g_bridge = std::move(handler); }

// The key is made once, so every caller in the process sees the same text. 32 random bytes become
// 64 lowercase hex digits, high half first: 0xa7 gives a7, from 10 and 7.
const std::string& bridge_key() {
  static const std::string key = [] {
    unsigned char bytes[32];
    if (!fill_random(bytes, sizeof bytes)) return std::string();  // an empty key admits nothing
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }();
  return key;
}

// On the thread that owns the main context, present_now runs before this returns; from another
// thread it is queued while the main loop runs.
void show_main_window() { g_main_context_invoke(nullptr, present_now, nullptr); }

void reload_main_window() {
  if (!g_view) return;
  // The injected scripts run again in the new document, with the connection given when the window
  // was opened.
  webkit_web_view_evaluate_javascript(g_view, "location.reload()", -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

Status build_tray(std::function<void()> on_quit) {
  g_on_quit = std::move(on_quit);
  GtkWidget* menu = build_menu();
  // The choice is made once, here; a tray host that appears later does not switch the kind of
  // icon.
  return status_notifier_host_present() ? build_indicator(menu) : build_status_icon(menu);
}

void set_load_probe(std::string script) { g_probe = std::move(script); }

}  // namespace brelk
