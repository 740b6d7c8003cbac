// Messages between sessions from the agent tool's side: writing one message
// file into a mailbox, reading a mailbox, and the commands `ask`, `send` and
// `broadcast`. Message files are published by renaming a finished ".tmp"
// file, so readers never see half a message.
#ifndef BRELK_AGENT_AGENT_MAIL_H_
#define BRELK_AGENT_AGENT_MAIL_H_

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_context.h"
#include "agent_io.h"
#include "base/error.h"
#include "log/mailbox.h"

namespace brelk::agent {

// One message into <mail_dir>/<to>/new, named after the sender and this
// process. Fails with "agent: ящик {}: {}" or "agent: запись сообщения: {}";
// a failed write or rename leaves no temp file behind.
Status write_message(const std::filesystem::path& mail_dir, const std::string& to,
                     const std::string& from, const std::string& kind, const std::string& text);

struct MailEntry {
  std::filesystem::path path;
  Msg msg;
};

// The well-formed messages of <mail_dir>/<session>/new in name order; files
// that cannot be read or parsed are passed over and left alone.
std::vector<MailEntry> scan_mailbox(const std::filesystem::path& mail_dir, const std::string& session);

// How often `ask` and `wait` look again.
inline constexpr std::chrono::milliseconds kPollPeriod{500};

CommandResult cmd_ask(const AgentContext& context, const std::vector<std::string>& words, AgentIo& io);
CommandResult cmd_send(const AgentContext& context, const std::vector<std::string>& words, AgentIo& io);
CommandResult cmd_broadcast(const AgentContext& context, const std::vector<std::string>& words,
                            AgentIo& io);

}  // namespace brelk::agent

#endif  // BRELK_AGENT_AGENT_MAIL_H_
