// One run of another program with its memory sampled while it runs, for
// benchmarks that measure the real program.
#ifndef BRELK_BENCH_SAMPLED_RUN_H_
#define BRELK_BENCH_SAMPLED_RUN_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_memory.h"

namespace brelk::bench {

// One run of a program to its end, its standard streams on /dev/null:
// wall time, peak resident memory (the kernel's, from wait4) and the peak
// of its anonymous memory (RssAnon, sampled every 200 µs while it runs).
struct SampledRun {
  int exit_code = -1;  // -1 when it could not start or died by a signal
  double seconds = 0;
  double peak_rss_mib = 0;
  double peak_anon_mib = 0;
};

inline SampledRun run_sampled(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  SampledRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  for (;;) {
    run.peak_anon_mib = std::max(run.peak_anon_mib, status_mib(pid, "RssAnon:"));
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return run;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

}  // namespace brelk::bench

#endif  // BRELK_BENCH_SAMPLED_RUN_H_
