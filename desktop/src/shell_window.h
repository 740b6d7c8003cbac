// The window "main" with the packaged client under the brelk:// scheme, the
// connection injected at document start of every packaged page, and the tray
// icon with its menu. Everything here runs on the GTK main thread except
// show_main_window, which may be called from any thread.
#ifndef BRELK_DESKTOP_SHELL_WINDOW_H_
#define BRELK_DESKTOP_SHELL_WINDOW_H_

#include <functional>
#include <string>

#include "base/error.h"
#include "connection.h"

namespace brelk {

// The packaged client's origin and entry page.
inline constexpr const char* kPackagedOrigin = "brelk://app";
inline constexpr const char* kEntryPage = "brelk://app/index.html";

// Registers the brelk:// scheme (once per process) and opens the window;
// fails while a window "main" exists.
Status open_main_window(const Connection& connection, bool remote);

void show_main_window();
void reload_main_window();
bool main_window_visible();

// The tray: "open" shows the window, "reload" reloads the page, "quit" calls
// `on_quit`. An AppIndicator when a StatusNotifier host is on the session
// bus, else an XEmbed icon.
Status build_tray(std::function<void()> on_quit);

// When BRELK_DESKTOP_PROBE holds a script, its result is printed on stdout
// as "probe: <json>" after each finished load of the window's page.
void set_load_probe(std::string script);

}  // namespace brelk

#endif  // BRELK_DESKTOP_SHELL_WINDOW_H_
