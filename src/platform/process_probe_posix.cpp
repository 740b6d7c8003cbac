#include "platform/process_probe.h"

#include <charconv>
#include <string>
#include <string_view>

#include <cerrno>
#include <csignal>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {

namespace {

// "btime" of /proc/stat: the boot time in Unix seconds.
std::optional<std::uint64_t> boot_time() {
  auto text = read_file("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view all = *text;
  auto at = all.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  all.remove_prefix(at + 7);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(all.data(), all.data() + all.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<LiveProcess> probe_process(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  std::string_view s = *stat;
  auto close = s.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  s.remove_prefix(close + 1);
  // Field 3 is the state, field 22 the start time in clock ticks after boot.
  std::string_view fields[20];
  std::size_t count = 0;
  std::size_t pos = 0;
  while (count < 20 && pos < s.size()) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    std::size_t end = s.find(' ', pos);
    if (end == std::string_view::npos) end = s.size();
    if (end > pos) fields[count++] = s.substr(pos, end - pos);
    pos = end;
  }
  if (count < 1) return std::nullopt;
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;
  LiveProcess live;
  if (count < 20) return live;
  std::uint64_t ticks = 0;
  auto [end, ec] = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), ticks);
  long hz = ::sysconf(_SC_CLK_TCK);
  auto boot = boot_time();
  if (ec == std::errc() && hz > 0 && boot) {
    live.started_at = *boot + ticks / static_cast<std::uint64_t>(hz);
  }
  return live;
}

std::optional<std::vector<std::string>> own_process_arguments(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  auto text = read_file(dir + "/cmdline");
  // A zombie's command line is empty.
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest = *text;
  if (rest.back() == '\0') rest.remove_suffix(1);
  for (;;) {
    auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

Status terminate_process_group(std::uint32_t leader) {
  // killpg(0) would signal our own group, and a value beyond pid_t would
  // wrap into another id.
  if (leader == 0 || leader > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return errno_error(ESRCH);
  }
  if (::killpg(static_cast<pid_t>(leader), SIGTERM) != 0) return errno_error(errno);
  return {};
}

}  // namespace brelk
