// Facts about the running process.
#ifndef BRELK_PLATFORM_PROCESS_INFO_H_
#define BRELK_PLATFORM_PROCESS_INFO_H_

#include <cstdint>
#include <filesystem>
#include <optional>

namespace brelk {

std::uint32_t current_pid();

// The running executable, with a " (deleted)" suffix of a replaced binary
// stripped; nullopt when it cannot be found.
std::optional<std::filesystem::path> current_exe_file();

}  // namespace brelk

#endif  // BRELK_PLATFORM_PROCESS_INFO_H_
