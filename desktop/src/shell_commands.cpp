/*
 * Turns one JSON message from the page into a command, runs it and gives back JSON text or an
 * error. answer_bridge_message checks the key and the message's shape, handle_shell_command picks
 * the handler by name, and the handlers work on the Daemon's state, the connection file and the
 * window hooks. Setting or clearing the remote touches only the file and the Daemon; the window
 * follows when a separate reopen arrives.
 */
#include "shell_commands.h"

#include <boost/json/value.hpp>

#include "base/digest.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/unicode.h"
#include "platform/fs.h"

namespace brelk {

// Returns a copy, so the caller can go on using it after the lock is released.
std::optional<Connection> Daemon::connection() const {
  std::lock_guard lock(connection_mutex_);
  return connection_;
}

void Daemon::set_connection(std::optional<Connection> connection) {
  std::lock_guard lock(connection_mutex_);
  connection_ = std::move(connection);
}

bool Daemon::remote() const {
  std::lock_guard lock(remote_mutex_);
  return remote_;
}

void Daemon::set_remote(bool remote) {
  std::lock_guard lock(remote_mutex_);
  remote_ = remote;
}

Result<Connection> remote_connection(std::string_view base_url, std::string_view token) {
  std::string_view address = trim(base_url);
  while (address.ends_with('/')) address.remove_suffix(1);
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    return Error::invalid_input("адрес должен начинаться с http:// или https://");
  }
  std::string_view trimmed = trim(token);
  // Counted in bytes after trimming, so surrounding white space cannot bring a short token up to
  // length.
  if (trimmed.size() < 32) return Error::invalid_input("токен подозрительно короткий");
  return Connection{std::string(address), std::string(trimmed)};
}

std::string connection_file_text(const Connection& connection) {
  std::string out = "{\n  \"base_url\": ";
  append_json_string(out, connection.base_url);
  out += ",\n  \"token\": ";
  append_json_string(out, connection.token);
  out += "\n}";
  return out;
}

void store_connection_file(const std::optional<std::filesystem::path>& path,
                           const Connection& connection) {
  if (!path) return;
  // The directory holds the device token: private even if it was made wider.
  (void)make_directories(path->parent_path(), 0700);
  (void)set_file_mode(path->parent_path(), 0700);
  auto temp = *path;
  temp.replace_extension(".tmp");
  // A temp file left by a shell that died mid-write would block the
  // exclusive create for good.
  (void)remove_file(temp);
  (void)replace_secret_file_atomically(*path, temp, connection_file_text(connection));
}

void remove_connection_file(const std::optional<std::filesystem::path>& path) {
  if (path) (void)remove_file(*path);
}

namespace {

// A missing argument and one of the wrong type get different errors; JSON null counts as present
// but of the wrong type.
Result<std::string> string_argument(const boost::json::object& args, std::string_view name,
                                    std::string_view command) {
  const auto* value = args.if_contains(name);
  if (!value)
    return Error::invalid_input("команда " + std::string(command) + ": нет аргумента " +
                                std::string(name));
  if (!value->is_string()) {
    return Error::invalid_input("команда " + std::string(command) + ": аргумент " + std::string(name) +
                                " должен быть строкой");
  }
  return std::string(value->get_string());
}

// Both arguments are read and checked before anything is written, so a refusal leaves the file,
// the connection and the flag as they were.
Result<std::string> set_remote(const boost::json::object& args, ShellCommandContext& context) {
  auto base_url = string_argument(args, "baseUrl", "set_remote");
  if (!base_url) return base_url.take_error();
  auto token = string_argument(args, "token", "set_remote");
  if (!token) return token.take_error();
  auto connection = remote_connection(*base_url, *token);
  if (!connection) return connection.take_error();
  // The file first: it decides the next start even if the window fails now.
  store_connection_file(context.connection_file, *connection);
  // Moves the connection out, so the file has to be written before this line and nothing after it
  // may read the local value.
  context.daemon.set_connection(std::move(*connection));
  context.daemon.set_remote(true);
  return std::string("null");
}

Result<std::string> clear_remote(ShellCommandContext& context) {
  remove_connection_file(context.connection_file);
  context.daemon.set_connection(std::nullopt);
  context.daemon.set_remote(false);
  return std::string("null");
}

Result<std::string> reopen(ShellCommandContext& context) {
  auto connection = context.daemon.connection();
  // Tested before the window is destroyed: with no connection the old window stays open.
  if (!connection) return Error("нет соединения");
  const bool remote = context.daemon.remote();
  // The old window goes first, so its label is free for the new one.
  context.destroy_main_window();
  // If opening fails the old window is already gone, but the connection and flag are kept, so a
  // later reopen tries again with the same values.
  if (auto opened = context.open_main_window(*connection, remote); !opened) return opened.take_error();
  return std::string("null");
}

std::string connection_json(ShellCommandContext& context) {
  auto connection = context.daemon.connection();
  if (!connection) return "null";
  std::string out = "{\"base_url\":";
  append_json_string(out, connection->base_url);
  out += ",\"token\":";
  append_json_string(out, connection->token);
  out += "}";
  return out;
}

}  // namespace

Result<std::string> handle_shell_command(std::string_view name, const boost::json::object& args,
                                         ShellCommandContext& context) {
  // Names match by exact case. Only set_remote looks at the arguments; the other commands ignore
  // whatever was sent.
  if (name == "set_remote") return set_remote(args, context);
  if (name == "clear_remote") return clear_remote(context);
  if (name == "reopen") return reopen(context);
  if (name == "connection") return connection_json(context);
  return Error::invalid_input("неизвестная команда окна: " + std::string(name));
}

Result<std::string> answer_bridge_message(std::string_view message, std::string_view key,
                                          ShellCommandContext& context) {
  auto parsed = parse_json(message);
  const boost::json::object* object = parsed.ok() ? parsed->if_object() : nullptr;
  if (!object) return Error::invalid_input("команда окна не прочитана");
  const auto* sent_key = object->if_contains("key");
  // An empty expected key refuses every message; without that test a message sending "" would
  // match it. The type is tested before get_string, which is valid only on a string. This stands
  // ahead of the name check, so an unkeyed message gets the same answer whatever command it names.
  if (key.empty() || !sent_key || !sent_key->is_string() ||
      !constant_time_equal(sent_key->get_string(), key)) {
    return Error::invalid_input(kForeignSenderText);
  }
  const auto* name = object->if_contains("command");
  if (!name || !name->is_string()) return Error::invalid_input("команда окна без имени");
  // Stands in for absent or null args, so set_remote sent without any reports baseUrl as missing.
  static const boost::json::object kNoArgs;
  const auto* args = object->if_contains("args");
  if (args && !args->is_object() && !args->is_null()) {
    return Error::invalid_input("команда " + std::string(name->get_string()) +
                                ": аргументы должны быть объектом");
  }
  return handle_shell_command(name->get_string(),
                              args && args->is_object() ? args->get_object() : kNoArgs, context);
}

}  // namespace brelk
