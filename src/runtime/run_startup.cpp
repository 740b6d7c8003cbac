/*
 * Turns a configuration into the state a run starts from. start_up_run loads the configuration if
 * given a file, builds the model client from it and leaves `tools` empty; prepare_tools fills that
 * in later, and inputs() hands the whole to a run. Each step returns its error at once, so later
 * steps don't run on a failed one.
 */
#include "runtime/run_startup.h"

#include <utility>

#include "config/cfg.h"
#include "http_client/http_client.h"
#include "tools/search_path.h"
#include "tools/tool_bin.h"
#include "tools/tool_definitions.h"

namespace brelk {

RunInputs RunStartup::inputs(SessionLog& log, OutputSink& output, OutputSink& notes) const {
  RunInputs in;
  in.log = &log;
  in.config = config;
  in.client = &client;
  in.output = &output;
  in.notes = &notes;
  // Still empty if prepare_tools has not succeeded.
  in.tools = tools;
  return in;
}

Result<Config> load_run_config(const std::optional<std::filesystem::path>& config_file) {
  return load_config(config_file);
}

Result<LlmClient> build_model_client(const Config& config) {
  auto key = resolve_api_key(config);
  if (!key) return key.take_error();
  // Comes after the key, so a missing key returns before any HTTP set-up.
  if (auto st = set_up_http_client(); !st) return st.take_error();
  return build_llm_http_client(std::move(*key));
}

boost::asio::awaitable<Result<RunTools>> prepare_run_tools(
    const Config& config, const std::vector<boost::json::value>& client_tools, std::ostream& notices) {
  RunTools tools;
  tools.registry = co_await load_tool_registry(config, notices);
  auto bin = link_tool_binaries(config, tools.registry);
  if (!bin) co_return bin.take_error();

  std::vector<std::string> names;
  names.reserve(tools.registry.size());
  for (const auto& entry : tools.registry) names.push_back(entry.name);
  // The names are a separate copy, so moving them leaves the registry intact for the schema below.
  tools.search_path = tool_search_path(std::move(names), *bin);

  tools.definitions = builtin_tool_definitions();
  for (auto& definition : external_tool_schema(tools.registry)) {
    tools.definitions.push_back(std::move(definition));
  }
  tools.definitions.insert(tools.definitions.end(), client_tools.begin(), client_tools.end());
  co_return tools;
}

boost::asio::awaitable<Status> RunStartup::prepare_tools(std::ostream& notices) {
  auto prepared = co_await prepare_run_tools(config, {}, notices);
  if (!prepared) co_return prepared.take_error();
  // Reached on success alone: after a failure `tools` keeps what it held before.
  tools = std::move(*prepared);
  co_return Status();
}

Result<RunStartup> start_up_run(Config config) {
  // The client must be built before `config` is moved into the result below.
  auto client = build_model_client(config);
  if (!client) return client.take_error();
  return RunStartup{std::move(config), std::move(*client), std::nullopt};
}

Result<RunStartup> start_up_run(const std::optional<std::filesystem::path>& config_file) {
  auto config = load_run_config(config_file);
  if (!config) return config.take_error();
  return start_up_run(std::move(*config));
}

}  // namespace brelk
