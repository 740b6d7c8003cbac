/*
 * Decides what a request about provider profiles means for the two files that hold them, and
 * builds the listing clients see. A request is checked field by field and becomes a ConfigChange:
 * a list of table edits plus, where needed, one key-file entry. Building the change writes
 * nothing, so a refusal leaves both files as they were; activate_provider_profile is the one
 * function here that goes on to write. The same rules for blank values run through it all: a
 * whitespace-only field counts as missing, and a profile without its own key variable falls back
 * to the one in force.
 */
#include "config/providers.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/quoted_value.h"
#include "base/unicode.h"
#include "config/cfg.h"
#include "config/dotenv.h"
#include "config/locations.h"

namespace brelk {

const std::array<ProviderPreset, 2> PRESETS = {{
    {"openrouter", "https://openrouter.ai/api/v1", "deepseek/deepseek-v4.1-flash-1017"},
    {"nous", "https://inference-api.nousresearch.com/v1", "deepseek/deepseek-v4.1-flash-1017"},
}};

namespace {

namespace json = boost::json;

// Counted in characters, not bytes. The error text in validate_profile_name spells the number out,
// so the two change together.
constexpr std::size_t kMaxNameChars = 40;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True when every scalar of `text` passes `allowed`; invalid UTF-8 does not.
template <class Pred>
bool all_chars(std::string_view text, Pred allowed) {
  // decode_utf8 moves `pos` past the scalar it read, which is why the loop has no step of its own.
  // Empty text passes, so callers test for emptiness first.
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = decode_utf8(text, pos);
    if (!c || !allowed(*c)) return false;
  }
  return true;
}

Result<std::string> checked_base_url(std::string_view given) {
  std::string_view url = trim(given);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.empty()) return Error("base_url пустой: укажи адрес API провайдера");
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Error(
        fmt::format("base_url {}: нужен адрес вида https://…", quoted_value(url, Quote::kGuillemets)));
  }
  if (!all_chars(url, [](char32_t c) { return !is_white_space(c) && !is_control(c); })) {
    return Error("base_url: пробелы и управляющие символы недопустимы");
  }
  return std::string(url);
}

// Spaces inside a slug pass, unlike in a base_url; control characters such as U+0085 do not.
Result<std::string> checked_model(std::string_view given) {
  std::string_view model = trim(given);
  if (model.empty()) return Error("model пустая: укажи slug модели провайдера");
  if (!all_chars(model, [](char32_t c) { return !is_control(c); })) {
    return Error("model: управляющие символы недопустимы");
  }
  return std::string(model);
}

// Presence is all that counts here: a stored base_url with another scheme still makes a profile
// complete, because the URL rules apply to new values alone.
bool complete(const Provider& p) { return !trim(p.base_url).empty() && !trim(p.model).empty(); }

// The profile's own variable when it names one, else the one in force.
std::string key_env_of(const Provider& p, const Config& in_force) {
  // `own` is a view into the profile, so the result is copied out. The profile's name comes back
  // trimmed, which lets it be compared with other trimmed names.
  std::string_view own = trim(p.key_env);
  return own.empty() ? in_force.key_env : std::string(own);
}

}  // namespace

// Gives a verdict only: the trimmed form is what gets measured, but it is not handed back to the
// caller.
Status validate_profile_name(std::string_view name) {
  std::string_view trimmed = trim(name);
  if (trimmed.empty()) return Error("имя профиля пустое");
  // Forty Cyrillic letters take 80 bytes and still pass.
  if (count_chars(trimmed) > kMaxNameChars) return Error("имя профиля длиннее 40 символов");
  // "." would split the table path providers.<name>.
  bool ok = all_chars(trimmed, [](char32_t c) {
    // Letters and digits of any script are accepted, for example "работа ٣".
    return is_alphabetic(c) || is_numeric(c) || c == U'-' || c == U'_' || c == U' ';
  });
  if (!ok) {
    return Error(fmt::format("имя профиля {}: допустимы буквы, цифры, `-`, `_` и пробел",
                             quoted_value(trimmed, Quote::kGuillemets)));
  }
  return {};
}

// Empty is a valid answer and means that the profile has no variable of its own.
Result<std::string> validate_key_env_name(std::string_view text) {
  std::string_view trimmed = trim(text);
  // The emptiness test must stay first, since front() on an empty view is undefined.
  bool ok = trimmed.empty() ||
            (!is_ascii_digit(trimmed.front()) && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
              return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
            }));
  if (!ok) {
    return Error(fmt::format("key_env {}: допустимы латиница, цифры и `_`, первой — не цифра",
                             quoted_value(trimmed, Quote::kGuillemets)));
  }
  return std::string(trimmed);
}

