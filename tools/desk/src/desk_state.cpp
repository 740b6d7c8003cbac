/*
 * Decides which machine is meant and where this tool keeps its data, and stores the agent's token
 * there. Paths are computed from the environment on each call and nothing is cached, so a changed
 * variable takes effect at once. Reading never creates anything; saving a token makes the host's
 * directory first. The host name goes through desk_state_path before it becomes part of a path.
 */
#include "desk_state.h"

#include <charconv>

#include "base/unicode.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace brelk::desk {
namespace {

constexpr std::string_view kTokenFileName = "agent.token";

// The ranges are spelled out so the answer does not depend on the locale, and letters outside
// ASCII are refused.
bool is_ascii_alphanumeric(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The whole text must be a number above zero: "5" gives 5 seconds, while "", "0", "-1", "5s" and a
// number too large for unsigned give the fallback.
std::chrono::seconds limit_from_env(const char* name, std::chrono::seconds fallback) {
  const auto text = env_var(name);
  if (!text) return fallback;
  unsigned seconds = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  if (ec != std::errc() || end != text->data() + text->size() || seconds == 0) return fallback;
  return std::chrono::seconds(seconds);
}

}  // namespace

std::chrono::seconds tunnel_open_limit() {
  return limit_from_env("BRELK_DESK_TUNNEL_SECONDS", std::chrono::seconds(12));
}
std::chrono::seconds agent_ready_limit() {
  return limit_from_env("BRELK_DESK_READY_SECONDS", std::chrono::seconds(25));
}

// A given --tunnel ends the search even when its value is empty; the variable is then not
// consulted. An empty variable counts as unset.
Result<std::string> desk_target_host(const DeskOptions& options) {
  std::string host;
  if (auto it = options.find("tunnel"); it != options.end()) {
    host = it->second;
    // A host that is about to be refused must not be exported, or started programs and later calls
    // would pick it up.
    if (!host.starts_with("-")) {
      if (auto s = set_env_var("BRELK_DESK_HOST", host); !s) return s.take_error();
    }
  } else if (auto env = env_var("BRELK_DESK_HOST"); env && !env->empty()) {
    host = *env;
  } else {
    return Error("desk: нужен --tunnel user@machine (где живёт агент)");
  }
  // Stands after both branches, so a host from the variable is checked like one from the option.
  if (host.starts_with("-")) {
    return Error("desk: машина не может начинаться с «-» (ssh прочтёт её как ключ): " + host);
  }
  return host;
}

std::filesystem::path desk_state_dir() {
  if (auto state = env_var("BRELK_DESK_STATE")) return *state;
  std::filesystem::path home = env_var("HOME").value_or("/tmp");
  return home / ".local/state/brelk/desk";
}

// Works by character, not by byte: a Cyrillic letter takes two bytes but gives one "_". As "/" and
// "." are replaced too, the name stays one directory level: "../x" becomes "___x".
std::filesystem::path desk_state_path(std::string_view name) {
  std::string safe;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // The start is kept so that a failed decode moves on by exactly one byte, wherever it left
    // pos.
    std::size_t start = pos;
    auto c = decode_utf8(name, pos);
    if (!c) {
      // An invalid byte is one character that is not a letter or digit.
      pos = start + 1;
      safe += '_';
      continue;
    }
    safe += is_ascii_alphanumeric(*c) ? static_cast<char>(*c) : '_';
  }
  return desk_state_dir() / safe;
}

Status make_state_directory(const std::filesystem::path& dir) { return make_directories(dir, 0700); }

// A missing, unreadable or empty file all mean "no token". The text is not trimmed, so the file
// must hold the token and nothing else.
std::optional<std::string> load_agent_token(const std::string& host) {
  auto text = read_file(desk_state_path(host) / kTokenFileName);
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

// The directory has to exist before the file is put in it. Writing goes through a temporary path
// and a replacement, so a reader meets the old token or the new one, not half of one. Errors carry
// the path they concern.
Status save_agent_token(const std::string& host, const std::string& token) {
  const auto dir = desk_state_path(host);
  if (auto s = make_state_directory(dir); !s) return s.take_error().with_context(dir.string());
  const auto target = dir / kTokenFileName;
  if (auto s = replace_secret_file_atomically(target, unique_temp_path(target), token); !s) {
    return s.take_error().with_context(target.string());
  }
  return {};
}

// 32 random bytes give two digits each, high half first: 0xAF becomes "af". If random bytes can't
// be had, the call fails and no token is made.
Result<std::string> new_agent_token() {
  unsigned char bytes[32];
  if (auto s = fill_random(bytes, sizeof bytes); !s) {
    return Error("токен агента: " + s.error().message());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace brelk::desk
