/*
 * Turns stored JSON into an address and token, and such a pair into a script for the page. Reading
 * a file goes through parsing first and the counting rule second, so parsing alone also accepts a
 * short token or another scheme. The texts are never trimmed or rewritten on the way.
 */
#include "connection.h"

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/unicode.h"
#include "platform/fs.h"

namespace brelk {

std::optional<Connection> parse_connection_text(std::string_view text) {
  JsonReader r(text);
  auto type = r.peek();
  Connection c;
  if (type == JsonType::kObject) {
    bool has_url = false, has_token = false;
    r.begin_object("a connection");
    std::string key;
    while (r.next_member(key)) {
      if (key == "base_url" || key == "token") {
        bool& seen = key == "base_url" ? has_url : has_token;
        if (seen) return std::nullopt;
        seen = true;
        // A value that is not a string is not refused here; the reader keeps the failure until
        // r.ok() is asked at the end.
        std::string value = r.read_string();
        (key == "base_url" ? c.base_url : c.token) = std::move(value);
      } else {
        r.skip_value();
      }
    }
    if (!has_url || !has_token) return std::nullopt;
  } else if (type == JsonType::kArray) {
    r.begin_array("a connection");
    if (!r.next_element()) return std::nullopt;
    c.base_url = r.read_string();
    if (!r.next_element()) return std::nullopt;
    c.token = r.read_string();
    if (r.next_element()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Must come before r.ok(), so that text left after the value, as in `{...}x`, also counts as a
  // failure.
  r.finish();
  if (!r.ok()) return std::nullopt;
  return c;
}

bool connection_counts(const Connection& connection) {
  return connection.base_url.starts_with("http") && trim(connection.token).size() > 31;
}

std::optional<Connection> read_stored_connection(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text.ok()) return std::nullopt;
  auto connection = parse_connection_text(*text);
  if (!connection || !connection_counts(*connection)) return std::nullopt;
  return connection;
}

std::string injected_connection_script(const Connection& connection, bool remote) {
  std::string out = "window.__BRELK__ = { baseUrl: ";
  // JSON quoting keeps a quote or backslash in the address from ending the script's string early.
  append_json_string(out, connection.base_url);
  out += ", token: ";
  append_json_string(out, connection.token);
  out += ", shell: true, remote: ";
  out += remote ? "true" : "false";
  out += " };";
  return out;
}

}  // namespace brelk
