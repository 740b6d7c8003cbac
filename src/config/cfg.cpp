/*
 * Turns TOML text into a Config and derives from it what the rest of the program needs. The
 * loading functions share parse_config and differ in how they treat a missing file and where the
 * directories come from; each then lays the active provider over the top-level keys, so later
 * readers of `model`, `base_url` and `key_env` need not know about profiles. The budget, key and
 * memory functions work on a Config prepared that way.
 */
#include "config/cfg.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"
#include "config/dotenv.h"
#include "config/locations.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace brelk {

namespace {

namespace fs = std::filesystem;
using u128 = unsigned __int128;

// The TOML parser reports errors by throwing; they are turned into an Error with line and column
// here, so callers deal with Result alone.
Result<Config> parse_config(const std::string& text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(fmt::format("строка {}, столбец {}: {}", e.source().begin.line, e.source().begin.column,
                             e.description()));
  }
  return deserialize_config(root);
}

// Replaces each "~", not just a leading one: with home "/h", "/x/a~1" becomes "/x/a/h1". The
// result is built separately, so a "~" inside `home` is not expanded again.
void expand_home(std::string& dir, const std::string& home) {
  std::string out;
  for (char c : dir) {
    if (c == '~') {
      out += home;
    } else {
      out += c;
    }
  }
  dir = std::move(out);
}

// value * num can exceed 64 bits, so the product is taken at 128 bits and then divided, rounding
// down. Callers pass num below den, so the result fits again.
std::uint64_t scaled(std::uint64_t value, unsigned num, unsigned den) {
  return static_cast<std::uint64_t>(static_cast<u128>(value) * num / den);
}

}  // namespace

Result<Config> load_config(const std::optional<fs::path>& path) {
  fs::path file = path ? *path : config_file_path();
  // Looked at before the read: a change in between makes the next look at
  // the file read it again, never the reverse.
  std::optional<FileChangeStamp> stamp = file_change_stamp(file);
  std::string text;
  if (auto read = read_text_file(file)) {
    text = std::move(*read);
  } else if (!read.error().is_not_found()) {
    return read.error().with_context(file.string());
  } else {
    // A missing file counts as empty text, which parses to the defaults. Should it vanish between
    // the look and the read, the stamp would describe text that was never read, so it is dropped.
    stamp.reset();
  }
  auto config = parse_config(text);
  if (!config) return config.error().with_context(file.string());
  config->path = file;
  config->read_stamp = stamp;
  std::string home = home_dir();
  for (std::string* dir : {&config->sessions_dir, &config->tools_dir, &config->tickets_dir,
                           &config->skills_dir, &config->mail_dir}) {
    expand_home(*dir, home);
  }
  apply_active_provider(*config);
  return config;
}

Result<Config> config_from_text(const Config& config, const std::string& text) {
  auto fresh = parse_config(text);
  if (!fresh) return fresh.take_error();
  // Directories stay as the first load resolved them, for the process's life.
  fresh->sessions_dir = config.sessions_dir;
  fresh->tools_dir = config.tools_dir;
  fresh->tickets_dir = config.tickets_dir;
  fresh->skills_dir = config.skills_dir;
  fresh->mail_dir = config.mail_dir;
  fresh->path = config.path;
  // The new text brought its own top-level values, so the profile has to be applied again.
  apply_active_provider(*fresh);
  return fresh;
}

// Unlike load_config, a missing file gives nothing here rather than defaults, which lets a caller
// keep the configuration it has.
std::optional<Config> reload_config(const Config& config) {
  if (!config.path) return std::nullopt;
  auto text = read_text_file(*config.path);
  if (!text) return std::nullopt;
  auto fresh = config_from_text(config, *text);
  if (!fresh) return std::nullopt;
  return std::move(*fresh);
}

// A missing file is allowed, since an edit may be what creates it. Other failures are reported, so
// that an edit does not start from defaults over a file that could not be read.
Result<Config> read_config_for_edit(const Config& config) {
  const fs::path file = config.path ? *config.path : config_file_path();
  std::string text;
  if (auto read = read_text_file(file)) {
    text = std::move(*read);
  } else if (!read.error().is_not_found()) {
    return read.error().with_context(file.string());
  }
  auto fresh = config_from_text(config, text);
  if (!fresh) return fresh.error().with_context(file.string());
  return fresh;
}

