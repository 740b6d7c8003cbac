// The everyday settings of config.toml as the command line and the API show
// them. Views only; the values come from a fresh read of the file.
#ifndef BRELK_CONFIG_SETTINGS_H_
#define BRELK_CONFIG_SETTINGS_H_

#include <array>
#include <string_view>

#include <boost/json/object.hpp>

#include "config/config.h"

namespace brelk {

// The editable settings, in the order of the command line listing.
inline constexpr std::array<std::string_view, 16> kSettingKeys = {
    "model",
    "subagent_model",
    "max_turns",
    "review_min_turns",
    "review_idle_seconds",
    "timeout_seconds",
    "max_result_chars",
    "reduce_output",
    "attachments",
    "ctx_window",
    "context_budget",
    "context_target",
    "memory_enabled",
    "memory_recall",
    "memory_retain",
    "memory_cmd",
};

// The twenty settings values, members in ascending byte order of their keys,
// from reload_config or else from `config`. Never fails.
boost::json::object current_settings(const Config& config);

}  // namespace brelk

#endif  // BRELK_CONFIG_SETTINGS_H_
