/*
 * Assembles a run's tools in one coroutine: the loaded registry feeds the linking of executables,
 * then the search path, then the definition list, and a failed link returns before the last two
 * are built.
 */
#include "runtime/run_setup.h"

#include <utility>

#include "tools/search_path.h"
#include "tools/tool_bin.h"
#include "tools/tool_definitions.h"

namespace brelk {

boost::asio::awaitable<Result<RunTools>> prepare_run_tools(
    const Config& config, const std::vector<boost::json::value>& client_tools,
    std::ostream& notices) {
  RunTools tools;
  tools.registry = co_await load_tool_registry(config, notices);
  auto bin = link_tool_binaries(config, tools.registry);
  if (!bin) co_return bin.take_error();

  std::vector<std::string> names;
  // Copied out so that the registry entries stay whole for external_tool_schema below.
  names.reserve(tools.registry.size());
  for (const auto& entry : tools.registry) names.push_back(entry.name);
  tools.search_path = tool_search_path(std::move(names), *bin);

  tools.definitions = builtin_tool_definitions();
  for (auto& definition : external_tool_schema(tools.registry)) {
    tools.definitions.push_back(std::move(definition));
  }
  tools.definitions.insert(tools.definitions.end(), client_tools.begin(), client_tools.end());
  co_return tools;
}

}  // namespace brelk