// Upper-cases ASCII letters, keeps digits and turns each run of other characters into one "_". For
// "__a--b__" the stem grows to "_A_B_", the outer underscores come off, and the result is
// "BRELK_A_B_KEY".
std::string derive_key_env(const Config& config, std::string_view name) {
  std::string stem;
  for (std::size_t pos = 0; pos < name.size();) {
    char c = name[pos];
    if (is_ascii_letter(c) || is_ascii_digit(c)) {
      stem += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ++pos;
      continue;
    }
    // A run of anything else, "_" and non-ASCII letters included.
    if (!decode_utf8(name, pos)) ++pos;
    // The check on the last character is what folds a run: both dashes of "a--b" arrive here, and
    // the second adds nothing.
    if (!stem.ends_with('_')) stem += '_';
  }
  // A view into `stem`, which must not change from here on.
  std::string_view core = stem;
  while (core.starts_with('_')) core.remove_prefix(1);
  while (core.ends_with('_')) core.remove_suffix(1);
  // A name without ASCII letters or digits, such as "Мой профиль", leaves an empty core.
  const std::string candidate = core.empty() ? "BRELK_KEY" : fmt::format("BRELK_{}_KEY", core);

  // Stored names are trimmed before comparison, so " BRELK_TEAM_KEY " also blocks
  // "BRELK_TEAM_KEY". Profiles without a variable add an empty string, which no candidate can
  // equal.
  std::set<std::string, std::less<>> taken;
  for (const auto& [_, p] : config.providers) taken.emplace(trim(p.key_env));
  if (!taken.contains(candidate)) return candidate;
  for (int n = 2; n <= 999; ++n) {
    std::string numbered = fmt::format("{}_{}", candidate, n);
    if (!taken.contains(numbered)) return numbered;
  }
  // Reached when the plain name and all numbers up to 999 are taken; the profile then shares the
  // plain name.
  return candidate;
}

// Each field is settled in the same order: the patch's value after its check, else the stored one,
// else a refusal or, for the key variable, a derived name. All checks come before `change` exists,
// so a refused patch yields no partial edits.
Result<ConfigChange> provider_upsert_change(const Config& config, const std::string& name,
                                            const ProfilePatch& patch,
                                            const std::optional<Provider>& existing, bool activate) {
  if (auto s = validate_profile_name(name); !s) return s.take_error();

  std::string base_url;
  if (patch.base_url) {
    auto checked = checked_base_url(*patch.base_url);
    if (!checked) return checked.take_error();
    base_url = std::move(*checked);
  } else if (existing) {
    // Carried over unchecked, so an old value that today's rules would refuse does not block a
    // change to another field.
    base_url = existing->base_url;
  } else {
    return Error("base_url пустой: укажи адрес API провайдера");
  }

  std::string model;
  if (patch.model) {
    auto checked = checked_model(*patch.model);
    if (!checked) return checked.take_error();
    model = std::move(*checked);
  } else if (existing) {
    model = existing->model;
  } else {
    return Error("model пустая: укажи slug модели провайдера");
  }

  std::string key_env;
  if (patch.key_env) {
    auto checked = validate_key_env_name(*patch.key_env);
    if (!checked) return checked.take_error();
    key_env = std::move(*checked);
  } else if (existing) {
    // A stored blank counts as none, and the key is then removed from the table below. Anything
    // else is written back with its spaces.
    key_env = trim(existing->key_env).empty() ? "" : existing->key_env;
  } else {
    key_env = derive_key_env(config, name);
  }

  // A missing or blank key leaves `change.key` unset, so changing a profile without giving a key
  // does not disturb the stored one.
  ConfigChange change;
  // The key is stored first (write_config_change): a later failure of the
  // config write leaves it in place, never a profile that names a key nobody
  // wrote.
  if (patch.key && !trim(*patch.key).empty()) {
    // Trimmed: the key file matches names trimmed, and an untrimmed name
    // would add a second line that never replaces the first.
    change.key = ConfigChange::Key{std::string(trim(key_env.empty() ? config.key_env : key_env)),
                                   std::string(trim(*patch.key))};
  }

  const std::vector<std::string> table = {"providers", name};
  change.edits = {
      {ConfigEdit::Set{table, "base_url", TomlValue{base_url}}},
      {ConfigEdit::Set{table, "model", TomlValue{model}}},
  };
  // Without key_env in its table the profile uses the variable in force.
  if (key_env.empty()) {
    change.edits.push_back({ConfigEdit::RemoveKey{table, "key_env"}});
  } else {
    change.edits.push_back({ConfigEdit::Set{table, "key_env", TomlValue{key_env}}});
  }
  // The empty table path addresses the top level of the file.
  if (activate) change.edits.push_back({ConfigEdit::Set{{}, "active_provider", TomlValue{name}}});
  return change;
}

