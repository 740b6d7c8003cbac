// The .env key file beside config.toml: lines of NAME=value, an optional
// "export " prefix, "#" comments, quotes around values dropped on reading.
// Writes within the process are serialised; each replaces the file (mode
// 0600) through a temporary file of its own.
#ifndef BRELK_CONFIG_DOTENV_H_
#define BRELK_CONFIG_DOTENV_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelk {

// The first non-empty value of `name` in the file; none when the file cannot
// be read or holds no such value.
std::optional<std::string> read_dotenv(std::string_view name, const std::filesystem::path& path);

// Sets `name` to the trimmed `value`, replacing its first line and dropping
// later ones, or appending a line; a blank value removes every line of the
// name. Other lines keep their exact text. Returns `path`.
Result<std::filesystem::path> set_dotenv_key(const std::filesystem::path& path, std::string_view name,
                                             std::string_view value);

}  // namespace brelk

#endif  // BRELK_CONFIG_DOTENV_H_
