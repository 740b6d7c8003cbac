// The command line of `desk`: the command word, the option map, flags and
// free arguments, the values the commands read from the options, and the
// help texts.
#ifndef BRELK_DESK_DESK_CLI_H_
#define BRELK_DESK_DESK_CLI_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace brelk::desk {

// Option name (without "--") to its value; a later occurrence wins.
using DeskOptions = std::map<std::string, std::string>;

struct DeskArgs {
  std::string command;
  DeskOptions options;
  std::vector<std::string> flags;  // options given without a value; no command reads them
  std::vector<std::string> free;
};

// Splits the arguments after the command word; `command` stays empty.
DeskArgs parse_desk_args(const std::vector<std::string>& args);

inline constexpr std::uint16_t kDefaultAgentPort = 9227;

// `--port` read as a decimal floating-point number, cut toward zero and
// clamped to 0..65535 (not-a-number is 0); 9227 when absent or unreadable.
std::uint16_t agent_port(const DeskOptions& options);

// The request's `window`: the `--window` text as a JSON string when the
// option is present (also when empty), else null.
boost::json::value window_option(const DeskOptions& options);

// Written with one line feed after it.
extern const std::string_view kDeskHelp;
extern const std::string_view kDeskShortDescription;

}  // namespace brelk::desk

#endif  // BRELK_DESK_DESK_CLI_H_
