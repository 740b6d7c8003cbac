// A registry tool's contract: the JSON schema of its named arguments, read
// from the tool's schema.json, with the "x-brelk" block that says how those
// arguments become its argument list and standard input. Pure values.
#ifndef BRELK_TOOLS_TOOL_CONTRACT_H_
#define BRELK_TOOLS_TOOL_CONTRACT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace brelk {

// One element of "x-brelk.argv".
struct ArgvItem {
  enum class Kind {
    kField,  // the values of field `name`
    kFlag,   // `name` itself, before each value of `field`, when `when_field` is true
    kConst,  // `name` itself, always
  };
  Kind kind = Kind::kField;
  std::string name;
  std::optional<std::string> field;       // flag items only
  std::optional<std::string> when_field;  // flag items only
  bool operator==(const ArgvItem&) const = default;
};

// "x-brelk.stdin": nothing, a JSON object of `fields`, or one `field`'s text.
struct StdinMode {
  enum class Kind { kNone, kJson, kField };
  Kind kind = Kind::kNone;
  std::vector<std::string> fields;  // kJson
  std::string field;                // kField
  bool operator==(const StdinMode&) const = default;
};

struct ToolContract {
  StdinMode stdin_mode;
  std::vector<ArgvItem> argv;
  // schema.json's object without its "x-brelk" member.
  boost::json::object schema;
};

// Reads a whole schema.json text. The error's message is the refusal
// reason ("нет ключа x-brelk", "type должен быть object", ...), checked in a
// fixed order with the first failing check reported.
Result<ToolContract> parse_tool_contract(std::string_view text);

// The short type text of one property schema: "string", "string|null",
// "array<integer>", "any".
std::string schema_type_text(const boost::json::value& property);

// (name, type text) for every member of the schema's "properties", in byte
// order of the names; empty without a "properties" object.
std::vector<std::pair<std::string, std::string>> walk_tool_schema(const boost::json::object& schema);
inline std::vector<std::pair<std::string, std::string>> walk_tool_schema(const ToolContract& c) {
  return walk_tool_schema(c.schema);
}

}  // namespace brelk

#endif  // BRELK_TOOLS_TOOL_CONTRACT_H_
