#include "platform/process_info.h"

#include <cerrno>
#include <string>
#include <string_view>

#include <sys/prctl.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {

bool stdout_is_terminal() { return ::isatty(1) == 1; }

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::filesystem::path> current_exe_path() {
  // readlink does not say when it truncated: grow until the link fits.
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return errno_error(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // Stripped from the raw bytes: a lossy text conversion first would name a
  // file that does not exist when the path is not valid UTF-8.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return std::filesystem::path(buf);
}

std::optional<std::filesystem::path> current_exe_file() {
  auto path = current_exe_path();
  if (!path) return std::nullopt;
  return std::move(path).value();
}

void name_this_thread(const char* name) { (void)::prctl(PR_SET_NAME, name, 0, 0, 0); }

std::string this_thread_name() {
  char name[16] = {};  // the system's 15 bytes and the end
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return {};
  return name;
}

}  // namespace brelk
