#include "platform/process_info.h"

#include <climits>
#include <string>

#include <unistd.h>

namespace brelk {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::filesystem::path> current_exe_file() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return std::filesystem::path(path);
}

}  // namespace brelk
