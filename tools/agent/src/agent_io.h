// The streams and the result of one agent command. A command returns its
// exit code, or the error that the entry writes as one line on standard
// error with exit code 1.
#ifndef BRELK_AGENT_AGENT_IO_H_
#define BRELK_AGENT_AGENT_IO_H_

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "agent_context.h"
#include "base/error.h"

namespace brelk::agent {

struct AgentIo {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Exit codes besides 0 and 1.
inline constexpr int kExitTimedOut = 3;
inline constexpr int kExitQuestion = 4;

using CommandResult = Result<int>;

// "agent {command}: нужен id подагента".
Error missing_id(const std::string& command);
// "agent {command}: не знаю свою сессию (нет BRELK_SESSION)".
Error unknown_own_session(const std::string& command);

}  // namespace brelk::agent

#endif  // BRELK_AGENT_AGENT_IO_H_
