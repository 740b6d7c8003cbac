// Where the desktop shell keeps its files. Every reader and writer of a file
// asks here, so the two sides of a file never disagree about its place.
#ifndef BRELK_DESKTOP_SHELL_PATHS_H_
#define BRELK_DESKTOP_SHELL_PATHS_H_

#include <filesystem>
#include <optional>

namespace brelk {

// APPDATA when set and not empty, else XDG_CONFIG_HOME likewise, else
// "$HOME/.config"; joined with the application identifier. None without any.
std::optional<std::filesystem::path> shell_data_dir();

// TMPDIR when set and not empty, else "/tmp".
std::filesystem::path shell_temp_dir();

// "connection.json" in the data directory; none without one.
std::optional<std::filesystem::path> connection_file_path();

// "instance.port" in the data directory, else in the temporary directory.
std::filesystem::path instance_port_path();

// The lock file that keeps one shell per session: in XDG_RUNTIME_DIR when
// set, else in the data directory, else in the temporary directory.
std::filesystem::path single_instance_lock_path();

}  // namespace brelk

#endif  // BRELK_DESKTOP_SHELL_PATHS_H_