const Provider* active_provider_profile(const Config& config) {
  std::string_view name = trim(config.active_provider);
  if (name.empty()) return nullptr;
  auto it = config.providers.find(std::string(name));
  if (it == config.providers.end()) return nullptr;
  const Provider& p = it->second;
  // A profile without a base URL or model is treated as absent, so half a profile is never mixed
  // with the top-level keys.
  if (trim(p.base_url).empty() || trim(p.model).empty()) return nullptr;
  return &p;
}

void apply_active_provider(Config& config) {
  const Provider* p = active_provider_profile(config);
  if (!p) return;
  config.base_url = std::string(trim(p->base_url));
  config.model = std::string(trim(p->model));
  // A blank key_env in the profile leaves the top-level one in force.
  if (std::string_view key_env = trim(p->key_env); !key_env.empty()) {
    config.key_env = std::string(key_env);
  }
}

// The first nonzero value wins: the top-level key, the model's profile, then a default chosen by
// window size. The result is capped at 85% of the window left after the reserve. With a window of
// 100000 and a reserve of 8192 the cap is 91808 * 85 / 100 = 78036, below the default of 100000.
std::uint64_t effective_context_budget(const Config& config) {
  std::uint64_t budget = config.context_budget;
  if (budget == 0) {
    auto profile = model_profile_for(config.models, config.model);
    if (profile && profile->context_budget != 0) {
      budget = profile->context_budget;
    } else {
      budget = config.ctx_window <= 300000 ? 100000 : 200000;
    }
  }
  // Limiting the reserve to a quarter of the window keeps the subtraction below from wrapping on
  // small windows; a window of 0 gives a cap of 0.
  std::uint64_t reserve = std::min(config.ctx_window / 4, config.context_reserve);
  std::uint64_t cap = scaled(config.ctx_window - reserve, 85, 100);
  return std::min(budget, cap);
}

// Same order of sources as the budget, with 7/10 of the effective budget as the default. The last
// step keeps the target from exceeding the budget.
std::uint64_t effective_context_target(const Config& config) {
  std::uint64_t budget = effective_context_budget(config);
  std::uint64_t target = config.context_target;
  if (target == 0) {
    auto profile = model_profile_for(config.models, config.model);
    if (profile && profile->context_target != 0) {
      target = profile->context_target;
    } else {
      target = scaled(budget, 7, 10);
    }
  }
  return std::min(budget, target);
}

MemorySettings memory_settings(const Config& config) { return config.memory; }

std::optional<fs::path> resolve_memory_program(const Config& config, const MemorySettings& settings) {
  if (!settings.enabled) return std::nullopt;
  std::string cmd(trim(settings.cmd));
  if (cmd.empty()) return std::nullopt;
  // A command with a slash, or "." or "..", is a path taken as it stands; a relative one depends
  // on the working directory. Other names go through the two lookups below.
  bool bare_name = cmd.find('/') == std::string::npos && cmd != "." && cmd != "..";
  if (!bare_name) {
    if (path_is_file(cmd)) return fs::path(cmd);
    return std::nullopt;
  }
  // When the executable's path is unknown this lookup is skipped and the tool directory is still
  // tried.
  if (auto exe = current_exe_file(); exe && exe->has_parent_path()) {
    fs::path beside = exe->parent_path() / cmd;
    if (path_is_file(beside)) return beside;
  }
  fs::path built = tool_bin_dir(config) / cmd;
  if (path_is_file(built)) return built;
  return std::nullopt;
}

std::optional<std::string> find_api_key(const Config& config, std::string_view name) {
  std::string trimmed(trim(name));
  if (trimmed.empty()) return std::nullopt;
  auto value = env_var(trimmed);
  // A value that is blank or not UTF-8 counts as unset and falls through to the .env file. A good
  // one is returned with its surrounding spaces.
  if (value && is_valid_utf8(*value) && !trim(*value).empty()) return value;
  return read_dotenv(trimmed, dotenv_path(config));
}

Result<std::string> resolve_api_key(const Config& config) {
  if (auto key = find_api_key(config, config.key_env)) return std::move(*key);
  return Error(fmt::format("ключ не найден: ни ${}, ни {} в {}", config.key_env, config.key_env,
                           dotenv_path(config).string()));
}

Result<fs::path> export_config_path(const std::optional<fs::path>& path) {
  fs::path file = path ? *path : config_file_path();
  // canonical_path needs an existing file. A path that does not exist is exported as given, so a
  // relative one stays relative.
  if (path_exists(file)) {
    auto canonical = canonical_path(file);
    if (!canonical) return canonical.take_error();
    file = std::move(*canonical);
  }
  if (auto s = set_env_var("BRELK_CONFIG", file.string()); !s) return s.take_error();
  return file;
}

}  // namespace brelk
