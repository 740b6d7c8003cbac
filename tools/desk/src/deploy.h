// Putting the desk agent on the target and into the user's graphical
// session: stop old agents, wait for the agent port to be free, copy the
// script and a fresh token, start it (a scheduled task on Windows, a process
// of its own session started from the graphical session's environment on a
// unix target), and wait until it answers.
#ifndef BRELK_DESK_DEPLOY_H_
#define BRELK_DESK_DEPLOY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "remote.h"

namespace brelk::desk {

inline constexpr std::string_view kAgentTaskName = "brelk-desk-agent";
inline constexpr std::string_view kWindowsAgentFile = "brelk-desk-agent.ps1";
inline constexpr std::string_view kUnixAgentFile = "brelk-desk-agent.py";
inline constexpr std::string_view kAgentTokenFile = "brelk-desk.token";
// The graphical session writes its environment here (DISPLAY, the session
// bus...), one NAME=value per line; the agent is started from it.
inline constexpr std::string_view kUnixSessionEnvFile = "brelk-desk.env";

// Ends every agent the tool started on a Windows target; prints "stopped".
extern const std::string_view kWindowsStopScript;

// The texts run on the target, by the target's kind.
std::string windows_port_check_script(std::uint16_t port);
std::string unix_port_check_command(std::uint16_t port);
std::string unix_stop_command();
std::string windows_task_command(std::string_view home, std::uint16_t port);
std::string windows_task_create_command(std::string_view home, std::uint16_t port);
std::string windows_ready_file_command(std::string_view home);
std::string unix_start_command(std::uint16_t port);
std::string unix_ready_file_command();
// "{home}/{file}" with backslashes turned into slashes: the scp target.
std::string remote_file_path(std::string_view home, std::string_view file);

// Stops the agents the tool started on `host`.
Status stop_remote_agents(const std::string& host, RemoteOs os);

// Whether something listens on `port` on the target; failures count as free.
bool remote_port_busy(const std::string& host, RemoteOs os, std::uint16_t port);

// Waits up to `agent_ready_limit()` for the agent to answer a ping (with
// `token`) through the forward; the error names what the agent's ready file
// says.
Status wait_agent_ready(const std::string& host, std::uint16_t port, const std::string& token,
                        const std::string& ready_file_command);

// The launch sequence.
Status deploy_agent(const std::string& host, std::uint16_t port);

}  // namespace brelk::desk

#endif  // BRELK_DESK_DEPLOY_H_
