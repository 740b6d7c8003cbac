// Resident memory of a process as the kernel reports it, for benchmarks that
// print memory figures beside their times.
#ifndef BRELK_BENCH_PROCESS_MEMORY_H_
#define BRELK_BENCH_PROCESS_MEMORY_H_

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

namespace brelk::bench {

// One "Vm…:" line of /proc/<pid>/status in MiB; 0 when it cannot be read.
inline double status_mib(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

inline double rss_mib(pid_t pid = ::getpid()) { return status_mib(pid, "VmRSS:"); }

// The high-water mark since the start or the last reset_peak_rss.
inline double peak_rss_mib(pid_t pid = ::getpid()) { return status_mib(pid, "VmHWM:"); }
inline void reset_peak_rss(pid_t pid = ::getpid()) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

}  // namespace brelk::bench

#endif  // BRELK_BENCH_PROCESS_MEMORY_H_
