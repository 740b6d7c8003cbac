// Whether a recorded process id still names the process that was recorded.
#ifndef BRELK_PLATFORM_PROCESS_PROBE_H_
#define BRELK_PLATFORM_PROCESS_PROBE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brelk {

struct LiveProcess {
  // When it started, in Unix seconds (rounded down); none when the system
  // does not say.
  std::optional<std::uint64_t> started_at;
};

// The live process `pid`; none when there is no such process or it has
// already exited (a zombie).
std::optional<LiveProcess> probe_process(std::uint32_t pid);

// The arguments (argv[0] first) of the live process `pid` when it runs as
// this process's own user; none when it is gone, a zombie, another user's or
// unreadable.
std::optional<std::vector<std::string>> own_process_arguments(std::uint32_t pid);

// SIGTERM to every process of the group that `leader` leads. Fails with the
// system's description (no such group, not permitted); pid 0 and ids beyond
// the system's range name no group.
Status terminate_process_group(std::uint32_t leader);

}  // namespace brelk

#endif  // BRELK_PLATFORM_PROCESS_PROBE_H_
