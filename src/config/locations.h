// Where configuration and data live: the configuration file, the data
// directory, the directory defaults and the places derived from a Config.
// Pure functions of the environment, the running executable and the file
// system; nothing is cached, every call reads the environment anew.
#ifndef BRELK_CONFIG_LOCATIONS_H_
#define BRELK_CONFIG_LOCATIONS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace brelk {

// The variable trimmed of White_Space; none when unset, not UTF-8 or blank.
std::optional<std::string> env_nonempty(const std::string& name);

// HOME when set and not empty, else USERPROFILE likewise, else ".".
std::string home_dir();

// BRELK_CONFIG itself, else "<dir>/config.toml" with the directory from
// BRELK_CONFIG_DIR, APPDATA + "/brelk", or XDG_CONFIG_HOME (else
// "<home>/.config") + "/brelk".
std::filesystem::path config_file_path();

// BRELK_DATA_DIR, else APPDATA + "/brelk", else XDG_DATA_HOME (else
// "<home>/.local/share") + "/brelk".
std::string data_dir();

std::string default_sessions_dir();  // "<data dir>/sessions"
std::string default_mail_dir();      // "<data dir>/mail"
std::string default_skills_dir();    // "<data dir>/skills"
std::string default_tickets_dir();   // "<data dir>/tickets"
// The "tools" directory beside the running executable when there is one,
// else "<data dir>/tools".
std::string default_tools_dir();

// ["sh", "-c"].
std::vector<std::string> default_shell();

// ".env" beside the Config's file (or beside config_file_path()).
std::filesystem::path dotenv_path(const Config& config);

// The path without its last component: none for the empty path and a root,
// the empty path for a bare name.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// The path without its last component; "." for the empty path and a root.
std::filesystem::path parent_or_dot(const std::filesystem::path& path);

// Where tool executables are linked: "bin" in the instance directory when
// tools_dir is the tools directory beside the executable, else beside
// tools_dir.
std::filesystem::path tool_bin_dir(const Config& config);

// The parent of tools_dir when it holds ".git" (directory or file).
Result<std::filesystem::path> repo_root_from_tools_dir(const std::filesystem::path& tools_dir);

}  // namespace brelk

#endif  // BRELK_CONFIG_LOCATIONS_H_