// The lookup is exact: neither case nor outer spaces are forgiven.
Result<ConfigChange> provider_activation_change(const Config& config, const std::string& name) {
  auto it = config.providers.find(name);
  if (it == config.providers.end())
    return Error(fmt::format("профиль {} не найден", quoted_value(name, Quote::kGuillemets)));
  if (!complete(it->second)) {
    return Error(
        fmt::format("профиль «{}» неполный: нужны base_url и model — правь его, а не выбирай", name));
  }
  return ConfigChange{{{ConfigEdit::Set{{}, "active_provider", TomlValue{name}}}}, std::nullopt};
}

Result<ConfigChange> provider_removal_change(const Config& config, const std::string& name) {
  auto it = config.providers.find(name);
  if (it == config.providers.end()) return profile_not_found_error(name);
  if (trim(config.active_provider) == name) {
    return Error("нельзя удалить активный провайдер: сначала переключись на другой");
  }
  // For a profile without its own variable this is the one in force, so `in_use` starts true and
  // the shared key survives the removal.
  const std::string variable = key_env_of(it->second, config);
  ConfigChange change{{{ConfigEdit::RemovePath{{"providers", name}}}}, std::nullopt};
  bool in_use = variable == config.key_env;
  for (const auto& [other, p] : config.providers) {
    if (other != name && trim(p.key_env) == variable) in_use = true;
  }
  // The key entry is dropped only if the key file has it. The empty value asks for removal.
  if (!in_use && read_dotenv(variable, dotenv_path(config)))
    change.key = ConfigChange::Key{variable, ""};
  return change;
}

Status activate_provider_profile(const Config& config, const std::string& name) {
  auto change = provider_activation_change(config, name);
  if (!change) return change.take_error();
  return write_config_change(config, *change);
}

// Keys are reported as set or not set; their values do not enter the view.
json::object providers_view(const Config& config) {
  const Config& c = config;
  // Trimmed for comparing with profile names, while the view's own "active" member below shows the
  // value as configured.
  const std::string_view active = trim(c.active_provider);

  // Members are emplaced in ascending byte order of their keys.
  json::array providers;
  for (const auto& [name, p] : c.providers) {
    const std::string key_env = key_env_of(p, c);
    json::object entry;
    entry.emplace("active", active == name);
    entry.emplace("base_url", p.base_url);
    entry.emplace("complete", complete(p));
    entry.emplace("key_env", key_env);
    entry.emplace("key_set", find_api_key(c, key_env).has_value());
    entry.emplace("model", p.model);
    entry.emplace("name", name);
    providers.push_back(std::move(entry));
  }
  // Looks up the variable in force, which after loading may be the active profile's rather than
  // the top-level one.
  const bool key_set = find_api_key(c, c.key_env).has_value();
  if (c.providers.empty()) {
    // With no profile at all the configuration's own top-level keys are
    // listed in its place; they are not a profile and cannot be activated.
    json::object entry;
    entry.emplace("active", true);
    entry.emplace("base_url", c.base_url);
    entry.emplace("complete", true);
    entry.emplace("implicit", true);
    entry.emplace("key_env", c.key_env);
    entry.emplace("key_set", key_set);
    entry.emplace("model", c.model);
    entry.emplace("name", kOwnProviderName);
    providers.push_back(std::move(entry));
  }

  json::object effective;
  effective.emplace("base_url", c.base_url);
  effective.emplace("key_env", c.key_env);
  effective.emplace("key_set", key_set);
  effective.emplace("model", c.model);

  json::array presets;
  for (const auto& preset : PRESETS) {
    json::object entry;
    entry.emplace("base_url", preset.base_url);
    entry.emplace("model", preset.model);
    entry.emplace("name", preset.name);
    presets.push_back(std::move(entry));
  }

  json::object view;
  if (active.empty()) {
    view.emplace("active", nullptr);
  } else {
    view.emplace("active", c.active_provider);
  }
  if (c.path) {
    view.emplace("config", c.path->string());
  } else {
    view.emplace("config", nullptr);
  }
  view.emplace("effective", std::move(effective));
  view.emplace("presets", std::move(presets));
  view.emplace("providers", std::move(providers));
  return view;
}

Error profile_not_found_error(std::string_view name) {
  return Error(fmt::format("профиль {} не найден", quoted_value(trim(name), Quote::kGuillemets)));
}

}  // namespace brelk
