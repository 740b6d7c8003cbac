// Facts about the running process.
#ifndef BRELK_PLATFORM_PROCESS_INFO_H_
#define BRELK_PLATFORM_PROCESS_INFO_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace brelk {

std::uint32_t current_pid();

// The running executable, not canonicalised. When the binary was removed or
// replaced while running, the system's " (deleted)" suffix is stripped, so
// the path names where the program was started from.
Result<std::filesystem::path> current_exe_path();

// Whether the process's standard output is a terminal.
bool stdout_is_terminal();

// current_exe_path, or nullopt when it cannot be had.
std::optional<std::filesystem::path> current_exe_file();

// Names the calling thread as `ps -L` and /proc/<pid>/task/<tid>/comm show
// it (cut to the system's 15 bytes).
void name_this_thread(const char* name);

// The calling thread's name, as name_this_thread sets it; "" when it cannot
// be had.
std::string this_thread_name();

}  // namespace brelk

#endif  // BRELK_PLATFORM_PROCESS_INFO_H_
