/*
 * Rebuilds a session's family from pid files and logs on disk, and serves the commands that show
 * or signal it. A session is a child of whoever has a pid file for it under its mailbox's children
 * directory, so parents and siblings come from directory listings. The state of a session is
 * settled in steps: a done record in its log first, then a recorded pid, then the age of the log.
 * Nothing is cached between calls, so the lines of one listing may reflect slightly different
 * moments.
 */
#include "agent_family.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent_log.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/directory.h"
#include "platform/file_slice.h"
#include "platform/fs.h"
#include "platform/process_probe.h"

namespace brelk::agent {

namespace fs = std::filesystem;

namespace {

// Lists one kind of entry, files or directories. A directory that cannot be listed gives an empty
// result, and names that are not UTF-8 are dropped. Sorting matters beyond display: find_parent
// takes the first match in this order.
std::vector<std::string> sorted_entries(const fs::path& dir, bool directories) {
  std::vector<std::string> out;
  auto names = list_directory(dir);
  if (!names) return out;
  for (auto& name : *names) {
    if (!is_valid_utf8(name)) continue;
    const fs::path p = dir / name;
    if (directories ? path_is_directory(p) : path_is_file(p)) out.push_back(std::move(name));
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

// Squeezes each run of white space, line feeds included, to one space and keeps the first 100
// characters, so "a\n  b" becomes "a b" and the tree entry stays on one line.
std::string preview(const std::string& text) {
  std::string joined;
  for (const auto& word : split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return std::string(first_chars(joined, 100));
}

// Cuts a time down to whole steps of 100 ns, so 1250 becomes 12. Times that are compared must all
// pass through here, or their units differ.
std::int64_t hundred_nanos(std::int64_t ns) { return ns / 100; }

}  // namespace

Error missing_id(const std::string& command) {
  return Error(fmt::format("agent {}: нужен id подагента", command));
}

Error unknown_own_session(const std::string& command) {
  return Error(fmt::format("agent {}: не знаю свою сессию (нет BRELK_SESSION)", command));
}

std::vector<std::string> list_children(const fs::path& mail_dir, std::string_view id) {
  return sorted_entries(mail_dir / std::string(id) / "children", false);
}

std::vector<std::string> list_mailbox_ids(const fs::path& mail_dir) {
  return sorted_entries(mail_dir, true);
}

std::vector<fs::path> list_message_files(const fs::path& dir) {
  std::vector<fs::path> out;
  auto names = list_directory(dir);
  if (!names) return out;
  for (const auto& name : *names) {
    if (name == "..") continue;
    auto dot = name.rfind('.');
    // Only the part after the last dot counts, and case matters: "a.b.json" is kept,
    // "abc.json.tmp" and "x.JSON" are not. A dot in first place starts no extension, so ".json" is
    // skipped too. The entry's type is not checked.
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0) {
      continue;
    }
    out.push_back(dir / name);
  }
  return out;
}

std::optional<RecordedPid> find_child_pid(const fs::path& mail_dir, std::string_view owner,
                                          std::string_view child) {
  return read_child_pid_file(mail_dir, owner, child);
}

// Scans the mailboxes in name order and returns the first that holds a pid file for `id`, so with
// several owners the lowest name wins. The existence of the file is enough; its contents and the
// process are not looked at.
std::optional<std::string> find_parent(const fs::path& mail_dir, std::string_view id) {
  for (const auto& name : list_mailbox_ids(mail_dir)) {
    // A session can have a pid file in its own mailbox, which does not make it its own parent.
    if (name == id) continue;
    if (path_is_file(child_pid_file_path(mail_dir, name, id))) return name;
  }
  return std::nullopt;
}

Siblings find_siblings(const AgentContext& context, std::string_view id) {
  Siblings out;
  // The parent in the context belongs to the caller, so `id` should be the caller's own id when it
  // is set. It is taken without checking that this parent lists `id`.
  if (!context.parent.empty()) {
    out.parent = context.parent;
  } else {
    out.parent = find_parent(context.mail_dir, id);
  }
  if (!out.parent) return out;
  for (auto& child : list_children(context.mail_dir, *out.parent)) {
    if (child != id) out.ids.push_back(std::move(child));
  }
  return out;
}

bool is_session_alive(const AgentContext& context, std::string_view id, Clock::time_point now) {
  const std::string& first_owner = context.parent.empty() ? context.session : context.parent;
  // The first pid file found settles the answer: a dead process there means not alive, with no
  // look at later owners or at the log. Without a known parent the caller's session is searched
  // twice, which changes nothing.
  for (std::string_view owner : {std::string_view(first_owner), std::string_view(context.session), id}) {
    if (owner.empty()) continue;
    if (auto recorded = find_child_pid(context.mail_dir, owner, id)) {
      // A pid counts only while it still names the process that was
      // recorded: a child that died without its done record, or whose pid
      // was taken over, is not running.
      return recorded_process_alive(recorded->pid, recorded->written_at);
    }
  }
  auto st = stat_path(log_path(context.sessions_dir, id));
  if (!st) return false;
  const std::int64_t modified = hundred_nanos(st->mtime_ns);
  const std::int64_t current = hundred_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  const std::int64_t span = hundred_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kLogLifeSpan).count());
  // A log dated after `now` is no sign of life. The span is 900000000 steps of 100 ns, and the
  // comparison is strict, so a log exactly 90 s old no longer counts.
  return current >= modified && current - modified < span;
}

bool is_session_alive(const AgentContext& context, std::string_view id) {
  return is_session_alive(context, id, Clock::now());
}

std::string session_state(const AgentContext& context, std::string_view id, Clock::time_point now) {
  auto status = done_status(context.sessions_dir, id);
  // The done record is asked first, so a finished session shows its result whether or not its
  // process still runs. Liveness only separates the two states without such a record.
  if (!status) return is_session_alive(context, id, now) ? "работает" : "убит";
  if (*status == "ok") return "готов";
  return fmt::format("неудача ({})", *status);
}

std::string session_state(const AgentContext& context, std::string_view id) {
  return session_state(context, id, Clock::now());
}

// Divisions round down, so 3599 s is 59 minutes and 7199 s is 1 hour. Hours are the largest unit:
// 200000 s gives 55 hours.
std::string age_text(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} с назад", seconds);
  if (seconds < 3600) return fmt::format("{} мин назад", seconds / 60);
  return fmt::format("{} ч назад", seconds / 3600);
}

