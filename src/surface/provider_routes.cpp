/*
 * Serves the provider profile routes: list, create, update, delete and activate. An edit first
 * checks the name and any body, then plans a ConfigChange inside ConfigInForce::edit from the
 * configuration handed to it, and replies with the view of the resulting configuration. Refusals
 * that need their own status travel out of the edit in a captured variable, because the edit's own
 * error carries only a message. Profile bodies are turned into a ProfilePatch by one parser,
 * shared by create and update.
 */
#include "surface/provider_routes.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "api/routes.h"
#include "base/quoted_value.h"
#include "base/unicode.h"
#include "config/change.h"
#include "http/api_error.h"
#include "surface/route_binding.h"

namespace brelk {

namespace {

namespace json = boost::json;
using boost::asio::awaitable;

HttpResponse invalid(std::string message) {
  return api_error(error_code::kInvalid, std::move(message)).response();
}

HttpResponse view_reply(const Config& config) { return HttpResponse::json(200, providers_view(config)); }

// The trimmed value, ASCII letters lowered, spaces, "-" and "_" dropped.
std::string preset_key(std::string_view value) {
  std::string key;
  for (char c : trim(value)) {
    if (c == ' ' || c == '-' || c == '_') continue;
    // Only ASCII letters are lowered and other bytes pass unchanged, so " My-Preset_1 " becomes
    // "mypreset1".
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

// The key must already be in preset_key form, and a preset is found only if its name in the table
// is written that way too. Returns a pointer into the table, or null when nothing matches.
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

// Normalises before validating, so the rules apply to the very name that is looked up and stored.
// Callers must check `refusal` before using `name`.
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

}  // namespace

// Joins the words with single spaces, so "  a \t b " becomes "a b" and a name of white space alone
// becomes empty. Profiles are looked up by this form, so spacing can't make two profiles out of
// one name.
std::string normalize_profile_name(std::string_view name) {
  std::string out;
  for (const std::string& word : split_white_space(name)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Turns a JSON body into a patch in which members not given stay empty. The first bad member in
// key order stops it with an error, so no partly filled patch gets out. An empty `expected_name`
// turns the name comparison off.
Result<ProfilePatch> parse_profile_body(const json::value& body, std::string_view expected_name) {
  const json::object* object = body.if_object();
  if (!object) return Error("ожидается объект {base_url, model, key}");

  // Holds views and pointers into `body`, which must stay alive and unchanged through the loop.
  std::vector<std::pair<std::string_view, const json::value*>> members;
  for (const auto& m : *object) members.emplace_back(m.key(), &m.value());
  // Sorting makes the result independent of the order in the request. "api_key" comes before
  // "key", so "key" wins when both are given, and "preset" comes after "base_url" and "model", so
  // it can only fill gaps.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  ProfilePatch patch;
  for (const auto& [key, value] : members) {
    // Accepted without a type check and left out of the patch. Creation reads "activate" from the
    // body itself.
    if (key == "activate" || key == "active" || key == "env" || key == "key_env_value") continue;
    // Stays null for keys that aren't plain text fields, which then fall through to the name,
    // preset and unknown-key cases.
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
      // The name in a body is only compared, never stored in the patch. A blank one passes, but
      // one that differs from the expected name after trimming is refused, so a body can't rename
      // a profile.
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
    // Unknown members are an error, so a misspelt field is reported instead of being silently
    // dropped.
    return Error(fmt::format("неизвестное поле профиля: {}", key));
  }
  return patch;
}

HttpResponse list_providers_handler(ConfigInForce& in_force) { return view_reply(*in_force.reload()); }

// Each edit is a read, checks and one or two file replacements under the
// owner's lock, so two edits never start from the same old files. A refusal
// of its own kind is kept in `refusal`; any other failure of the edit is
// answered by the route.
HttpResponse create_provider_handler(ConfigInForce& in_force, const HttpRequest& request) {
  JsonBody body = read_json_body(request);
  if (body.refusal) return std::move(*body.refusal);
  // Stays empty when the body isn't an object or has no string name, and the name check then
  // decides. It points into `body`, which lives to the end of the handler.
  std::string_view raw_name;
  if (const json::object* object = body.value->if_object()) {
    const json::value* name = object->if_contains("name");
    if (name && name->is_string()) raw_name = name->get_string();
  }
  CheckedName name = check_name(raw_name);
  if (name.refusal) return std::move(*name.refusal);

  std::optional<HttpResponse> refusal;
  auto edited = in_force.edit([&](const Config& now) -> Result<ConfigChange> {
    // Checked inside the edit, so a second creation of the same name sees the first one's profile.
    if (now.providers.contains(name.name)) {
      refusal = api_error(
                    error_code::kExists,
                    fmt::format("профиль «{}» уже есть: правь его, а не создавай второй", name.name))
                    .response();
      // This text only aborts the edit; the client gets `refusal`, which is tested first below.
      return Error("exists");
    }
    auto patch = parse_profile_body(*body.value, name.name);
    if (!patch) return patch.take_error();
    // as_object can't fail here, because parse_profile_body has already refused a body that isn't
    // an object.
    const json::value* activate = body.value->as_object().if_contains("activate");
    // The first profile becomes active even if the body doesn't ask for it. Later ones need a JSON
    // true; the string "true" doesn't count.
    const bool make_active = now.providers.empty() ||
                             (activate && activate->is_bool() && activate->get_bool());
    return provider_upsert_change(now, name.name, *patch, std::nullopt, make_active);
  });
  if (refusal) return std::move(*refusal);
  if (!edited) return invalid(edited.error().message());
  return view_reply(**edited);
}

HttpResponse update_provider_handler(ConfigInForce& in_force, const std::string& path_name,
                                     const HttpRequest& request) {
  JsonBody body = read_json_body(request);
  if (body.refusal) return std::move(*body.refusal);
  CheckedName name = check_name(path_name);
  if (name.refusal) return std::move(*name.refusal);

  std::optional<HttpResponse> refusal;
  auto edited = in_force.edit([&](const Config& now) -> Result<ConfigChange> {
    auto it = now.providers.find(name.name);
    if (it == now.providers.end()) {
      refusal = not_found(name.name);
      return Error("not found");
    }
    // Passing the name from the path makes a different name in the body an error.
    auto patch = parse_profile_body(*body.value, name.name);
    if (!patch) return patch.take_error();
    // Hands over the existing profile along with the patch. The last argument is false whatever
    // the body says, so "activate" has no effect in an update.
    return provider_upsert_change(now, name.name, *patch, it->second, false);
  });
  if (refusal) return std::move(*refusal);
  if (!edited) return invalid(edited.error().message());
  return view_reply(**edited);
}

// An edit of a profile that must exist: `change` plans it from the file as
// it is, and a failed plan is answered by `refused`.
HttpResponse edit_existing_provider(ConfigInForce& in_force, const std::string& path_name,
                                    Result<ConfigChange> (*change)(const Config&, const std::string&),
                                    HttpResponse (*refused)(std::string)) {
  // Shared by delete and activate, which differ only in the planning function and in how a failed
  // plan is answered. A missing profile gets the not-found reply in both.
  CheckedName name = check_name(path_name);
  if (name.refusal) return std::move(*name.refusal);

  std::optional<HttpResponse> refusal;
  auto edited = in_force.edit([&](const Config& now) -> Result<ConfigChange> {
    if (!now.providers.contains(name.name)) {
      refusal = not_found(name.name);
      return Error("not found");
    }
    return change(now, name.name);
  });
  if (refusal) return std::move(*refusal);
  // Reached for a failed plan and for any other failure of the edit, since `refusal` is set only
  // when the profile is missing.
  if (!edited) return refused(edited.error().message());
  return view_reply(**edited);
}

HttpResponse delete_provider_handler(ConfigInForce& in_force, const std::string& path_name) {
  // A removal that can't be planned is answered as a conflict, whereas a failed activation is
  // answered as invalid.
  return edit_existing_provider(in_force, path_name, provider_removal_change, conflict);
}

HttpResponse activate_provider_handler(ConfigInForce& in_force, const std::string& path_name) {
  return edit_existing_provider(in_force, path_name, provider_activation_change, invalid);
}

// Every route goes through the blocking pool, because even the list reloads the configuration and
// the others edit it under a lock.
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
