#include "log/children.h"

#include <charconv>

#include "base/unicode.h"
#include "platform/file_slice.h"
#include "platform/fs.h"
#include "platform/process_probe.h"

namespace brelk {

namespace {

// The start time read back from the system is coarse (boot time in whole
// seconds plus clock ticks) and the recorded times are truncated seconds.
constexpr std::uint64_t kStartSlackSeconds = 10;

// An unsigned 32-bit decimal number, "+" allowed in front.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view child_state_word(const ChildState& state) {
  switch (state.kind) {
    case ChildState::Kind::kRunning: return "работает";
    case ChildState::Kind::kFinished: return "готов";
    case ChildState::Kind::kFailed: return "неудача";
    case ChildState::Kind::kKilled: return "убит";
  }
  return "убит";
}

std::filesystem::path child_pid_file_path(const std::filesystem::path& mail_dir,
                                          std::string_view parent, std::string_view child) {
  return mail_dir / std::string(parent) / "children" / std::string(child);
}

Status write_child_pid_file(const std::filesystem::path& mail_dir, std::string_view parent,
                            std::string_view child, std::uint32_t pid) {
  if (auto st = make_directories(mail_dir / std::string(parent) / "children"); !st) return st;
  return write_file(child_pid_file_path(mail_dir, parent, child), std::to_string(pid));
}

bool recorded_process_alive(std::uint32_t pid, std::optional<std::uint64_t> recorded_at) {
  auto live = probe_process(pid);
  if (!live) return false;
  // A process that started after the id was recorded took over a freed id.
  if (live->started_at && recorded_at && *live->started_at > *recorded_at + kStartSlackSeconds) {
    return false;
  }
  return true;
}

ChildState child_state(const std::filesystem::path& mail_dir, std::string_view parent,
                       std::string_view child, const std::optional<std::string>& last_status,
                       const std::optional<StartedRun>& started) {
  if (last_status) {
    if (*last_status == "ok") return {ChildState::Kind::kFinished, ""};
    return {ChildState::Kind::kFailed, *last_status};
  }
  bool alive = false;
  if (started) {
    // A ts of 0 says nothing about when the run began.
    std::optional<std::uint64_t> at;
    if (started->ts != 0) at = started->ts;
    alive = recorded_process_alive(started->pid, at);
  } else {
    auto path = child_pid_file_path(mail_dir, parent, child);
    if (auto text = read_file(path)) {
      if (auto pid = parse_pid(*text)) {
        std::optional<std::uint64_t> written_at;
        if (auto st = stat_path(path); st && st->mtime_ns >= 0) {
          written_at = static_cast<std::uint64_t>(st->mtime_ns / 1000000000);
        }
        alive = recorded_process_alive(*pid, written_at);
      }
    }
  }
  return {alive ? ChildState::Kind::kRunning : ChildState::Kind::kKilled, ""};
}

}  // namespace brelk
