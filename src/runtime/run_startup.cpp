#include "runtime/run_startup.h"

#include <utility>

#include "config/cfg.h"
#include "model/http_setup.h"

namespace brelk {

RunInputs RunStartup::inputs(SessionLog& log, OutputSink& output, OutputSink& notes) const {
  RunInputs in;
  in.log = &log;
  in.config = config;
  in.client = &client;
  in.output = &output;
  in.notes = &notes;
  in.tools = tools;
  return in;
}

Result<Config> load_run_config(const std::optional<std::filesystem::path>& config_file) {
  return load_config(config_file);
}

Result<LlmClient> build_model_client(const Config& config) {
  auto key = resolve_api_key(config);
  if (!key) return key.take_error();
  if (auto st = set_up_http_client(); !st) return st.take_error();
  return build_llm_http_client(std::move(*key));
}

boost::asio::awaitable<Status> RunStartup::prepare_tools(std::ostream& notices) {
  auto prepared = co_await prepare_run_tools(config, {}, notices);
  if (!prepared) co_return prepared.take_error();
  tools = std::move(*prepared);
  co_return Status();
}

Result<RunStartup> start_up_run(Config config) {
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
