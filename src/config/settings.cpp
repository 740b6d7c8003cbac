#include "config/settings.h"

#include <map>
#include <string>

#include <boost/json/value.hpp>

#include "config/cfg.h"

namespace brelk {

boost::json::object current_settings(const Config& config) {
  auto fresh = reload_config(config);
  const Config& c = fresh ? *fresh : config;
  // A sorted map fixes the members' order whatever order they are listed in.
  std::map<std::string, boost::json::value> values = {
      {"model", boost::json::string(c.model)},
      {"base_url", boost::json::string(c.base_url)},
      {"key_env", boost::json::string(c.key_env)},
      {"active_provider", boost::json::string(c.active_provider)},
      {"providers_count", static_cast<std::uint64_t>(c.providers.size())},
      {"subagent_model", boost::json::string(c.subagent_model.value_or(""))},
      {"max_turns", static_cast<std::uint64_t>(c.max_turns)},
      {"review_min_turns", c.review_min_turns},
      {"review_idle_seconds", c.review_idle_seconds},
      {"timeout_seconds", c.timeout_seconds},
      {"max_result_chars", c.max_result_chars},
      {"reduce_output", c.reduce_output},
      {"attachments", c.attachments},
      {"ctx_window", c.ctx_window},
      {"context_budget", c.context_budget},
      {"context_target", c.context_target},
      {"memory_enabled", c.memory.enabled},
      {"memory_retain", c.memory.retain},
      {"memory_recall", boost::json::string(recall_mode_text(c.memory.recall))},
      {"memory_cmd", boost::json::string(c.memory.cmd)},
  };
  boost::json::object out;
  for (auto& [key, value] : values) out.emplace(key, std::move(value));
  return out;
}

}  // namespace brelk
