// Loading config.toml, re-reading it while work runs, and the values derived
// from a Config: the provider profile in force, the model, the context
// budget and target, the memory program and the API key. The one copy kept
// in memory is the last parse of each file, reused while the file's stamp
// is unchanged; everything else works on the Config it is given.
//
// A turn of the turn loop reads one version of the file: it takes a
// snapshot at its start (turn_config) and every value it derives comes from
// that snapshot alone, so an edit made during the turn shows from the next.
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

// reload_config, else a copy; context_budget, context_target and path are
// always the given ones, and so is the model when it was overridden.
Config reload_config_keeping_overrides(const Config& config);

// One version of the configuration, never changed once taken.
using ConfigSnapshot = std::shared_ptr<const Config>;

// The configuration of one turn of a run whose own is `run_config`: the file
// as it is now, with the run's overrides kept (reload_config_keeping_overrides).
ConfigSnapshot turn_config(const Config& run_config);

// The complete profile named by the trimmed active_provider, or null. The
// pointer is into `config`.
const Provider* active_provider_profile(const Config& config);

// Copies the profile in force over base_url, model and key_env (trimmed).
void apply_active_provider(Config& config);

// The model in force now, for those who report it: the overridden model,
// else the model of a fresh read, else config.model. Work under way uses the
// model of its own snapshot instead.
std::string current_model_slug(const Config& config);

// Tokens, for `config`'s own model; products at 128 bits, rounded down.
// They read no file.
std::uint64_t effective_context_budget(const Config& config);
std::uint64_t effective_context_target(const Config& config);

// The [memory] fields in force now: those of a fresh read, else of `config`.
// A turn reads the [memory] of its snapshot instead.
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
