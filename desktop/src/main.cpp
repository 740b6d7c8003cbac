// brelk_desktop: one window on a core, its own or a paired one, plus a tray
// icon; one shell per session.
#include <csignal>
#include <cstdio>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "connection.h"
#include "instance.h"
#include "own_core.h"
#include "platform/env.h"
#include "shell_commands.h"
#include "shell_paths.h"
#include "shell_window.h"

namespace {

// Points at the core on main's stack, so that quit_shell, a plain function without captures, can
// reach it.
brelk::OwnCore* g_core = nullptr;

// The core is stopped before the loop ends. main calls stop() once more after gtk_main.
void quit_shell() {
  if (g_core) g_core->stop();
  gtk_main_quit();
}

int fail_start(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 101;
}

}  // namespace

int main() {
  using namespace brelk;
  // Held in a local until main returns. It is taken before GTK starts, so a second start needs no
  // display to send its request and exit 0.
  auto lock = take_instance_lock(single_instance_lock_path());
  if (!lock) {
    send_show_to_running_shell(instance_port_path());
    return 0;
  }
  if (!gtk_init_check(nullptr, nullptr)) return fail_start("приложение не собралось: нет дисплея");
  if (auto probe = env_var("BRELK_DESKTOP_PROBE"); probe && !probe->empty()) set_load_probe(*probe);

  OwnCore core;
  g_core = &core;
  auto connection = read_stored_connection(connection_file_path());
  // Must be read before the own core fills `connection` below; afterwards it would be true in both
  // cases.
  const bool remote = connection.has_value();
  if (!connection) {
    auto started = core.start(core_program_path());
    if (!started.ok()) return fail_start(started.error().message());
    connection = std::move(*started);
  }
  Daemon daemon;
  daemon.set_connection(connection);
  daemon.set_remote(remote);
  ShellCommandContext commands{daemon, connection_file_path(), destroy_main_window, open_main_window};
  // The handler keeps a reference to `commands`, a local, so it is taken off again after the loop
  // ends.
  set_bridge_handler([&commands](std::string_view message) {
    return answer_bridge_message(message, bridge_key(), commands);
  });
  if (auto s = open_main_window(*connection, remote); !s) return fail_start(s.error().message());
  if (auto s = build_tray(quit_shell); !s) return fail_start(s.error().message());
  start_instance_listener(instance_port_path(), show_main_window);

  // A session ending or a kill asks for the same orderly exit as "quit".
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib runs this callback from the main loop, not in signal context, so it may stop the core
    // and call GTK.
    g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          quit_shell();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  gtk_main();
  set_bridge_handler(nullptr);
  core.stop();
  g_core = nullptr;
  return 0;
}
