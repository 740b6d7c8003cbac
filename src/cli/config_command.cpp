/*
 * Shows the settings when there are no positional arguments and edits them otherwise. Both ways
 * start by loading the configuration, so a file that fails to load can't be edited here either. An
 * edit gathers all arguments into one JSON object, has apply_settings_edit turn it into edits, and
 * only then writes, so an error at an earlier step leaves the file alone.
 */
#include "cli/config_command.h"

#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "config/cfg.h"
#include "config/settings.h"

namespace brelk {

namespace {

// "true"/"false" are booleans, an unsigned 64-bit decimal (optionally with
// "+") is a number, anything else stays text.
boost::json::value value_from_text(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // "-5", "5.0" and a lone "+" fail this test and stay text, while "007" passes and becomes 7.
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number past 64 bits, such as 18446744073709551616, sets an error code and falls through to
    // text instead of wrapping.
    if (ec == std::errc() && end == digits.data() + digits.size()) return n;
  }
  return boost::json::string(text);
}

Status edit_settings(const Config& config, const std::vector<std::string>& arguments) {
  boost::json::object edit;
  for (const std::string& argument : arguments) {
    // Only the first "=" separates, so "memory_cmd=a=b" sets memory_cmd to "a=b".
    auto eq = argument.find('=');
    if (eq == std::string::npos) {
      return Error(fmt::format("ожидается ключ=значение, а не {}", argument));
    }
    // A later argument with the same key replaces the earlier one.
    edit[argument.substr(0, eq)] = value_from_text(argument.substr(eq + 1));
  }
  auto edits = apply_settings_edit(config, edit);
  if (!edits) return edits.take_error();
  auto written = write_settings_edit(config, *edits);
  if (!written) return written.take_error();
  std::cout << written->string() << "\n" << std::flush;
  return {};
}

// Strings without quotes, numbers and booleans in their JSON form.
std::string view_value(const boost::json::value& v) {
  // Strings are taken out directly because serialize would put quotes around them.
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_int64()) return std::to_string(v.get_int64());
  return boost::json::serialize(v);
}

}  // namespace

Status config_command(const CommandArgs& args) {
  const OptionMap& options = args.cli.options;
  const std::vector<std::string>& positional = args.cli.positional;
  std::optional<std::filesystem::path> path;
  if (auto it = options.find("config"); it != options.end()) path = it->second;
  auto config = load_config(path);
  if (!config) return config.take_error();

  if (!positional.empty()) return edit_settings(*config, positional);

  std::string out = fmt::format("# {}\n", config->path ? config->path->string() : "(файла нет)");
  boost::json::object values = current_settings(*config);
  for (std::string_view key : kSettingKeys) {
    // A setting without a value still gets its line, with nothing after the "=".
    const boost::json::value* v = values.if_contains(key);
    out += fmt::format("{} = {}\n", key, v ? view_value(*v) : "");
  }
  std::cout << out << std::flush;
  return {};
}

}  // namespace brelk
