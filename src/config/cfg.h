// Loading config.toml, reading it again, and the values derived from a
// Config: the provider profile in force, the context budget and target, the
// memory program and the API key. Each works on the Config it is given and
// keeps nothing; what a long-lived process has in force is ConfigInForce's
// (config/config_in_force.h).
#ifndef BRELK_CONFIG_CFG_H_
#define BRELK_CONFIG_CFG_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace brelk {

// Reads the given file, or config_file_path() without one. A missing file
// gives every default. Errors are "<path>: <description>". Sets `path`,
// replaces "~" in the five directory keys by home_dir(), and puts the active
// provider profile in force.
Result<Config> load_config(const std::optional<std::filesystem::path>& path);

// The file at config.path read afresh, keeping the given directories and
// path; none on any failure (missing file included), silently.
std::optional<Config> reload_config(const Config& config);

// `text` read as the file of `config`, keeping its directories and path: what
// reload_config makes of the file's text. Errors are the reader's own.
Result<Config> config_from_text(const Config& config, const std::string& text);

// The file of `config` (else config_file_path()) as it is now, keeping the
// directories and path: what an edit starts from. A missing file gives every
// default; errors are "<path>: <description>".
Result<Config> read_config_for_edit(const Config& config);

// The complete profile named by the trimmed active_provider, or null. The
// pointer is into `config`.
const Provider* active_provider_profile(const Config& config);

// Copies the profile in force over base_url, model and key_env (trimmed).
void apply_active_provider(Config& config);

// Tokens, for `config`'s own model; products at 128 bits, rounded down.
// They read no file.
std::uint64_t effective_context_budget(const Config& config);
std::uint64_t effective_context_target(const Config& config);

// The [memory] fields of `config`.
MemorySettings memory_settings(const Config& config);

// The memory program to run, or none (silently). A bare name is looked for
// beside the running executable, then in tool_bin_dir; PATH is not searched.
std::optional<std::filesystem::path> resolve_memory_program(const Config& config,
                                                            const MemorySettings& settings);

// The variable `name` (trimmed) when it is not blank, its value untrimmed;
// else its entry in the .env beside the configuration.
std::optional<std::string> find_api_key(const Config& config, std::string_view name);

// find_api_key for config.key_env, else the error naming the variable and
// the key file.
Result<std::string> resolve_api_key(const Config& config);

// Sets BRELK_CONFIG to the given file (or config_file_path()), made
// canonical when it exists, so that every child reads the same file. Call
// only on the main thread before other threads start.
Result<std::filesystem::path> export_config_path(const std::optional<std::filesystem::path>& path);

}  // namespace brelk

#endif  // BRELK_CONFIG_CFG_H_
