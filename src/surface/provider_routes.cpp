#include "surface/provider_routes.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "api/routes.h"
#include "base/quoted_value.h"
#include "base/unicode.h"
#include "config/cfg.h"
#include "config/dotenv.h"
#include "config/locations.h"
#include "config/patch.h"
#include "http/api_error.h"
#include "surface/route_binding.h"

namespace brelk {

namespace {

namespace json = boost::json;
using boost::asio::awaitable;

// Each edit is a read, checks and one or two file replacements; two edits
// that overlapped would each start from the same old files.
std::mutex& provider_edit_mutex() {
  static std::mutex m;
  return m;
}

HttpResponse invalid(std::string message) {
  return api_error(error_code::kInvalid, std::move(message)).response();
}

// The view from the file as the edit left it.
HttpResponse view_reply(ConfigInForce& in_force) {
  return HttpResponse::json(200, providers_view(*in_force.reload()));
}

// The trimmed value, ASCII letters lowered, spaces, "-" and "_" dropped.
std::string preset_key(std::string_view value) {
  std::string key;
  for (char c : trim(value)) {
    if (c == ' ' || c == '-' || c == '_') continue;
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

const ProviderPreset* find_preset(std::string_view key) {
  for (const ProviderPreset& p : PRESETS) {
    if (p.name == key) return &p;
  }
  return nullptr;
}

// The normalised name, or the refusal of the name check.
struct CheckedName {
  std::string name;
  std::optional<HttpResponse> refusal;
};

CheckedName check_name(std::string_view raw) {
  CheckedName out{normalize_profile_name(raw), std::nullopt};
  if (auto s = validate_profile_name(out.name); !s) out.refusal = invalid(s.error().message());
  return out;
}

HttpResponse not_found(const std::string& name) {
  return api_error(error_code::kNotFound, profile_not_found_error(name).message()).response();
}

HttpResponse conflict(std::string message) {
  return api_error(error_code::kConflict, std::move(message)).response();
}

std::string key_variable_of(const Provider& p, const Config& in_force) {
  std::string_view own = trim(p.key_env);
  return own.empty() ? in_force.key_env : std::string(own);
}

// Removes the profile's table, then its key unless something still uses it.
Status remove_profile(const Config& fresh, const std::string& name) {
  auto it = fresh.providers.find(name);
  if (it == fresh.providers.end()) return profile_not_found_error(name);
  if (trim(fresh.active_provider) == name) {
    return Error("нельзя удалить активный провайдер: сначала переключись на другой");
  }
  const std::string variable = key_variable_of(it->second, fresh);

  const std::filesystem::path file = fresh.path ? *fresh.path : config_file_path();
  auto written = patch_config_file(file, {{ConfigEdit::RemovePath{{"providers", name}}}});
  if (!written) return written.take_error();

  bool in_use = variable == fresh.key_env;
  for (const auto& [other, p] : fresh.providers) {
    if (other != name && trim(p.key_env) == variable) in_use = true;
  }
  if (in_use) return {};
  const std::filesystem::path env_file = dotenv_path(fresh);
  if (!read_dotenv(variable, env_file)) return {};
  auto removed = set_dotenv_key(env_file, variable, "");
  if (!removed) return removed.take_error();
  return {};
}

}  // namespace

std::string normalize_profile_name(std::string_view name) {
  std::string out;
  for (const std::string& word : split_white_space(name)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

Result<ProfilePatch> parse_profile_body(const json::value& body, std::string_view expected_name) {
  const json::object* object = body.if_object();
  if (!object) return Error("ожидается объект {base_url, model, key}");

  std::vector<std::pair<std::string_view, const json::value*>> members;
  for (const auto& m : *object) members.emplace_back(m.key(), &m.value());
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  ProfilePatch patch;
  for (const auto& [key, value] : members) {
    if (key == "activate" || key == "active" || key == "env" || key == "key_env_value") continue;
    std::optional<std::string>* field = nullptr;
    if (key == "api_key" || key == "key") field = &patch.key;
    if (key == "base_url") field = &patch.base_url;
    if (key == "key_env") field = &patch.key_env;
    if (key == "model") field = &patch.model;
    if (field) {
      if (!value->is_string()) return Error(fmt::format("{}: ожидается строка", key));
      *field = std::string(value->get_string());
      continue;
    }
    if (key == "name") {
      if (!value->is_string()) return Error("name: ожидается строка");
      std::string_view given = value->get_string();
      std::string_view trimmed = trim(given);
      if (!expected_name.empty() && !trimmed.empty() && trimmed != expected_name) {
        return Error(fmt::format("name: в теле {}, а в пути {}", quoted_value(given, Quote::kGuillemets),
                                 quoted_value(expected_name, Quote::kGuillemets)));
      }
      continue;
    }
    if (key == "preset") {
      if (!value->is_string()) return Error("preset: ожидается строка");
      std::string_view given = value->get_string();
      const ProviderPreset* preset = find_preset(preset_key(given));
      if (!preset) return Error(fmt::format("preset: неизвестный пресет {}", given));
      // Values the body gives itself sort earlier and win.
      if (!patch.base_url) patch.base_url = std::string(preset->base_url);
      if (!patch.model) patch.model = std::string(preset->model);
      continue;
    }
    return Error(fmt::format("неизвестное поле профиля: {}", key));
  }
  return patch;
}

HttpResponse list_providers_handler(ConfigInForce& in_force) { return view_reply(in_force); }

HttpResponse create_provider_handler(ConfigInForce& in_force, const HttpRequest& request) {
  JsonBody body = read_json_body(request);
  if (body.refusal) return std::move(*body.refusal);
  std::string_view raw_name;
  if (const json::object* object = body.value->if_object()) {
    const json::value* name = object->if_contains("name");
    if (name && name->is_string()) raw_name = name->get_string();
  }
  CheckedName name = check_name(raw_name);
  if (name.refusal) return std::move(*name.refusal);

  std::lock_guard lock(provider_edit_mutex());
  const Config fresh = *in_force.reload();
  if (fresh.providers.contains(name.name)) {
    return api_error(error_code::kExists,
                     fmt::format("профиль «{}» уже есть: правь его, а не создавай второй", name.name))
        .response();
  }
  auto patch = parse_profile_body(*body.value, name.name);
  if (!patch) return invalid(patch.error().message());
  const json::value* activate = body.value->as_object().if_contains("activate");
  const bool make_active = fresh.providers.empty() ||
                           (activate && activate->is_bool() && activate->get_bool());
  if (auto s = upsert_provider_profile(fresh, name.name, *patch, std::nullopt, make_active); !s) {
    return invalid(s.error().message());
  }
  return view_reply(in_force);
}

HttpResponse update_provider_handler(ConfigInForce& in_force, const std::string& path_name,
                                     const HttpRequest& request) {
  JsonBody body = read_json_body(request);
  if (body.refusal) return std::move(*body.refusal);
  CheckedName name = check_name(path_name);
  if (name.refusal) return std::move(*name.refusal);

  std::lock_guard lock(provider_edit_mutex());
  const Config fresh = *in_force.reload();
  auto it = fresh.providers.find(name.name);
  if (it == fresh.providers.end()) return not_found(name.name);
  auto patch = parse_profile_body(*body.value, name.name);
  if (!patch) return invalid(patch.error().message());
  if (auto s = upsert_provider_profile(fresh, name.name, *patch, it->second, false); !s) {
    return invalid(s.error().message());
  }
  return view_reply(in_force);
}

HttpResponse delete_provider_handler(ConfigInForce& in_force, const std::string& path_name) {
  CheckedName name = check_name(path_name);
  if (name.refusal) return std::move(*name.refusal);

  std::lock_guard lock(provider_edit_mutex());
  const ConfigSnapshot fresh = in_force.reload();
  if (!fresh->providers.contains(name.name)) return not_found(name.name);
  if (auto s = remove_profile(*fresh, name.name); !s) return conflict(s.error().message());
  return view_reply(in_force);
}

HttpResponse activate_provider_handler(ConfigInForce& in_force, const std::string& path_name) {
  CheckedName name = check_name(path_name);
  if (name.refusal) return std::move(*name.refusal);

  std::lock_guard lock(provider_edit_mutex());
  const ConfigSnapshot fresh = in_force.reload();
  if (!fresh->providers.contains(name.name)) return not_found(name.name);
  if (auto s = activate_provider_profile(*fresh, name.name); !s) {
    return invalid(s.error().message());
  }
  return view_reply(in_force);
}

std::vector<RouteSpec> provider_routes(const std::shared_ptr<ServerState>& state) {
  return {
      {"GET", route::kProviders,
       on_blocking_pool(
           state, [](ServerState& s, const RouteRequest&) { return list_providers_handler(s.config); })},
      {"POST", route::kProviders,
       on_blocking_pool(state,
                        [](ServerState& s, const RouteRequest& r) {
                          return create_provider_handler(s.config, r.http);
                        })},
      {"PUT", route::kProvider,
       on_blocking_pool(state,
                        [](ServerState& s, const RouteRequest& r) {
                          return update_provider_handler(s.config, r.param("name"), r.http);
                        })},
      {"DELETE", route::kProvider,
       on_blocking_pool(state,
                        [](ServerState& s, const RouteRequest& r) {
                          return delete_provider_handler(s.config, r.param("name"));
                        })},
      {"POST", route::kProviderActivate,
       on_blocking_pool(state,
                        [](ServerState& s, const RouteRequest& r) {
                          return activate_provider_handler(s.config, r.param("name"));
                        })},
  };
}

}  // namespace brelk