std::string format_tree_line(const AgentContext& context, std::string_view id, char mark,
                             std::string_view prefix, std::string_view suffix) {
  LogActivity activity = log_activity(context.sessions_dir, id);
  return fmt::format("{}{} {}: {}, ходов {}, запись {}{}", prefix, mark, id, session_state(context, id),
                     activity.turns, age_text(activity.seconds), suffix);
}

CommandResult cmd_list(const AgentContext& context, AgentIo& io) {
  std::optional<std::string> parent;
  std::vector<std::string> siblings;
  std::vector<std::string> children;
  // Without a session of its own the caller has no place in the tree. A parent in the context is
  // then not used, and the placeholder lines are printed.
  if (!context.session.empty()) {
    Siblings family = find_siblings(context, context.session);
    parent = std::move(family.parent);
    siblings = std::move(family.ids);
    children = list_children(context.mail_dir, context.session);
  }
  std::ostream& out = io.out;
  out << "дерево (> я, ^ родитель, = брат, - ребёнок)\n";
  if (parent) {
    out << format_tree_line(context, *parent, '^', "", "") << '\n';
  } else {
    out << "  (родителя нет — корневая сессия)\n";
  }
  for (const auto& id : siblings) out << format_tree_line(context, id, '=', "  ", "") << '\n';
  if (siblings.empty()) out << "  (братьев нет)\n";
  if (!context.session.empty()) {
    out << format_tree_line(context, context.session, '>', "", "") << '\n';
  } else {
    out << "  (я — без BRELK_SESSION, себя в дереве не знаю)\n";
  }
  for (const auto& id : children) {
    std::string suffix;
    // Only children get a preview, and only when their log yields a final text.
    if (auto text = final_text(context.sessions_dir, id)) suffix = " — " + preview(*text);
    out << format_tree_line(context, id, '-', "  ", suffix) << '\n';
  }
  if (children.empty()) out << "  (детей нет)\n";
  out << std::flush;
  return 0;
}

CommandResult cmd_peers(const AgentContext& context, AgentIo& io) {
  if (context.session.empty()) return unknown_own_session("peers");
  Siblings family = find_siblings(context, context.session);
  if (!family.parent) {
    // The summary goes to stderr and the bare ids to stdout, one per line, so stdout can be read
    // by a script. An unknown parent or a lack of siblings still exits with 0.
    io.err << "agent peers: родитель не найден, братьев не определить\n";
  } else if (family.ids.empty()) {
    io.err << fmt::format("agent peers: братьев нет (родитель {})\n", *family.parent);
  } else {
    io.err << fmt::format("agent peers: родитель {}, братьев {}\n", *family.parent, family.ids.size());
  }
  io.err << std::flush;
  for (const auto& id : family.ids) io.out << id << '\n';
  io.out << std::flush;
  return 0;
}

CommandResult cmd_kill(const AgentContext& context, const std::vector<std::string>& words, AgentIo& io) {
  AgentArgs args = parse_agent_args(words);
  if (args.positional.empty()) return missing_id("kill");
  const std::string& id = args.positional.front();
  // The id becomes part of a path in find_child_pid, so it must be checked before any lookup.
  if (auto checked = check_id("kill", id); !checked) return checked.take_error();

  std::optional<RecordedPid> recorded;
  if (!context.session.empty()) recorded = find_child_pid(context.mail_dir, context.session, id);
  // The parent's directory comes second, so a sibling can be stopped as well as a child. Only the
  // parent from the context is used; find_parent is not asked.
  if (!recorded && !context.parent.empty()) {
    recorded = find_child_pid(context.mail_dir, context.parent, id);
  }
  if (!recorded) return Error(fmt::format("agent kill: не знаю pid подагента {}", id));
  // A pid file outlives its process; the id may name somebody else by now.
  if (!recorded_process_alive(recorded->pid, recorded->written_at)) {
    return Error(fmt::format("agent kill: подагент {} уже не работает (pid {})", id, recorded->pid));
  }
  // The pid is used as a process group id, which requires that the child leads its own group. Its
  // descendants in that group get the signal too.
  if (auto sent = terminate_process_group(recorded->pid); !sent) {
    return Error(fmt::format("agent kill: не удалось остановить подагента {} (pid {}): {}", id,
                             recorded->pid, sent.error().message()));
  }
  io.out << fmt::format("agent kill: подагент {} остановлен (SIGTERM группе процессов {})\n", id,
                        recorded->pid)
         << std::flush;
  return 0;
}

}  // namespace brelk::agent
