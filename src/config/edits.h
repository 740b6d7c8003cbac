// Single-key edits of config.toml shared by the command line, the local
// terminal interface and the API: one key of [memory], and the top-level
// model. Each goes through patch_config_file and keeps the file's format.
#ifndef BRELK_CONFIG_EDITS_H_
#define BRELK_CONFIG_EDITS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/patch.h"

namespace brelk {

// A Set of `key` in the table [memory], created when the file lacks it.
ConfigEdit memory_key_edit(std::string key, TomlValue value);

// Sets `key` of [memory] to `value_text` read as a TOML value (true, false,
// "text", a non-negative integer) in the file of `config`. Returns the file
// written. The key's meaning is checked only by reading the result back.
Result<std::filesystem::path> set_memory_settings(const Config& config, std::string_view key,
                                                  std::string_view value_text);

// Sets the top-level model to the trimmed slug in `path` (else the file of
// `config`, else config_file_path()), refusing while a provider profile
// decides the model; the file is read back to confirm the model in force.
Result<std::filesystem::path> set_model_slug(const Config& config, std::string_view slug,
                                             const std::optional<std::filesystem::path>& path);

}  // namespace brelk

#endif  // BRELK_CONFIG_EDITS_H_
