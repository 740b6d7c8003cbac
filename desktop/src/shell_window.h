// The window "main" with the packaged client under the brelk:// scheme, the
// connection injected at document start of every packaged page, and the tray
// icon with its menu. Everything here runs on the GTK main thread except
// show_main_window, which may be called from any thread.
#ifndef BRELK_DESKTOP_SHELL_WINDOW_H_
#define BRELK_DESKTOP_SHELL_WINDOW_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connection.h"

namespace brelk {

// The packaged client's origin and entry page.
inline constexpr const char* kPackagedOrigin = "brelk://app";
inline constexpr const char* kEntryPage = "brelk://app/index.html";

// Registers the brelk:// scheme (once per process) and opens the window;
// fails while a window "main" exists.
Status open_main_window(const Connection& connection, bool remote);

// Destroys the window "main" at once, with no close request to refuse;
// nothing when there is none.
void destroy_main_window();

void show_main_window();
void reload_main_window();

// The tray: "open" shows the window, "reload" reloads the page, "quit" calls
// `on_quit`. An AppIndicator when a StatusNotifier host is on the session
// bus, else an XEmbed icon.
Status build_tray(std::function<void()> on_quit);

// The page's command bridge, the message handler "brelk": each message (as
// JSON text) is answered with the handler's compact JSON result or its error
// text. Messages are answered one at a time from the main loop, never inside
// the web view's own callback, so a command may replace the window.
using BridgeHandler = std::function<Result<std::string>(std::string_view message)>;
void set_bridge_handler(BridgeHandler handler);

// The key the bridge's messages must carry: random per process, defined as
// window.__BRELK_SHELL_KEY__ only in the top frame of packaged pages, so a
// sub-frame or a foreign page cannot command the shell.
const std::string& bridge_key();

// When BRELK_DESKTOP_PROBE holds a script, its result is printed on stdout
// as "probe: <json>" after each finished load of the window's page.
void set_load_probe(std::string script);

}  // namespace brelk

#endif  // BRELK_DESKTOP_SHELL_WINDOW_H_
