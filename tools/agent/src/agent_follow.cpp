/*
 * Runs the four commands that launch a sub-agent and observe it afterwards. Starting goes through
 * a spawned brelk process whose output is the new id; the other three take that id and learn about
 * the child from its log, its liveness and the caller's mailbox. No state is kept between commands
 * or between passes of the wait loop beyond the report timer, so each answer reflects the files as
 * they are at that moment. Waiting ends with 0 for a finished child, 4 for a question, 3 for a
 * timeout and an error for a dead process.
 */
#include "agent_follow.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "agent_family.h"
#include "agent_log.h"
#include "agent_mail.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/fs.h"
#include "platform/spawn_wait.h"

namespace brelk::agent {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kDetailChars = 120;

// Saturates instead of adding past the clock's range: a request of at least the whole seconds left
// before the maximum becomes the maximum itself, since the plain addition would overflow the
// signed tick count. With 0 seconds the result equals now, so the first deadline check already
// fires.
Steady::time_point steady_deadline(Steady::time_point now, std::uint64_t seconds) {
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Steady::time_point::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return Steady::time_point::max();
  return now + std::chrono::seconds(seconds);
}

// The first positional word, checked as an id.
Result<std::string> id_argument(const std::string& command, const AgentArgs& args) {
  if (args.positional.empty()) return missing_id(command);
  const std::string& id = args.positional.front();
  if (auto checked = check_id(command, id); !checked) return checked.take_error();
  return id;
}

}  // namespace

std::string status_snapshot(const AgentContext& context, std::string_view id, Clock::time_point now) {
  const std::string state = session_state(context, id, now);
  // The state is computed before this read, so a missing log still gives a two-line answer with
  // the state in it.
  auto lines = read_log_text_lines(context.sessions_dir, id);
  if (!lines) return fmt::format("подагент {}: {}\nлога нет", id, state);
  const std::vector<LooseRec> records = read_loose_records(*lines);
  const std::string tool = last_tool_name(records);
  const auto unix_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Reads the log a second time, so the turn count may already include a record appended after the
  // lines above were taken.
  const LogActivity activity = log_activity(context.sessions_dir, id,
                                            static_cast<std::uint64_t>(unix_seconds));
  const auto detail = last_call_detail(records);
  std::string text = fmt::format("подагент {}: {}\nходов: {}; последний инструмент: {}", id, state,
                                 activity.turns, tool);
  if (detail) text += fmt::format(" ({})", first_chars(*detail, kDetailChars));
  text += fmt::format("\nзапись в логе: {} с назад", activity.seconds);
  return text;
}

std::string status_snapshot(const AgentContext& context, std::string_view id) {
  return status_snapshot(context, id, Clock::now());
}

CommandResult cmd_start(const AgentContext& context, const std::vector<std::string>& words,
                        AgentIo& io) {
  AgentArgs args = parse_agent_args(words);
  // Only the emptiness check trims; the task itself goes to the core with whatever outer spaces
  // the reader left in it.
  const std::string task = read_message_text(args.positional, io.in);
  if (trim(task).empty()) return Error("agent start: нужна задача");

  std::vector<std::string> core_args{"run", "--detach", "--new"};
  // An empty session means the caller has no parent to name, and the option is left out rather
  // than passed with an empty value.
  if (!context.session.empty()) {
    core_args.push_back("--parent");
    core_args.push_back(context.session);
  }
  core_args.push_back(task);
  auto ran = spawn_and_capture("brelk", core_args, {});
  // Reached when the process could not be run at all, which is why no exit code appears in this
  // message.
  if (!ran) return Error(fmt::format("agent start: {}", ran.error().message()));
  // A death by signal has no code; it reads as -1 like a failed wait.
  const int code = ran->status.code.value_or(-1);
  if (code != 0) {
    return Error(
        fmt::format("agent start: brelk вернул код {}: {}", code, trim(to_valid_utf8(ran->err))));
  }
  // On success only standard output matters: the surrounding white space is cut and the rest is
  // the id, while anything on standard error is dropped.
  const std::string id(trim(to_valid_utf8(ran->out)));
  if (id.empty()) return Error("agent start: brelk не вернул id подагента");
  io.out << id << '\n' << std::flush;
  return 0;
}

