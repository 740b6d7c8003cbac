#include "cli/config_command.h"

#include <iostream>
#include <optional>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "config/cfg.h"
#include "config/settings.h"

namespace brelk {

namespace {

// Strings without quotes, numbers and booleans in their JSON form.
std::string view_value(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_int64()) return std::to_string(v.get_int64());
  return boost::json::serialize(v);
}

}  // namespace

Status config_command(const OptionMap& options, const std::vector<std::string>& positional) {
  std::optional<std::filesystem::path> path;
  if (auto it = options.find("config"); it != options.end()) path = it->second;
  auto config = load_config(path);
  if (!config) return config.take_error();

  if (!positional.empty()) return Error("правка настроек из командной строки пока не поддержана");

  std::string out = fmt::format("# {}\n", config->path ? config->path->string() : "(файла нет)");
  boost::json::object values = current_settings(*config);
  for (std::string_view key : kSettingKeys) {
    const boost::json::value* v = values.if_contains(key);
    out += fmt::format("{} = {}\n", key, v ? view_value(*v) : "");
  }
  std::cout << out << std::flush;
  return {};
}

}  // namespace brelk
