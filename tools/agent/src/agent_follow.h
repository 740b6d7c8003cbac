// Starting a sub-agent through the core and following it: `start`, `wait`,
// `status` and `result`, and the status snapshot they print.
#ifndef BRELK_AGENT_AGENT_FOLLOW_H_
#define BRELK_AGENT_AGENT_FOLLOW_H_

#include <string>
#include <string_view>
#include <vector>

#include "agent_context.h"
#include "agent_family.h"
#include "agent_io.h"

namespace brelk::agent {

// Three lines (two when the log cannot be read), without a final line feed;
// the state and the log's age are both read against `now`.
std::string status_snapshot(const AgentContext& context, std::string_view id, Clock::time_point now);
std::string status_snapshot(const AgentContext& context, std::string_view id);

CommandResult cmd_start(const AgentContext& context, const std::vector<std::string>& words, AgentIo& io);
CommandResult cmd_wait(const AgentContext& context, const std::vector<std::string>& words, AgentIo& io);
CommandResult cmd_status(const AgentContext& context, const std::vector<std::string>& words,
                         AgentIo& io);
CommandResult cmd_result(const AgentContext& context, const std::vector<std::string>& words,
                         AgentIo& io);

}  // namespace brelk::agent

#endif  // BRELK_AGENT_AGENT_FOLLOW_H_
