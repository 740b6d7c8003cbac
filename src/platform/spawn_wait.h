// Blocking child processes for commands that run one outside program at a
// time and wait for it: the program is looked up in PATH, gets this
// process's environment, stays in its process group (so Ctrl+C at the
// terminal reaches it), and either shares its standard streams or has its
// output captured.
#ifndef BRELK_PLATFORM_SPAWN_WAIT_H_
#define BRELK_PLATFORM_SPAWN_WAIT_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/spawn.h"

namespace brelk {

struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `cwd` (the current directory when empty)
// with standard input, output and error inherited, and waits for it. A
// program that cannot be started is the error.
Result<ExitStatus> spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& cwd);

// Same, with standard input from /dev/null and both output streams captured.
Result<CapturedRun> spawn_and_capture(const std::string& program, const std::vector<std::string>& args,
                                      const std::filesystem::path& cwd);

}  // namespace brelk

#endif  // BRELK_PLATFORM_SPAWN_WAIT_H_
