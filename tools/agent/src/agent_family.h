// The family of a session as the core's files record it: child process-id
// files under each parent's mailbox, the parent named by the environment or
// found by those files, liveness and the state words, and the commands
// `list`, `peers` and `kill`. Only `kill` changes anything (it signals a
// child); every reader gives an empty or absent result instead of failing.
#ifndef BRELK_AGENT_AGENT_FAMILY_H_
#define BRELK_AGENT_AGENT_FAMILY_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_context.h"
#include "agent_io.h"
#include "log/children.h"

namespace brelk::agent {

using Clock = std::chrono::system_clock;

// A log changed this recently counts as a sign of life.
inline constexpr std::chrono::seconds kLogLifeSpan{90};

// Names in <mail_dir>/<id>/children that are files (links followed), sorted.
std::vector<std::string> list_children(const std::filesystem::path& mail_dir, std::string_view id);
// Names in <mail_dir> that are directories (links followed), sorted.
std::vector<std::string> list_mailbox_ids(const std::filesystem::path& mail_dir);
// The "*.json" entries of `dir` (a leading dot does not start an extension),
// as full paths in the order the directory gives them.
std::vector<std::filesystem::path> list_message_files(const std::filesystem::path& dir);

std::optional<RecordedPid> find_child_pid(const std::filesystem::path& mail_dir, std::string_view owner,
                                          std::string_view child);
std::optional<std::string> find_parent(const std::filesystem::path& mail_dir, std::string_view id);

struct Siblings {
  std::optional<std::string> parent;
  std::vector<std::string> ids;  // the parent's other children, sorted
};
Siblings find_siblings(const AgentContext& context, std::string_view id);

// Alive while a recorded pid names its live process, or, with no pid file
// in the owners searched, while the log changed within kLogLifeSpan.
bool is_session_alive(const AgentContext& context, std::string_view id, Clock::time_point now);
bool is_session_alive(const AgentContext& context, std::string_view id);

// "работает", "убит", "готов" or "неудача ({status})".
std::string session_state(const AgentContext& context, std::string_view id, Clock::time_point now);
std::string session_state(const AgentContext& context, std::string_view id);

// "{} с назад", "{} мин назад" or "{} ч назад".
std::string age_text(std::uint64_t seconds);

std::string format_tree_line(const AgentContext& context, std::string_view id, char mark,
                             std::string_view prefix, std::string_view suffix);

CommandResult cmd_list(const AgentContext& context, AgentIo& io);
CommandResult cmd_peers(const AgentContext& context, AgentIo& io);
CommandResult cmd_kill(const AgentContext& context, const std::vector<std::string>& words, AgentIo& io);

}  // namespace brelk::agent

#endif  // BRELK_AGENT_AGENT_FAMILY_H_
