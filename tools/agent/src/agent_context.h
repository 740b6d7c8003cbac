// The entry side of the agent tool: the context every command reads (the
// mail and sessions directories and the caller's own identity, resolved
// from the environment and the configuration file), the shared option
// parser, the message-text reader and the help text.
#ifndef BRELK_AGENT_AGENT_CONTEXT_H_
#define BRELK_AGENT_AGENT_CONTEXT_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelk::agent {

struct AgentContext {
  std::filesystem::path mail_dir;
  std::filesystem::path sessions_dir;
  std::string session;  // the caller's own id; empty outside a session
  std::string parent;   // the caller's parent id; empty when not known
};

// The two keys the tool takes from config.toml, empty when absent.
struct AgentToolConfig {
  std::string mail_dir;
  std::string sessions_dir;
};

// A variable's value when it is set and valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The process environment, as the tool reads it.
std::optional<std::string> process_env(const char* name);

// The configuration text's two keys; none (the whole file ignored) for a
// TOML error or a key that is not a string.
std::optional<AgentToolConfig> parse_agent_tool_config(std::string_view text);

// Never fails: an unreadable or bad configuration file is ignored.
AgentContext resolve_agent_context(const EnvLookup& env);

struct AgentArgs {
  bool parent = false;
  std::optional<std::uint64_t> timeout;
  std::optional<std::uint64_t> progress;
  std::vector<std::string> positional;
};

// Options may stand anywhere among the words; see the help text.
AgentArgs parse_agent_args(const std::vector<std::string>& words);

// The words joined by single spaces when that holds a non-space character;
// otherwise `input` read to its end, trimmed (empty when it is not UTF-8).
std::string read_message_text(const std::vector<std::string>& words, std::istream& input);

// "agent {command}: недопустимый id подагента: {id}" unless the id is plain.
Status check_id(std::string_view command, std::string_view id);

// The help text, without a final line feed.
const std::string& agent_help_text();

}  // namespace brelk::agent

#endif  // BRELK_AGENT_AGENT_CONTEXT_H_
