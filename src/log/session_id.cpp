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

}  // namespace brelk
