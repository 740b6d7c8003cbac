// CPU time a process has used, for benchmarks that tell a server's own cost
// apart from its clients' on the same machine.
#ifndef BRELK_BENCH_PROCESS_CPU_H_
#define BRELK_BENCH_PROCESS_CPU_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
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

}  // namespace brelk::bench

#endif  // BRELK_BENCH_PROCESS_CPU_H_
