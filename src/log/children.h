// Child sessions (sub-agents) of a session: their process-id files under
// the parent's mailbox, their states, and a session's final answer.
#ifndef BRELK_LOG_CHILDREN_H_
#define BRELK_LOG_CHILDREN_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "log/rec.h"

namespace brelk {

class SessionFactsCache;

struct Config;

struct ChildState {
  enum class Kind { kRunning, kFinished, kFailed, kKilled };
  Kind kind = Kind::kKilled;
  std::string status;  // the `done` status of a failed child
  bool operator==(const ChildState&) const = default;
};

// "работает", "готов", "неудача", "убит".
std::string_view child_state_word(const ChildState& state);

// The run a child's `started` record names.
struct StartedRun {
  std::uint32_t pid = 0;
  std::uint64_t ts = 0;  // 0: unknown
};

// <mail_dir>/<parent>/children/<child>
std::filesystem::path child_pid_file_path(const std::filesystem::path& mail_dir, std::string_view parent,
                                          std::string_view child);

// A process-id file's content: an unsigned 32-bit decimal number, "+"
// allowed in front, white space allowed around it.
std::optional<std::uint32_t> parse_child_pid(std::string_view text);

// What a child's process-id file records: the pid and when the file was
// last written (Unix seconds; none when the system does not say).
struct RecordedPid {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> written_at;
};

// The record of <mail_dir>/<parent>/children/<child>; none when the file
// cannot be read or holds no pid.
std::optional<RecordedPid> read_child_pid_file(const std::filesystem::path& mail_dir,
                                               std::string_view parent, std::string_view child);

// Writes the child's process id in decimal, without a line feed.
Status write_child_pid_file(const std::filesystem::path& mail_dir, std::string_view parent,
                            std::string_view child, std::uint32_t pid);

// A last `done` status decides: "ok" is finished, anything else failed.
// Without one the child is running while the process its `started` record
// (else its process-id file) names is alive and did not start after it was
// recorded; otherwise it is killed, so a child that died without a `done`
// record is not taken for running for ever.
ChildState child_state(const std::filesystem::path& mail_dir, std::string_view parent,
                       std::string_view child, const std::optional<std::string>& last_status,
                       const std::optional<StartedRun>& started);

// The children of `session`: the names in its mailbox's "children"
// directory and the sessions whose first `meta` record names it as parent,
// in ascending byte order, each with its state. Never fails.
// Transcripts are read through `facts` (read_session_facts).
std::vector<std::pair<std::string, ChildState>> collect_children(const Config& config,
                                                                 std::string_view session,
                                                                 SessionFactsCache* facts = nullptr);

// The children of `session` that have a process-id file in its mailbox, in
// ascending byte order, each with its state. Every child that can be running
// has one (a detached start writes it), so this is what a wait for running
// children reads: the children's own files, however many other sessions
// there are. Never fails.
std::vector<std::pair<std::string, ChildState>> registered_children(const Config& config,
                                                                    std::string_view session,
                                                                    SessionFactsCache* facts = nullptr);

// The text of the last `assistant` record without tool calls and with a
// non-blank text, untrimmed; none when there is none or no readable log.
// Lines passed over are noted on `notices`.
std::optional<std::string> final_assistant_text(const std::filesystem::path& sessions_dir,
                                                std::string_view id, std::ostream& notices);
// The same among `records`, such as an open log's own.
std::optional<std::string> final_assistant_text(std::span<const Rec> records);

// Whether `pid` names a live process that started no later than
// `recorded_at` (Unix seconds, allowing for clock granularity).
bool recorded_process_alive(std::uint32_t pid, std::optional<std::uint64_t> recorded_at);

}  // namespace brelk

#endif  // BRELK_LOG_CHILDREN_H_
