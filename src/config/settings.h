// The everyday settings of config.toml as the command line and the API show
// and edit them, from the Config they are given (the caller reads the file
// again when it must be fresh); an edit is checked as a whole before any of
// it is written.
#ifndef BRELK_CONFIG_SETTINGS_H_
#define BRELK_CONFIG_SETTINGS_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "config/config.h"
#include "config/patch.h"

namespace brelk {

// The editable settings, in the order of the command line listing.
inline constexpr std::array<std::string_view, 16> kSettingKeys = {
    "model",           "subagent_model",   "max_turns",      "review_min_turns", "review_idle_seconds",
    "timeout_seconds", "max_result_chars", "reduce_output",  "attachments",      "ctx_window",
    "context_budget",  "context_target",   "memory_enabled", "memory_recall",    "memory_retain",
    "memory_cmd",
};

struct IntegerSettingRange {
  std::string_view key;
  std::uint64_t lowest, highest;
};

inline constexpr std::uint64_t kContextSettingLimit = 100000000;

// The integer settings and the values an edit may give them. The page keeps
// its own minimums; both are checked against tests/shared_rules/setting_ranges.json.
inline constexpr IntegerSettingRange kIntegerSettingRanges[] = {
    {"max_turns", 0, 100000},
    {"review_min_turns", 0, 100000},
    {"review_idle_seconds", 0, 86400},
    {"timeout_seconds", 1, 86400},
    {"max_result_chars", 200, 1000000},
    {"ctx_window", 1000, kContextSettingLimit},
    {"context_budget", 0, kContextSettingLimit},
    {"context_target", 0, kContextSettingLimit},
};

// The twenty settings values of `config`, members in ascending byte order of
// their keys. Never fails.
boost::json::object current_settings(const Config& config);

// {"path": `path` as display text, "values": current_settings(config)}.
boost::json::object settings_json(const Config& config, const std::filesystem::path& path);

// The edits for a JSON object {key: value} of settings, members taken in
// ascending byte order of their keys; the first failing check is the whole
// answer. The budget and target that would result must agree with those
// of `config`, the file as it is now.
Result<std::vector<ConfigEdit>> apply_settings_edit(const Config& config,
                                                    const boost::json::value& edit);

// Writes the edits to the file of `config` (else config_file_path()).
Result<std::filesystem::path> write_settings_edit(const Config& config,
                                                  const std::vector<ConfigEdit>& edits);

// A non-negative JSON integer within [lowest, highest].
Result<TomlValue> check_integer_setting(const boost::json::value& value, std::string_view key,
                                        std::uint64_t lowest, std::uint64_t highest);
// A JSON string without control characters.
Result<std::string> check_text_setting(const boost::json::value& value, std::string_view key);
// A JSON boolean.
Result<TomlValue> check_bool_setting(const boost::json::value& value, std::string_view key);

}  // namespace brelk

#endif  // BRELK_CONFIG_SETTINGS_H_