CommandResult cmd_wait(const AgentContext& context, const std::vector<std::string>& words, AgentIo& io) {
  AgentArgs args = parse_agent_args(words);
  auto id = id_argument("wait", args);
  if (!id) return id.take_error();
  const std::uint64_t timeout = args.timeout.value_or(3600);
  std::uint64_t progress = args.progress.value_or(30);
  // Raises explicit small values to five seconds: 0, 1 and 5 all give 5, while 6 stays 6. The
  // default of 30 is not touched.
  if (args.progress && progress < 6) progress = 5;

  const Steady::time_point start = Steady::now();
  const Steady::time_point deadline = steady_deadline(start, timeout);
  Steady::time_point last_report = start;
  std::optional<std::string> status;
  for (;;) {
    // Looked at first on each pass, so a Done record seen here wins over a waiting question, a
    // vanished process and an expired deadline.
    status = done_status(context.sessions_dir, *id);
    if (status) break;
    if (!context.session.empty()) {
      // Any sender's question ends the wait, not just one from the awaited child. The scan leaves
      // the message in place, so the first ask is reported here and is still there for later
      // reading.
      for (const MailEntry& entry : scan_mailbox(context.mail_dir, context.session)) {
        if (entry.msg.kind != "ask") continue;
        io.out << fmt::format("в ящике вопрос от {}: {}\n", entry.msg.from, entry.msg.text)
               << std::flush;
        io.err << fmt::format(
                      "agent wait: вышел по вопросу (код 4). Ответить: agent send {} \"...\"; вопрос "
                      "остался в ящике и доедет до хода сам\n",
                      entry.msg.from)
               << std::flush;
        return kExitQuestion;
      }
    }
    if (!is_session_alive(context, *id)) {
      return Error(
          fmt::format("agent wait: процесс подагента {} мёртв, а Done в логе нет — он был снят", *id));
    }
    const Steady::time_point now = Steady::now();
    // Whole seconds, rounded down: with a progress of 5, a gap of 4.9 s counts as 4 and prints
    // nothing yet.
    auto since_report = std::chrono::duration_cast<std::chrono::seconds>(now - last_report).count();
    if (static_cast<std::uint64_t>(since_report) >= progress) {
      io.err << status_snapshot(context, *id) << '\n' << std::flush;
      last_report = now;
    }
    // Checked after the other conditions, so a timeout of 0 still makes one full pass. A progress
    // report and the timeout message can both come from the same pass.
    if (now >= deadline) {
      io.err << fmt::format("agent wait: {} ещё работает, истёк таймаут {}s (код 3 — не ошибка)\n{}\n",
                            *id, timeout, status_snapshot(context, *id))
             << std::flush;
      return kExitTimedOut;
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
  // A child may finish without a final answer; then only the status line is printed. The exit code
  // is 0 whatever the status says, for example limit.
  const std::string text = final_text(context.sessions_dir, *id).value_or("");
  io.out << fmt::format("подагент {}: {}\n", *id, *status);
  if (!trim(text).empty()) io.out << text << '\n';
  io.out << std::flush;
  return 0;
}

CommandResult cmd_status(const AgentContext& context, const std::vector<std::string>& words,
                         AgentIo& io) {
  auto id = id_argument("status", parse_agent_args(words));
  if (!id) return id.take_error();
  const auto path = log_path(context.sessions_dir, *id);
  // The snapshot alone would report a missing log as ordinary text with exit code 0; this check
  // turns it into an error. A regular file that is not valid UTF-8 passes here and gets the
  // two-line form.
  if (!path_exists(path) || path_is_directory(path)) {
    return Error(fmt::format("agent status: нет лога подагента {}", *id));
  }
  io.out << status_snapshot(context, *id) << '\n' << std::flush;
  return 0;
}

CommandResult cmd_result(const AgentContext& context, const std::vector<std::string>& words,
                         AgentIo& io) {
  auto id = id_argument("result", parse_agent_args(words));
  if (!id) return id.take_error();
  // Does not ask for a Done record, so a child that is still running can already have a result.
  auto text = final_text(context.sessions_dir, *id);
  if (!text) return Error(fmt::format("agent result: у {} нет финального текста", *id));
  io.out << *text << '\n' << std::flush;
  return 0;
}

}  // namespace brelk::agent
