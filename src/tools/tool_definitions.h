// The model-facing tool definitions ({"type":"function","function":{name,
// description, parameters}}): the two built-in tools and one per registry
// tool. Fresh values on every call; write them with sorted keys.
#ifndef BRELK_TOOLS_TOOL_DEFINITIONS_H_
#define BRELK_TOOLS_TOOL_DEFINITIONS_H_

#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "tools/registry.h"

namespace brelk {

// The model's instructions for the built-in tools, sent word for word.
extern const std::string_view kRunToolDescription;
extern const std::string_view kCtxToolDescription;

// `run`, then `ctx`.
std::vector<boost::json::value> builtin_tool_definitions();

// One definition per entry, in registry order: a contract tool shows its own
// schema and lists its fields; any other tool gets generic args/stdin
// parameters.
std::vector<boost::json::value> external_tool_schema(const std::vector<ToolEntry>& registry);

}  // namespace brelk

#endif  // BRELK_TOOLS_TOOL_DEFINITIONS_H_
