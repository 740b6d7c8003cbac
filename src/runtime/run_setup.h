// What a run prepares once before its first turn: the tool registry, the
// tools' bin directory synced with it, the tool list sent with every model
// request and the tool search path every process of the run gets.
#ifndef BRELK_RUNTIME_RUN_SETUP_H_
#define BRELK_RUNTIME_RUN_SETUP_H_

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "config/config.h"
#include "tools/registry.h"

namespace brelk {

struct RunTools {
  std::vector<ToolEntry> registry;  // in registry order
  // `run`, `ctx`, the registry tools, then the run's client-side tools.
  std::vector<boost::json::value> definitions;
  // None when no directory could be named: processes keep the core's PATH.
  std::optional<std::string> search_path;
};

// Loads the registry (its problems go to `notices`, one line each), links
// the tool executables and composes the tool list and search path. Fails
// only when the bin directory cannot be synced, which ends the run.
boost::asio::awaitable<Result<RunTools>> prepare_run_tools(
    const Config& config, const std::vector<boost::json::value>& client_tools,
    std::ostream& notices);

}  // namespace brelk

#endif  // BRELK_RUNTIME_RUN_SETUP_H_
