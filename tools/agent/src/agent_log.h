// Reading a session's transcript as the agent tool needs it: a strict view
// that knows three record kinds, a lenient view of a few fields of any
// line, and the answers built on them. Every call reads the whole file anew,
// takes no lock and tolerates a line that is being appended; a log that is
// missing, unreadable or not valid UTF-8 anywhere has no lines at all.
#ifndef BRELK_AGENT_AGENT_LOG_H_
#define BRELK_AGENT_AGENT_LOG_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

namespace brelk::agent {

// The strict view of one line.
struct LogRec {
  enum class Kind { kMeta, kAssistant, kDone, kOther };
  Kind kind = Kind::kOther;
  std::optional<std::string> text;  // assistant
  boost::json::array tool_calls;    // assistant
  std::string status;               // done
};

// The lenient view: every field may be absent.
struct LooseRec {
  std::uint64_t ts = 0;
  std::optional<std::string> tool;
  boost::json::array tool_calls;
  std::vector<std::string> argv;
  std::string kind;
};

// One line in either view; none when it is not one.
std::optional<LogRec> parse_log_rec(std::string_view line);
std::optional<LooseRec> parse_loose_rec(std::string_view line);

// <sessions_dir>/<id>.jsonl
std::filesystem::path log_path(const std::filesystem::path& sessions_dir, std::string_view id);

// The non-blank lines of the log; none when it cannot be read as UTF-8.
std::optional<std::vector<std::string>> read_log_text_lines(const std::filesystem::path& sessions_dir,
                                                            std::string_view id);

std::vector<LooseRec> read_loose_records(const std::vector<std::string>& lines);

// The last assistant text without tool calls that is not blank, untrimmed.
std::optional<std::string> final_text(const std::filesystem::path& sessions_dir, std::string_view id);

// The status of the log's last `done` record.
std::optional<std::string> done_status(const std::filesystem::path& sessions_dir, std::string_view id);

struct LogActivity {
  std::uint64_t turns = 0;    // assistant records
  std::uint64_t seconds = 0;  // since the last record with a non-zero ts
  bool operator==(const LogActivity&) const = default;
};

// `now` in Unix seconds; 0 turns and 0 seconds for an unreadable log.
LogActivity log_activity(const std::filesystem::path& sessions_dir, std::string_view id,
                         std::uint64_t now);
LogActivity log_activity(const std::filesystem::path& sessions_dir, std::string_view id);

// The name of the last tool the lenient records mention, "—" when none.
std::string last_tool_name(const std::vector<LooseRec>& records);

// What the last assistant record's first call worked on: a run command, a
// tool's arguments, else the first argv word; none when nothing says.
std::optional<std::string> last_call_detail(const std::vector<LooseRec>& records);

}  // namespace brelk::agent

#endif  // BRELK_AGENT_AGENT_LOG_H_
