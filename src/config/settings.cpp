/*
 * Shows the settings as JSON and turns a client's JSON edit into edits of the config file.
 * apply_settings_edit checks every member, then the two context limits against each other, and
 * returns the whole list or an error, so one bad member refuses the entire edit. Nothing is
 * written until the caller passes the list to write_settings_edit. Values that an edit leaves out
 * are taken from the given Config, so it should match the file about to be patched.
 */
#include "config/settings.h"

#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "base/unicode.h"
#include "config/cfg.h"
#include "config/edits.h"
#include "config/locations.h"

namespace brelk {

namespace {

namespace json = boost::json;

// The top-level switches. memory_enabled and memory_retain are handled apart because their edits
// are built by memory_key_edit.
constexpr std::string_view kBoolKeys[] = {"reduce_output", "attachments"};

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both are accepted. A number
// stored as a double, such as 5.0, is not.
std::optional<std::uint64_t> non_negative_integer(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

ConfigEdit top_level_set(std::string key, TomlValue value) {
  return {ConfigEdit::Set{{}, std::move(key), std::move(value)}};
}

// The edits of one member, appended to `edits`; `budget`/`target` note the
// values the edit gives them.
Status add_member_edits(const Config& config, const std::string& key, const json::value& value,
                        std::vector<ConfigEdit>& edits, std::optional<std::uint64_t>& budget,
                        std::optional<std::uint64_t>& target) {
  for (const auto& range : kIntegerSettingRanges) {
    if (range.key != key) continue;
    auto checked = check_integer_setting(value, key, range.lowest, range.highest);
    if (!checked) return checked.take_error();
    // Read before the value is moved into the edit below. The cast is lossless because the check
    // let no negative number through.
    auto n = static_cast<std::uint64_t>(std::get<std::int64_t>(checked->v));
    if (key == "context_budget") budget = n;
    if (key == "context_target") target = n;
    edits.push_back(top_level_set(key, std::move(*checked)));
    return {};
  }
  for (std::string_view bool_key : kBoolKeys) {
    if (bool_key != key) continue;
    auto checked = check_bool_setting(value, key);
    if (!checked) return checked.take_error();
    edits.push_back(top_level_set(key, std::move(*checked)));
    return {};
  }
  if (key == "memory_enabled" || key == "memory_retain") {
    auto checked = check_bool_setting(value, key);
    if (!checked) return checked.take_error();
    edits.push_back(memory_key_edit(key == "memory_enabled" ? "enabled" : "retain", *checked));
    return {};
  }

  // Keys not matched above are taken as text, and the last branch below has no test of its own. A
  // new setting needs its own branch, or it would be written as the memory command.
  auto text = check_text_setting(value, key);
  if (!text) return text.take_error();
  if (key == "model") {
    std::string slug(trim(*text));
    if (slug.empty()) return Error("model: пустой slug");
    // While a profile is active its model is the one in force, so a top-level edit would appear to
    // succeed and change nothing. Hence the refusal, which names the profile.
    if (std::string_view active = trim(config.active_provider); !active.empty()) {
      return Error(
          fmt::format("model: модель задаёт активный профиль «{}» — меняй её в профиле"
                      "                          (раздел «провайдеры»), либо переключись на другой",
                      active));
    }
    edits.push_back(top_level_set("model", TomlValue{std::move(slug)}));
  } else if (key == "subagent_model") {
    // Blank takes the key out of the file, so the setting returns to none.
    std::string slug(trim(*text));
    // The removal goes in first for a new value too. In the opposite order the list would end by
    // deleting what it had just set.
    edits.push_back({ConfigEdit::RemoveKey{{}, "subagent_model"}});
    if (!slug.empty()) edits.push_back(top_level_set("subagent_model", TomlValue{std::move(slug)}));
  } else if (key == "memory_recall") {
    if (!parse_recall_mode(*text)) return Error("memory_recall: ожидается always|session|off");
    edits.push_back(memory_key_edit("recall", TomlValue{std::move(*text)}));
  } else {  // memory_cmd, untrimmed and possibly empty
    edits.push_back(memory_key_edit("cmd", TomlValue{std::move(*text)}));
  }
  return {};
}

}  // namespace

// Reports the values as loaded, so model, base_url and key_env may come from the active profile. A
// subagent_model that is not set appears as an empty string, which is also what an edit sends to
// clear it.
boost::json::object current_settings(const Config& config) {
  const Config& c = config;
  // A sorted map fixes the members' order whatever order they are listed in.
  std::map<std::string, boost::json::value> values = {
      {"model", boost::json::string(c.model)},
      {"base_url", boost::json::string(c.base_url)},
      {"key_env", boost::json::string(c.key_env)},
      {"active_provider", boost::json::string(c.active_provider)},
      {"providers_count", static_cast<std::uint64_t>(c.providers.size())},
      {"subagent_model", boost::json::string(c.subagent_model.value_or(""))},
      {"max_turns", static_cast<std::uint64_t>(c.max_turns)},
      {"review_min_turns", c.review_min_turns},
      {"review_idle_seconds", c.review_idle_seconds},
      {"timeout_seconds", c.timeout_seconds},
      {"max_result_chars", c.max_result_chars},
      {"reduce_output", c.reduce_output},
      {"attachments", c.attachments},
      {"ctx_window", c.ctx_window},
      {"context_budget", c.context_budget},
      {"context_target", c.context_target},
      {"memory_enabled", c.memory.enabled},
      {"memory_retain", c.memory.retain},
      {"memory_recall", boost::json::string(recall_mode_text(c.memory.recall))},
      {"memory_cmd", boost::json::string(c.memory.cmd)},
  };
  // A Boost.JSON object keeps insertion order, so filling it from the map gives sorted members.
  boost::json::object out;
  for (auto& [key, value] : values) out.emplace(key, std::move(value));
  return out;
}

boost::json::object settings_json(const Config& config, const std::filesystem::path& path) {
  boost::json::object out;
  out.emplace("path", path.string());
  out.emplace("values", current_settings(config));
  return out;
}

// Both bounds are inclusive. A negative number is reported as not being an integer rather than as
// out of range, since it fails the first test.
Result<TomlValue> check_integer_setting(const json::value& value, std::string_view key,
                                        std::uint64_t lowest, std::uint64_t highest) {
  auto n = non_negative_integer(value);
  if (!n) return Error(fmt::format("{}: ожидается целое число", key));
  if (*n < lowest || *n > highest) {
    return Error(fmt::format("{}: вне диапазона {}..{}", key, lowest, highest));
  }
  return toml_integer(*n);
}

// The text comes back untrimmed: callers that want a slug trim it themselves, and the memory
// command keeps its spaces.
Result<std::string> check_text_setting(const json::value& value, std::string_view key) {
  if (!value.is_string()) return Error(fmt::format("{}: ожидается строка", key));
  std::string_view text = value.get_string();
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = decode_utf8(text, pos);
    if (!c) {
      ++pos;  // the written text is refused when it is read back
      continue;
    }
    // Covers tabs and line breaks as well, so a value stays on one line.
    if (is_control(*c)) {
      return Error(fmt::format("{}: управляющие символы в значении недопустимы", key));
    }
  }
  return std::string(text);
}

// Only real JSON booleans pass; 1 and "true" are refused.
Result<TomlValue> check_bool_setting(const json::value& value, std::string_view key) {
  if (!value.is_bool()) return Error(fmt::format("{}: ожидается true/false", key));
  return TomlValue{value.get_bool()};
}

Result<std::vector<ConfigEdit>> apply_settings_edit(const Config& config, const json::value& edit) {
  if (!edit.is_object()) return Error("правка должна быть объектом {ключ: значение}");
  const json::object& object = edit.get_object();
  if (object.empty()) return Error("пустая правка");

  // Sorted by key, so the order of the edits, and which of several errors is reported, do not
  // depend on how the client ordered its members. The pointers refer into `edit`, which outlives
  // the map.
  std::map<std::string, const json::value*> members;
  for (const auto& member : object) members[std::string(member.key())] = &member.value();

  std::vector<ConfigEdit> edits;
  // Filled only when the edit itself names the key; an empty one means that the configured value
  // still counts.
  std::optional<std::uint64_t> budget, target;
  for (const auto& [key, value] : members) {
    bool known = false;
    // Must come before add_member_edits, which would accept an unknown key as text.
    for (std::string_view k : kSettingKeys) known = known || k == key;
    if (!known) return Error(fmt::format("неизвестный ключ настройки: {}", key));
    if (auto s = add_member_edits(config, key, *value, edits, budget, target); !s) {
      return s.take_error();
    }
  }

  // Checked for every edit: a file whose target and budget disagree takes no
  // edit until one repairs them.
  std::uint64_t b = budget.value_or(config.context_budget);
  std::uint64_t t = target.value_or(config.context_target);
  // Tested before the general comparison, which would also fail for b = 0 but with a less helpful
  // message. A target of 0 passes with any budget.
  if (t > 0 && b == 0) {
    return Error(
        "context_target задан, а context_budget = 0 (авто по окну): непонятно, с чем сравнивать "
        "цель — задай бюджет явно");
  }
  if (t > b) return Error(fmt::format("context_target {} больше context_budget {}", t, b));
  return edits;
}

// A Config without a recorded path falls back to the default config file location.
Result<std::filesystem::path> write_settings_edit(const Config& config,
                                                  const std::vector<ConfigEdit>& edits) {
  return patch_config_file(config.path ? *config.path : config_file_path(), edits);
}

}  // namespace brelk
