/*
 * Keeps one shell running and lets a later start reach it. The first start takes the lock, then
 * listens on loopback and leaves its port in a file; a later start reads that file, connects and
 * sends one line. The listener's thread handles clients one after another, each within a time and
 * size limit, so a silent client delays the next only briefly.
 */
#include "instance.h"

#include <string>
#include <thread>

#include <gio/gio.h>

#include "base/unicode.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace brelk {

// An empty result means that the lock is taken elsewhere. An InstanceLock without a file means
// that the lock file could not be opened, and the caller goes on as the first shell.
std::optional<InstanceLock> take_instance_lock(const fs::path& path) {
  (void)make_directories(path.parent_path(), 0700);
  auto file = LockFile::open(path);
  if (!file.ok()) return InstanceLock{};
  if (!file->try_lock_exclusive()) return std::nullopt;
  return InstanceLock{std::move(*file)};
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so `value` never exceeds 65535 before the next multiplication and
    // cannot overflow. "65536" is refused at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_show_request(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return false;
  return trim(bytes) == "show";
}

void send_show_to_running_shell(const fs::path& port_file) {
  auto text = read_text_file(port_file);
  if (!text.ok()) return;
  auto port = parse_port_text(*text);
  if (!port) return;
  GSocketClient* client = g_socket_client_new();
  // Null when nothing listens on that port, for example when the file outlived its shell; the
  // request is then dropped silently.
  GSocketConnection* connection = g_socket_client_connect_to_host(client, "127.0.0.1", *port, nullptr,
                                                                  nullptr);
  if (connection) {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_output_stream_write_all(out, "show\n", 5, nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }
  g_object_unref(client);
}

namespace {

// One line, up to the first line feed or the end of the stream, never more
// than `limit` bytes and never longer than the time limit allows; whatever
// arrived by then.
std::string read_request_line(GSocket* socket, const ListenerLimits& limits) {
  // Milliseconds become microseconds: 1500 gives 1,500,000. The deadline is set once for the whole
  // line, so sending byte by byte does not extend it.
  const gint64 deadline = g_get_monotonic_time() + limits.read_timeout.count() * 1000;
  std::string line;
  char buf[64];
  while (line.size() <= limits.max_line) {
    gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0 || !g_socket_condition_timed_wait(socket, G_IO_IN, left, nullptr, nullptr)) break;
    gssize n = g_socket_receive(socket, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto lf = chunk.find('\n');
    // The line feed is kept and anything after it in the chunk is dropped.
    line.append(chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1));
    if (lf != std::string_view::npos) break;
  }
  // A chunk can carry the line past the limit. Such a line is emptied, not cut, so its beginning
  // cannot pass for a request.
  if (line.size() > limits.max_line) line.clear();
  return line;
}

// Never returns. `on_show` runs before the client is closed, so a slow callback holds up later
// clients.
void serve_instance_port(GSocket* listener, std::function<void()> on_show, ListenerLimits limits) {
  for (;;) {
    GSocket* client = g_socket_accept(listener, nullptr, nullptr);
    if (!client) continue;
    if (is_show_request(read_request_line(client, limits))) on_show();
    g_socket_close(client, nullptr);
    g_object_unref(client);
  }
}

}  // namespace

bool start_instance_listener(const fs::path& port_file, std::function<void()> on_show,
                             ListenerLimits limits) {
  GSocket* listener = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                   nullptr);
  if (!listener) return false;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system choose, so the real port is asked for after binding.
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  bool ok = g_socket_bind(listener, address, FALSE, nullptr) && g_socket_listen(listener, nullptr);
  g_object_unref(address);
  g_object_unref(loopback);
  std::uint16_t port = 0;
  if (ok) {
    GSocketAddress* bound = g_socket_get_local_address(listener, nullptr);
    ok = bound != nullptr;
    if (bound) {
      port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
    }
  }
  // The file is written only once the socket listens, so a start that reads the new port can
  // connect.
  if (ok) {
    (void)make_directories(port_file.parent_path(), 0700);
    ok = static_cast<bool>(write_file(port_file, std::to_string(port)));
  }
  if (!ok) {
    g_object_unref(listener);
    return false;
  }
  // From here the thread uses the listener for the rest of the process, so only the failure path
  // above releases it.
  std::thread(serve_instance_port, listener, std::move(on_show), limits).detach();
  return true;
}

}  // namespace brelk
