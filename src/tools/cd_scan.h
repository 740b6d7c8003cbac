// Finds where a shell command leaves its working directory: the target of
// the last plain `cd` of the command, by a deliberately small reading of
// shell syntax (segments at separators outside quotes and command
// substitutions, then words).
#ifndef BRELK_TOOLS_CD_SCAN_H_
#define BRELK_TOOLS_CD_SCAN_H_

#include <optional>
#include <string>
#include <string_view>

namespace brelk {

// The target as written, or nullopt when no segment is a usable `cd` (a bare
// cd, "cd -", and targets holding "$" or a backquote do not count).
std::optional<std::string> cd_scan_target(std::string_view command);

}  // namespace brelk

#endif  // BRELK_TOOLS_CD_SCAN_H_
