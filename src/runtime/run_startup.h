// What every front end does before it starts a run: the configuration (the
// file it was told of, else the usual search), the model client built once
// from its API key, and the tools prepared: the registry, the tools' bin
// directory synced with it, the tool list and the tool search path. The
// command line's `run`, `run-child`, `review` and `improve` start this way,
// and so do the terminal client and the API server's runs.
#ifndef BRELK_RUNTIME_RUN_STARTUP_H_
#define BRELK_RUNTIME_RUN_STARTUP_H_

#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "config/config.h"
#include "log/log.h"
#include "model/llm.h"
#include "runtime/output_sink.h"
#include "runtime/run_inputs.h"

namespace brelk {

struct RunStartup {
  Config config;
  LlmClient client;
  // Prepared by prepare_tools; until then the run prepares its own.
  std::optional<RunTools> tools;

  // Loads the registry, syncs the tools' bin directory and composes the
  // tool list; the registry's problems go to `notices`. A front end calls
  // it once, right before its run, so its own opening lines come first.
  boost::asio::awaitable<Status> prepare_tools(std::ostream& notices);

  // The inputs of a run of `log` on this start-up: no events, no
  // cancellation, no steer inbox, no surface and no client-side tools. The
  // start-up, `log` and both sinks must outlive the run.
  RunInputs inputs(SessionLog& log, OutputSink& output, OutputSink& notes) const;
};

// Loads the registry (its problems go to `notices`, one line each), links
// the tool executables and composes the tool list and search path. Fails
// only when the bin directory cannot be synced, which ends the run.
boost::asio::awaitable<Result<RunTools>> prepare_run_tools(
    const Config& config, const std::vector<boost::json::value>& client_tools, std::ostream& notices);

// The configuration alone, from `config_file` or the default search.
Result<Config> load_run_config(const std::optional<std::filesystem::path>& config_file);

// The model client of `config`: its API key, then the HTTP client.
Result<LlmClient> build_model_client(const Config& config);

// The configuration and the model client; a missing key fails here,
// before anything is written.
Result<RunStartup> start_up_run(const std::optional<std::filesystem::path>& config_file);

// The same from a configuration already loaded (and perhaps adjusted).
Result<RunStartup> start_up_run(Config config);

}  // namespace brelk

#endif  // BRELK_RUNTIME_RUN_STARTUP_H_
