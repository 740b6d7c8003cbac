/*
 * Answers reads and edits of the configuration, the model and the memory settings. A read turns
 * the configuration it is handed into JSON. An edit checks the body, then passes in_force.edit a
 * callback that builds the change, and answers from the configuration that results. Errors in the
 * request are told apart from failures of the configuration itself: the first are shape refusals
 * or kInvalid, the second kConfig. The handlers are plain blocking functions, and settings_routes
 * chooses where they run.
 */
#include "surface/surface_settings.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "api/routes.h"
#include "base/unicode.h"
#include "config/cfg.h"
#include "config/change.h"
#include "config/edits.h"
#include "config/locations.h"
#include "config/settings.h"
#include "http/api_error.h"
#include "surface/route_binding.h"

namespace brelk {

namespace {

namespace json = boost::json;

// A configuration that carries no path of its own falls back to the default location, so the
// answers can still name a file.
std::filesystem::path config_path(const Config& config) {
  return config.path ? *config.path : config_file_path();
}

// The member `name` of a body object: absent or null is nullopt; a value of
// another kind refuses the body the way a typed decoder would.
struct Member {
  // Points into the parsed body, so it must not outlive it. At most one of the two fields is set;
  // with neither, the member was absent or null.
  const json::value* value = nullptr;
  std::optional<HttpResponse> refusal;
};

Member member(const json::object& body, std::string_view name, json::kind kind,
              std::string_view type_name) {
  Member m;
  auto it = body.find(name);
  if (it == body.end() || it->value().is_null()) return m;
  // The kind must match exactly, with no conversion: 1 or "true" is not a boolean.
  if (it->value().kind() != kind) {
    m.refusal = json_shape_refusal(std::string(name) + ": invalid type, expected " +
                                   std::string(type_name));
    return m;
  }
  m.value = &it->value();
  return m;
}

}  // namespace

HttpResponse get_config_handler(const Config& in_force) {
  return HttpResponse::json(200, settings_json(in_force, config_path(in_force)));
}

// The edit is worked out from the configuration the callback is given, so a partial body is
// checked together with the values already set: a context_budget of 500 is refused while
// context_target is 1000.
HttpResponse put_config_handler(ConfigInForce& in_force, const HttpRequest& request) {
  JsonBody body = read_json_body(request);
  if (body.refusal) return std::move(*body.refusal);
  // in_force.edit reports a rejected edit and a configuration failure alike as an error. The flag,
  // set inside the callback, tells them apart: an unknown key gives kInvalid, a file that does not
  // parse gives kConfig.
  bool refused = false;
  auto edited = in_force.edit([&](const Config& now) -> Result<ConfigChange> {
    auto edits = apply_settings_edit(now, *body.value);
    if (!edits) {
      refused = true;
      return edits.take_error();
    }
    return ConfigChange{std::move(*edits), std::nullopt};
  });
  if (!edited && refused) return api_error(error_code::kInvalid, edited.error().message()).response();
  if (!edited) return api_error(error_code::kConfig, edited.error().message()).response();
  // The values come from the edited configuration, the path from the one loaded at start.
  return HttpResponse::json(200, settings_json(**edited, config_path(in_force.loaded())));
}

HttpResponse get_model_handler(const Config& in_force) {
  return HttpResponse::json(200, json::object{{"model", in_force.model}});
}

// The slug goes through three checks before the edit: it must be there, be a string and not be
// blank. It is then checked once more against the resulting configuration.
HttpResponse put_model_handler(ConfigInForce& in_force, const HttpRequest& request) {
  JsonBody body = read_json_body(request);
  if (body.refusal) return std::move(*body.refusal);
  if (!body.value->is_object()) return json_shape_refusal("invalid type, expected struct ModelBody");
  Member model = member(body.value->as_object(), "model", json::kind::string, "a string");
  if (model.refusal) return std::move(*model.refusal);
  // A null model ends up here too, since member() treats null as absent.
  if (!model.value) return json_shape_refusal("missing field `model`");
  // Trimmed before use, so "  m2 \n" is written and answered as "m2", and a slug of nothing but
  // blanks is refused below as empty.
  const std::string slug(trim(std::string_view(model.value->as_string())));
  if (slug.empty()) return api_error(error_code::kInvalid, "empty model slug").response();
  auto edited = in_force.edit([&](const Config& now) -> Result<ConfigChange> {
    auto edit = model_slug_edit(now, slug);
    if (!edit) return edit.take_error();
    return ConfigChange{{std::move(*edit)}, std::nullopt};
  });
  if (!edited) return api_error(error_code::kConfig, edited.error().message()).response();
  // Runs on the configuration the edit returned, so an error here comes after a successful edit
  // and does not mean that the file is unchanged.
  if (auto s = check_model_in_force(**edited, slug); !s) {
    return api_error(error_code::kConfig, s.error().message()).response();
  }
  return HttpResponse::json(
      200, json::object{{"config", config_path(in_force.loaded()).string()}, {"model", slug}});
}

// This answer includes cmd, while the answer to an edit leaves it out, as cmd cannot be changed
// through that route.
HttpResponse get_memory_handler(const Config& in_force) {
  MemorySettings m = memory_settings(in_force);
  return HttpResponse::json(200, json::object{{"cmd", m.cmd},
                                              {"enabled", m.enabled},
                                              {"recall", recall_mode_text(m.recall)},
                                              {"retain", m.retain}});
}

HttpResponse put_memory_handler(ConfigInForce& in_force, const HttpRequest& request) {
  JsonBody body = read_json_body(request);
  if (body.refusal) return std::move(*body.refusal);
  if (!body.value->is_object()) return json_shape_refusal("invalid type, expected struct MemoryBody");
  const json::object& object = body.value->as_object();
  // The three members are read first and their refusals looked at after, in this order, so with
  // several wrong types the answer names enabled before recall before retain.
  Member enabled = member(object, "enabled", json::kind::bool_, "a boolean");
  Member recall = member(object, "recall", json::kind::string, "a string");
  Member retain = member(object, "retain", json::kind::bool_, "a boolean");
  for (Member* m : {&enabled, &recall, &retain}) {
    if (m->refusal) return std::move(*m->refusal);
  }
  // Null members count as absent, so {"enabled":null} is an empty patch as well.
  if (!enabled.value && !recall.value && !retain.value) {
    return api_error(error_code::kInvalid, "empty memory patch").response();
  }

  // Every check comes before the first write.
  std::vector<std::pair<std::string, std::string>> edits;
  // The values are kept as TOML text, bare for booleans and quoted for strings:
  // {"enabled":false,"recall":"off"} becomes enabled with false, then recall with "off" in quotes.
  if (enabled.value) edits.emplace_back("enabled", enabled.value->as_bool() ? "true" : "false");
  if (recall.value) {
    const std::string mode(recall.value->as_string());
    // Compared exactly, so "Always" is refused. Since one of three plain words is left, the
    // quoting below needs no escapes.
    if (mode != "always" && mode != "session" && mode != "off") {
      return api_error(error_code::kInvalid, "recall must be always|session|off").response();
    }
    edits.emplace_back("recall", "\"" + mode + "\"");
  }
  if (retain.value) edits.emplace_back("retain", retain.value->as_bool() ? "true" : "false");

  // One write per key, in order: a failure keeps the keys written before it.
  for (const auto& key_value : edits) {
    // The current configuration is not needed here: the new text depends on the key and value
    // alone.
    auto edited = in_force.edit([&](const Config&) -> Result<ConfigChange> {
      auto edit = memory_setting_edit(key_value.first, key_value.second);
      if (!edit) return edit.take_error();
      return ConfigChange{{std::move(*edit)}, std::nullopt};
    });
    // The first failure ends the request, and the keys after it are not tried.
    if (!edited) return api_error(error_code::kConfig, edited.error().message()).response();
  }
  // As the last edit left the file.
  MemorySettings m = memory_settings(*in_force.current());
  return HttpResponse::json(200, json::object{{"enabled", m.enabled},
                                              {"recall", recall_mode_text(m.recall)},
                                              {"retain", m.retain}});
}

std::vector<RouteSpec> settings_routes(const std::shared_ptr<ServerState>& state) {
  using R = const RouteRequest&;
  // The reads receive a configuration, while the edits are wrapped in lambdas that pick the shared
  // configuration and the HTTP request out of what the route supplies.
  return {
      {"GET", route::kModel, from_config_in_force(state, get_model_handler)},
      {"PUT", route::kModel,
       on_blocking_pool(state, [](ServerState& s, R r) { return put_model_handler(s.config, r.http); })},
      {"GET", route::kMemory, from_config_in_force(state, get_memory_handler)},
      {"PUT", route::kMemory,
       on_blocking_pool(state,
                        [](ServerState& s, R r) { return put_memory_handler(s.config, r.http); })},
      {"GET", route::kConfig, from_config_in_force(state, get_config_handler)},
      {"PUT", route::kConfig,
       on_blocking_pool(state,
                        [](ServerState& s, R r) { return put_config_handler(s.config, r.http); })},
  };
}
}  // namespace brelk
