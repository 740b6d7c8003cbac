// Test helper: works with a session log from its own process.
//   open <dir> <id>          open, print "ok" or the error, exit
//   hold <dir> <id>          open, print "ok" or the error, then stay until killed
//   append <dir> <id> <size> open, then append steer records whose text is
//                            <size> bytes, printing "acked <n>" after each
//   full <dir> <id> <limit>  open, fail an append at a file size limit of
//                            <limit> bytes, lift the limit, append once more
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "log/log.h"

namespace brelk {
namespace {

Rec numbered(std::uint64_t n, std::size_t size) {
  Rec::Steer steer;
  steer.ts = n;
  steer.from = "writer";
  steer.via = "steer";
  steer.text = std::to_string(n) + ":" + std::string(size, 'x');
  return steer;
}

int run(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string mode = argv[1];
  auto log = open_session_log(argv[2], argv[3], "", std::nullopt);
  if (!log) {
    std::printf("%s\n", log.error().message().c_str());
    return 1;
  }
  if (mode == "open") {
    std::printf("ok\n");
    return 0;
  }
  if (mode == "hold") {
    std::printf("ok\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "append" && argc == 5) {
    std::size_t size = std::strtoull(argv[4], nullptr, 10);
    for (std::uint64_t n = 1;; ++n) {
      if (!(*log)->append(numbered(n, size))) return 1;
      std::printf("acked %llu\n", static_cast<unsigned long long>(n));
      std::fflush(stdout);
    }
  }
  if (mode == "full" && argc == 5) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit low = saved;
    low.rlim_cur = std::strtoull(argv[4], nullptr, 10);
    setrlimit(RLIMIT_FSIZE, &low);
    auto failed = (*log)->append(numbered(1, 4096));
    setrlimit(RLIMIT_FSIZE, &saved);
    std::printf("%s\n", failed ? "appended" : failed.error().message().c_str());
    auto after = (*log)->append(numbered(2, 10));
    std::printf("%s\n", after ? "ok" : after.error().message().c_str());
    return 0;
  }
  return 2;
}

}  // namespace
}  // namespace brelk

int main(int argc, char** argv) { return brelk::run(argc, argv); }
