#include "config/cfg.h"

#include <algorithm>
#include <map>
#include <mutex>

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

std::uint64_t scaled(std::uint64_t value, unsigned num, unsigned den) {
  return static_cast<std::uint64_t>(static_cast<u128>(value) * num / den);
}

}  // namespace

Result<Config> load_config(const std::optional<fs::path>& path) {
  fs::path file = path ? *path : config_file_path();
  std::string text;
  if (auto read = read_text_file(file)) {
    text = std::move(*read);
  } else if (!read.error().is_not_found()) {
    return read.error().with_context(file.string());
  }
  auto config = parse_config(text);
  if (!config) return config.error().with_context(file.string());
  config->path = file;
  std::string home = home_dir();
  for (std::string* dir : {&config->sessions_dir, &config->tools_dir, &config->tickets_dir,
                           &config->skills_dir, &config->mail_dir}) {
    expand_home(*dir, home);
  }
  apply_active_provider(*config);
  return config;
}

namespace {

// The last parse of each configuration file this process re-read, with the
// stamp the file had then: the file is parsed again only when it changed.
struct ParsedFile {
  FileStamp stamp;
  Config parsed;
};

std::optional<Config> parse_config_file_if_changed(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, ParsedFile> parsed_files;  // guarded by mutex
  auto stamp = file_stamp(path);
  if (!stamp) return std::nullopt;
  {
    std::lock_guard lock(mutex);
    if (auto it = parsed_files.find(path); it != parsed_files.end() && it->second.stamp == *stamp) {
      return it->second.parsed;
    }
  }
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto fresh = parse_config(*text);
  if (!fresh) return std::nullopt;
  // The stamp taken before the read: a change during the read is seen next time.
  std::lock_guard lock(mutex);
  parsed_files.insert_or_assign(path, ParsedFile{*stamp, *fresh});
  return std::move(*fresh);
}

}  // namespace

std::optional<Config> reload_config(const Config& config) {
  if (!config.path) return std::nullopt;
  auto fresh = parse_config_file_if_changed(*config.path);
  if (!fresh) return std::nullopt;
  // Directories stay as the first load resolved them, for the process's life.
  fresh->sessions_dir = config.sessions_dir;
  fresh->tools_dir = config.tools_dir;
  fresh->tickets_dir = config.tickets_dir;
  fresh->skills_dir = config.skills_dir;
  fresh->mail_dir = config.mail_dir;
  fresh->path = config.path;
  apply_active_provider(*fresh);
  return std::move(*fresh);
}

ConfigSnapshot turn_config(const Config& run_config) {
  return std::make_shared<const Config>(reload_config_keeping_overrides(run_config));
}

Config reload_config_keeping_overrides(const Config& config) {
  Config result = reload_config(config).value_or(config);
  // A running run keeps the budget and target it started with.
  result.context_budget = config.context_budget;
  result.context_target = config.context_target;
  result.path = config.path;
  if (config.model_overridden) {
    result.model = config.model;
    result.model_overridden = true;
  }
  return result;
}

const Provider* active_provider_profile(const Config& config) {
  std::string_view name = trim(config.active_provider);
  if (name.empty()) return nullptr;
  auto it = config.providers.find(std::string(name));
  if (it == config.providers.end()) return nullptr;
  const Provider& p = it->second;
  if (trim(p.base_url).empty() || trim(p.model).empty()) return nullptr;
  return &p;
}

void apply_active_provider(Config& config) {
  const Provider* p = active_provider_profile(config);
  if (!p) return;
  config.base_url = std::string(trim(p->base_url));
  config.model = std::string(trim(p->model));
  if (std::string_view key_env = trim(p->key_env); !key_env.empty()) {
    config.key_env = std::string(key_env);
  }
}

std::string current_model_slug(const Config& config) {
  if (config.model_overridden) return config.model;
  if (auto fresh = reload_config(config)) return std::move(fresh->model);
  return config.model;
}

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
  std::uint64_t reserve = std::min(config.ctx_window / 4, config.context_reserve);
  std::uint64_t cap = scaled(config.ctx_window - reserve, 85, 100);
  return std::min(budget, cap);
}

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

MemorySettings memory_settings(const Config& config) {
  auto fresh = reload_config(config);
  const Memory& m = fresh ? fresh->memory : config.memory;
  return m;
}

std::optional<fs::path> resolve_memory_program(const Config& config, const MemorySettings& settings) {
  if (!settings.enabled) return std::nullopt;
  std::string cmd(trim(settings.cmd));
  if (cmd.empty()) return std::nullopt;
  bool bare_name = cmd.find('/') == std::string::npos && cmd != "." && cmd != "..";
  if (!bare_name) {
    if (path_is_file(cmd)) return fs::path(cmd);
    return std::nullopt;
  }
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
  if (path_exists(file)) {
    auto canonical = canonical_path(file);
    if (!canonical) return canonical.take_error();
    file = std::move(*canonical);
  }
  if (auto s = set_env_var("BRELK_CONFIG", file.string()); !s) return s.take_error();
  return file;
}

}  // namespace brelk
