// The agent tool's entry: help, context resolution and dispatch.
#ifndef BRELK_AGENT_AGENT_MAIN_H_
#define BRELK_AGENT_AGENT_MAIN_H_

#include <string>
#include <vector>

#include "agent_io.h"

namespace brelk::agent {

// Runs one command with the arguments after the program name and returns
// the process's exit code; an error is written to `io.err` as one line.
int agent_main(const std::vector<std::string>& args, const EnvLookup& env, AgentIo& io);

}  // namespace brelk::agent

#endif  // BRELK_AGENT_AGENT_MAIN_H_
