// The core the window talks to: the stored connection of a paired core,
// which counts or not, and the script that hands it to the page.
#ifndef BRELK_DESKTOP_CONNECTION_H_
#define BRELK_DESKTOP_CONNECTION_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelk {

struct Connection {
  std::string base_url;
  std::string token;
  bool operator==(const Connection&) const = default;
};

// connection.json: an object with the string members "base_url" and
// "token" (any order, each once, others ignored) or an array of exactly two
// strings, address first; only white space after it. None otherwise.
std::optional<Connection> parse_connection_text(std::string_view text);

// A stored connection is used only when its address begins with "http" and
// its trimmed token has at least 32 bytes.
bool connection_counts(const Connection& connection);

// The counting connection stored at `path`, kept exactly as read; none for
// a missing, unreadable, malformed or not counting file.
std::optional<Connection> read_stored_connection(const std::optional<std::filesystem::path>& path);

// window.__BRELK__ for the page, defined before any of its scripts run.
std::string injected_connection_script(const Connection& connection, bool remote);

}  // namespace brelk

#endif  // BRELK_DESKTOP_CONNECTION_H_
