#include "log/session_id.h"

#include <system_error>

#include <fmt/format.h>

#include "base/time.h"
#include "platform/process_info.h"

namespace brelk {

std::string make_session_id(std::uint64_t unix_seconds, std::uint32_t pid) {
  return fmt::format("{}-{}", unix_seconds, pid % 100000);
}

std::string free_session_id(const std::filesystem::path& sessions_dir, std::uint64_t unix_seconds,
                            std::uint32_t pid, std::string_view current) {
  for (;; ++unix_seconds) {
    std::string id = make_session_id(unix_seconds, pid);
    if (id == current) continue;
    std::error_code ec;
    if (std::filesystem::exists(sessions_dir / (id + ".jsonl"), ec)) continue;
    return id;
  }
}

std::string new_free_session_id(const std::filesystem::path& sessions_dir, std::string_view current) {
  return free_session_id(sessions_dir, unix_now(), current_pid(), current);
}

namespace {

bool is_plain_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < id.size()) {
      const unsigned char next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

Status check_session_id(std::string_view id) {
  if (is_plain_name(id)) return {};
  return Error::invalid_input(fmt::format(
      "недопустимый id сессии {}: нужно простое имя — не пустое, не «.» и не «..», без «/», «\\» "
      "и управляющих символов",
      debug_quoted(id)));
}

}  // namespace brelk
