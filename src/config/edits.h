// Single-key edits of config.toml shared by the command line, the local
// terminal interface and the API: one key of [memory], and the top-level
// model. Each edit is decided here and goes through patch_config_file, which
// keeps the file's format; the server writes them through ConfigInForce.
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

// The edit that sets `key` of [memory] to `value_text` read as a TOML value
// (true, false, "text", a non-negative integer). The key's meaning is checked
// only by reading the result back.
Result<ConfigEdit> memory_setting_edit(std::string_view key, std::string_view value_text);

// memory_setting_edit written to the file of `config`. Returns the file
// written.
Result<std::filesystem::path> set_memory_settings(const Config& config, std::string_view key,
                                                  std::string_view value_text);

// The edit that sets the top-level model to the trimmed slug, refused while
// a provider profile of `now`, the file as it is, decides the model.
Result<ConfigEdit> model_slug_edit(const Config& now, std::string_view slug);

// Whether the model in force in `after`, the file read back after the edit,
// is the trimmed slug; the error names what decides it instead.
Status check_model_in_force(const Config& after, std::string_view slug);

// Sets the top-level model to the trimmed slug in `path` (else the file of
// `config`, else config_file_path()) with model_slug_edit; the file is read
// back to confirm the model in force.
Result<std::filesystem::path> set_model_slug(const Config& config, std::string_view slug,
                                             const std::optional<std::filesystem::path>& path);

}  // namespace brelk

#endif  // BRELK_CONFIG_EDITS_H_
