// The tool registry: the tool programs of `tools_dir`, one directory per
// tool holding the executable "<name>/<name>" and optionally schema.json.
// Built afresh on every load by probing each tool with --help; a tool that
// cannot be probed is left out with a notice, a bad schema.json only costs
// the tool its contract. Entries are plain values, read only after the load.
#ifndef BRELK_TOOLS_REGISTRY_H_
#define BRELK_TOOLS_REGISTRY_H_

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "tools/tool_contract.h"

namespace brelk {

struct ToolEntry {
  std::string name;
  std::filesystem::path exe;
  std::string help_line1;  // first non-empty line of --help, trimmed
  std::string help_line2;  // the next one, or empty
  bool reads_stdin = false;
  std::optional<ToolContract> contract;
};

// Lists tools_dir and probes every tool with --help (5 s, 4000 characters),
// one after another. Problems are written to `notices` as one
// "[brelk] тул ..." line each, in registry order; the load itself never fails.
boost::asio::awaitable<std::vector<ToolEntry>> load_tool_registry(const Config& config,
                                                                  std::ostream& notices);

// The first two non-empty lines of a help text, each trimmed of white space;
// nullopt when there is none.
std::optional<std::pair<std::string, std::string>> help_lines(std::string_view text);

// The contract of the tool in `tool_dir`: none when schema.json is absent;
// otherwise the contract or, when refused, none with the notice
// "[brelk] тул {name}: schema.json не принят: {reason}" written to `notices`.
std::optional<ToolContract> read_tool_contract(const std::filesystem::path& tool_dir,
                                               std::string_view name, std::ostream& notices);

// Builds the entry of a probed tool from its --help output. An empty help
// leaves the tool out with "[brelk] тул {}: пустой --help".
std::optional<ToolEntry> tool_entry_from_help(const std::filesystem::path& tool_dir, std::string name,
                                              std::filesystem::path exe, std::string_view help_text,
                                              std::ostream& notices);

// The tool directories of `tools_dir` in registry order (byte order of the
// names; links to directories count); empty when it cannot be listed.
std::vector<std::filesystem::path> tool_directories(const std::filesystem::path& tools_dir);

}  // namespace brelk

#endif  // BRELK_TOOLS_REGISTRY_H_
