/*
 * Turns a requested change to one key of the configuration into a ConfigEdit and, in the set_
 * functions, writes it through patch_config_file. Building an edit is separate from writing it, so
 * a caller can apply it by another route. Memory values are parsed as TOML first, while a model
 * change is first checked against the active provider profile and confirmed by loading the file
 * again.
 */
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
    // Skips the second space of a pair, so three spaces become two and four also become two.
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return out;
}

Result<TomlValue> memory_value(std::string_view key, std::string_view value_text) {
  toml::table doc;
  try {
    // The text becomes the right-hand side of a one-line document, so strings need their TOML
    // quotes.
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
    // The cast keeps the value because negative numbers were refused just above.
    return toml_integer(static_cast<std::uint64_t>(n));
  }
  return Error(fmt::format("{}: неподдерживаемый тип значения {}", key, value_text));
}

}  // namespace

ConfigEdit memory_key_edit(std::string key, TomlValue value) {
  // {"memory"} is the table's path; model_slug_edit passes an empty path for a top-level key.
  return {ConfigEdit::Set{{"memory"}, std::move(key), std::move(value)}};
}

Result<ConfigEdit> memory_setting_edit(std::string_view key, std::string_view value_text) {
  auto value = memory_value(key, value_text);
  if (!value) return value.take_error();
  return memory_key_edit(std::string(key), std::move(*value));
}

Result<fs::path> set_memory_settings(const Config& config, std::string_view key,
                                     std::string_view value_text) {
  auto edit = memory_setting_edit(key, value_text);
  if (!edit) return edit.take_error();
  return patch_config_file(file_of(config), {std::move(*edit)});
}

Result<ConfigEdit> model_slug_edit(const Config& now, std::string_view slug) {
  std::string wanted(trim(slug));
  if (wanted.empty()) return Error("пустой slug модели");
  if (active_provider_profile(now)) {
    // Squeezing covers the profile name as well, so a name with two adjacent spaces is shown with
    // one.
    return Error(halve_double_spaces(
        fmt::format("модель задаёт активный профиль «{}»: меняй её в профиле (brelk providers, раздел "
                    "«провайдеры» в вебе) или переключись на другой",
                    trim(now.active_provider))));
  }
  return ConfigEdit{ConfigEdit::Set{{}, "model", TomlValue{std::move(wanted)}}};
}

Status check_model_in_force(const Config& after, std::string_view slug) {
  if (after.model == trim(slug)) return {};
  std::string owner;
  // A blank active_provider adds no hint, and the message then just gives the model found.
  if (std::string_view active = trim(after.active_provider); !active.empty()) {
    owner = fmt::format(" (её задаёт активный профиль «{}» — меняй модель в профиле)", active);
  }
  return Error(fmt::format("модель не применилась: в конфиге {}{}", after.model, owner));
}

Result<fs::path> set_model_slug(const Config& config, std::string_view slug,
                                const std::optional<fs::path>& path) {
  // A blank slug is refused before anything is read.
  if (trim(slug).empty()) return Error("пустой slug модели");
  const fs::path file = path ? *path : file_of(config);
  // The decision rests on the file as it is now, since `config` may have been loaded earlier or
  // from another path.
  auto current = load_config(file);
  if (!current) return current.take_error();
  auto edit = model_slug_edit(*current, slug);
  if (!edit) return edit.take_error();
  auto written = patch_config_file(file, {std::move(*edit)});
  if (!written) return written.take_error();
  auto reloaded = load_config(file);
  if (!reloaded) return reloaded.take_error();
  // This check runs after the write, so an error here does not undo the edit.
  if (auto s = check_model_in_force(*reloaded, slug); !s) return s.take_error();
  return written;
}

}  // namespace brelk
