// CPU time a process has used, for benchmarks that tell a server's own cost
// apart from its clients' on the same machine.
#ifndef BRELK_BENCH_PROCESS_CPU_H_
#define BRELK_BENCH_PROCESS_CPU_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace brelk::bench {

// Seconds on the CPU of the process's living threads, summed from each
// thread's schedstat (nanoseconds, finer than the clock ticks of
// /proc/<pid>/stat). A thread that ends takes its share with it: fit for
// servers whose threads live as long as they do.
inline double cpu_seconds(pid_t pid) {
  std::uint64_t ns = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return static_cast<double>(ns) / 1e9;
}

// Seconds on the CPU of the whole process, threads that ended included
// (utime and stime of /proc/<pid>/stat, in clock ticks): for a process whose
// work runs partly on threads that come and go.
inline double total_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: state is field 3,
  // utime 14 and stime 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  std::uint64_t utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace brelk::bench

#endif  // BRELK_BENCH_PROCESS_CPU_H_
