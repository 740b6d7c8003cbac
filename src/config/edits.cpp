#include "config/edits.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/unicode.h"
#include "config/cfg.h"
#include "config/locations.h"

namespace brelk {

namespace {

namespace fs = std::filesystem;

fs::path file_of(const Config& config) { return config.path ? *config.path : config_file_path(); }

// Every pair of adjacent spaces becomes one, left to right, in one pass.
std::string halve_double_spaces(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return out;
}

Result<TomlValue> memory_value(std::string_view key, std::string_view value_text) {
  toml::table doc;
  try {
    doc = toml::parse("v = " + std::string(value_text));
  } catch (const toml::parse_error& e) {
    return Error(fmt::format("{}: значение не разбирается как TOML: {}", key, e.description()));
  }
  const toml::node* v = doc.get("v");
  if (v && v->is_string()) return TomlValue{v->as_string()->get()};
  if (v && v->is_boolean()) return TomlValue{v->as_boolean()->get()};
  if (v && v->is_integer()) {
    std::int64_t n = v->as_integer()->get();
    if (n < 0) return Error(fmt::format("{}: отрицательное число {} недопустимо", key, n));
    return toml_integer(static_cast<std::uint64_t>(n));
  }
  return Error(fmt::format("{}: неподдерживаемый тип значения {}", key, value_text));
}

}  // namespace

ConfigEdit memory_key_edit(std::string key, TomlValue value) {
  return {ConfigEdit::Set{{"memory"}, std::move(key), std::move(value)}};
}

Result<fs::path> set_memory_settings(const Config& config, std::string_view key,
                                     std::string_view value_text) {
  auto value = memory_value(key, value_text);
  if (!value) return value.take_error();
  return patch_config_file(file_of(config), {memory_key_edit(std::string(key), std::move(*value))});
}

Result<fs::path> set_model_slug(const Config& config, std::string_view slug,
                                const std::optional<fs::path>& path) {
  const std::string wanted(trim(slug));
  if (wanted.empty()) return Error("пустой slug модели");
  const fs::path file = path ? *path : file_of(config);
  auto current = load_config(file);
  if (!current) return current.take_error();
  if (active_provider_profile(*current)) {
    return Error(halve_double_spaces(
        fmt::format("модель задаёт активный профиль «{}»: меняй её в профиле (brelk providers, раздел "
                    "«провайдеры» в вебе) или переключись на другой",
                    trim(current->active_provider))));
  }
  auto written = patch_config_file(file, {{ConfigEdit::Set{{}, "model", TomlValue{wanted}}}});
  if (!written) return written.take_error();
  auto reloaded = load_config(file);
  if (!reloaded) return reloaded.take_error();
  if (reloaded->model == wanted) return written;
  std::string owner;
  if (std::string_view active = trim(reloaded->active_provider); !active.empty()) {
    owner = fmt::format(" (её задаёт активный профиль «{}» — меняй модель в профиле)", active);
  }
  return Error(fmt::format("модель не применилась: в конфиге {}{}", reloaded->model, owner));
}

}  // namespace brelk
