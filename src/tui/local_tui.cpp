/*
 * Runs an agent conversation in the terminal, with a raw-mode prompt when one can be opened and
 * line by line from standard input otherwise. In both modes a line is either a command or a user
 * record appended to the session transcript, on which the agent then runs. Line mode waits for
 * each run; interactive mode starts it in the background and races it against input, both waking
 * one shared signal. A cancelled run still uses the transcript and the output, so it has to settle
 * before the session is written to, replaced or handed back. The end hook gets the session id
 * after the transcript is closed.
 */
#include "tui/local_tui.h"

#include <atomic>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/wake_signal.h"
#include "base/time.h"
#include "base/unicode.h"
#include "config/cfg.h"
#include "config/config_in_force.h"
#include "config/edits.h"
#include "log/log.h"
#include "log/mailbox.h"
#include "log/session_id.h"
#include "platform/terminal.h"
#include "runtime/agent.h"
#include "runtime/output_sink.h"
#include "tui/input_event.h"
#include "tui/raw_input.h"
#include "tui/status_line.h"

namespace brelk {

namespace asio = boost::asio;

const std::string_view kLocalTuiHelp =
    "/new — новая сессия · /reasoning — скрыть/показать рассуждение · /memory [on|off] — долгая память · "
    "/compact [инструкция] — уборка контекста · /help · /quit (или Ctrl+D) · Ctrl+C — отменить ход · "
    "во время хода строка уходит агенту как steer (после текущего шага)";

namespace {

constexpr std::string_view kCompactCommand = "/compact";
constexpr std::string_view kCompactRequest =
    "Приведи рабочий контекст в порядок через LIVE_CONTEXT.json и ctx commit. Убери ненужное, сохрани точные "
    "полезные фрагменты, обнови записку для продолжения и завершения задачи. Не пересказывай историю. "
    "Дополнительная инструкция: ";

bool is_quit(std::string_view line) { return line == "/q" || line == "/quit"; }
bool is_help(std::string_view line) { return line == "/h" || line == "/help"; }

// One session of the command: its id and open transcript.
struct Session {
  std::string id;
  std::unique_ptr<SessionLog> log;
};

Result<Session> open_session(const Config& config, std::string id) {
  auto log = open_session_log(config.sessions_dir, id, "", std::nullopt);
  if (!log) return log.take_error();
  return Session{std::move(id), std::move(*log)};
}

// A fresh session, its transcript created exclusively so that another
// process starting one in the same second cannot share it.
Result<Session> create_session(const Config& config, std::string_view avoid) {
  auto log = create_session_log(config.sessions_dir, avoid, "", std::nullopt);
  if (!log) return log.take_error();
  // The log knows the id it was created with; it is copied out before the log is moved into the
  // session.
  std::string id = (*log)->id();
  return Session{std::move(id), std::move(*log)};
}

Result<Session> initial_session(const Config& config, const LocalTuiOptions& options) {
  return options.session ? open_session(config, *options.session) : create_session(config, "");
}

// A new session in place of `current`; the old transcript closes (and its
// lock goes) once the new one is open.
Status replace_session(const Config& config, Session& current) {
  // On failure `current` is untouched and its transcript stays open.
  auto next = create_session(config, current.id);
  if (!next) return next.take_error();
  current = std::move(*next);
  return {};
}

Status append_user(Session& session, std::string text) {
  return append_record(*session.log, Rec::User{unix_now(), std::move(text), "tui", {}});
}

// Runs `at_end` for the session, its transcript closed first so the hook's
// background work can take it.
asio::awaitable<Status> end_session(const Config& config, Session session,
                                    const SessionEndHook& at_end) {
  session.log.reset();
  if (!at_end) co_return Status();
  co_return co_await at_end(config, std::move(session.id));
}

// One agent run started in the background; its end wakes `wake`.
class BackgroundRun {
 public:
  // The defaults describe success; a failed outcome or an exception replaces them.
  struct End {
    bool ok = true;
    Error error{""};
  };

  explicit BackgroundRun(std::shared_ptr<WakeSignal> wake)
      : cancel_(std::make_shared<CancelFlag>()), wake_(std::move(wake)) {}

  void start(asio::any_io_executor executor, RunInputs inputs) {
    // Replaces whatever flag the inputs carried, so that cancel() reaches this run.
    inputs.cancel = cancel_;
    inputs.done_when_cancelled = false;
    // The coroutine holds its own references to the shared state and the signal, so it can still
    // report its end if this object is gone by then.
    asio::co_spawn(
        executor,
        [inputs = std::move(inputs), self = shared_, wake = wake_]() mutable -> asio::awaitable<void> {
          End end;
          // The spawn is detached, so an exception leaving the coroutine would reach nobody: no
          // end would be stored and wait() would go on forever.
          try {
            auto outcome = co_await run_agent_session(std::move(inputs));
            if (!outcome) end = End{false, outcome.error()};
          } catch (const std::exception& e) {
            end = End{false, Error(e.what())};
          }
          {
            // The end is stored, and the lock released, before the wake, so a woken waiter finds
            // the result.
            std::lock_guard lock(self->mutex);
            self->end = std::move(end);
          }
          wake->wake();
        },
        asio::detached);
  }

  void cancel() { cancel_->raise(); }
  bool cancelled() const { return cancel_->raised(); }

  bool ended() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->end.has_value();
  }
  // Call only once ended() is true, as it reads the optional without a check.
  End end() const {
    std::lock_guard lock(shared_->mutex);
    return *shared_->end;
  }

  // The signal also fires for input, so a wake does not prove that the run is over; the loop
  // checks again after each one.
  asio::awaitable<End> wait() const {
    while (!ended()) (void)co_await wake_->wait();
    co_return end();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<End> end;  // guarded by mutex
  };

  std::shared_ptr<CancelFlag> cancel_;
  std::shared_ptr<WakeSignal> wake_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

std::string_view on_off(bool on) { return on ? "вкл" : "выкл"; }

std::string_view recall_text(RecallMode mode) {
  switch (mode) {
    case RecallMode::kAlways:
      return "каждый ход";
    case RecallMode::kSession:
      return "раз на сессию";
    case RecallMode::kOff:
      break;
  }
  return "нет";
}

// The interactive mode's state between and during turns.
class InteractiveMode {
 public:
  // `wake` is woken by every input event and by a run's end.
  InteractiveMode(const RunStartup& startup, OutputSink& output, InputChannel& input, Session session,
                  std::shared_ptr<WakeSignal> wake)
      : startup_(startup),
        config_(startup.config),
        in_force_(std::make_shared<ConfigInForce>(startup.config)),
        output_(output),
        input_(input),
        session_(std::move(session)),
        wake_(std::move(wake)) {}

  // Runs until the user quits or the input ends; the session current then
  // is handed back for the end hook.
  asio::awaitable<Result<Session>> run() {
    sink_write_owned(output_, fmt::format("сессия {}", session_.id));
    while (true) {
      // Readiness is checked again after every wake, because the signal may have come from a
      // cancelled run that was still stopping.
      if (!input_.ready()) {
        (void)co_await wake_->wait();
        continue;
      }
      auto event = input_.try_receive();
      // No event from a ready channel means that it was closed, which ends the mode as the end
      // event does.
      if (!event || event->kind == InputEvent::Kind::kEnd) break;
      if (event->kind == InputEvent::Kind::kInterrupt) {
        sink_write_owned(output_, fmt::format("({})", kLocalTuiHelp));
        continue;
      }
      auto handled = co_await between_turns(event->text);
      // Any error from a line ends the whole mode. The run may still be using the session and the
      // output, so it is waited for first.
      if (!handled) {
        co_await settle();
        co_return handled.take_error();
      }
      if (!*handled) break;
    }
    co_await settle();
    co_return std::move(session_);
  }

 private:
  // False when the line ends the mode.
  asio::awaitable<Result<bool>> between_turns(const std::string& line) {
    // Commands match the whole line: "/new" opens a session, while "/new x" goes to the agent as
    // text.
    if (is_quit(line)) co_return false;
    if (is_help(line)) {
      sink_write(output_, kLocalTuiHelp);
    } else if (line == "/new") {
      // A cancelled run still writes to the old transcript, which the replacement destroys.
      co_await settle();
      if (auto s = replace_session(config_, session_); !s) co_return s.take_error();
      sink_write_owned(output_, fmt::format("сессия {}", session_.id));
    } else if (line == "/reasoning") {
      const bool on = !output_.show_reasoning();
      output_.set_show_reasoning(on);
      sink_write_owned(output_, fmt::format("рассуждение: {}", on ? "показано" : "скрыто"));
    } else if (line == "/memory") {
      const MemorySettings m = memory_settings(*in_force_->reload());
      sink_write_owned(output_,
                       fmt::format("память: {} · справка {} · запись хода {}", on_off(m.enabled),
                                   recall_text(m.recall), m.retain ? "да" : "нет"));
      sink_write(output_, "сменить: /memory on|off (конфиг, действует со следующего хода)");
    } else if (line == "/memory on" || line == "/memory off") {
      const bool on = line == "/memory on";
      auto edited = in_force_->edit([&](const Config&) -> Result<ConfigChange> {
        auto edit = memory_setting_edit("enabled", on ? "true" : "false");
        if (!edit) return edit.take_error();
        return ConfigChange{{std::move(*edit)}, std::nullopt};
      });
      if (!edited) co_return edited.take_error();
      sink_write_owned(output_, fmt::format("память: {}", on_off(on)));
    } else {
      co_return co_await turn(line);
    }
    co_return true;
  }

  // One agent turn, raced against the input. False when the input ended it.
  asio::awaitable<Result<bool>> turn(const std::string& line) {
    // An interrupted turn returns before its run has stopped. Waiting here keeps that run's last
    // records ahead of the new user record, and frees run_ for the next one.
    co_await settle();
    // The line is not passed in the run's inputs; it reaches the agent through the transcript, so
    // it must be appended before the run starts.
    if (auto s = append_user(session_, compact_instruction_text(line)); !s) co_return s.take_error();
    // Notes go above the prompt too, not across it.
    RunInputs inputs = startup_.inputs(*session_.log, output_, output_);
    inputs.config_in_force = in_force_;
    run_ = std::make_unique<BackgroundRun>(wake_);
    run_->start(co_await asio::this_coro::executor, std::move(inputs));

    bool reading = true;
    while (true) {
      // Both sides are sampled once per round, and the loop sleeps only when neither has anything.
      const bool run_ready = run_->ended();
      const bool input_ready = reading && input_.ready();
      if (!run_ready && !input_ready) {
        (void)co_await wake_->wait();
        continue;
      }
      // Both ready: either may go first.
      if (run_ready && (!input_ready || coin_() % 2 == 0)) {
        // Copied out first, since the reset destroys the run.
        const auto end = run_->end();
        run_.reset();
        if (!end.ok) co_return end.error;
        // While the input was still being read, the mode goes on and the next read meets any end.
        // Once reading has stopped, the channel decides.
        co_return reading || !input_.finished();
      }
      auto event = input_.try_receive();
      if (!event) {
        reading = false;  // closed: the run alone is waited for
        continue;
      }
      switch (event->kind) {
        case InputEvent::Kind::kLine: {
          if (event->text.empty()) break;
          // Lines typed during a turn are not checked for commands, so even "/quit" is delivered
          // as steer text. They go to the session's mailbox rather than straight into the
          // transcript the run is writing.
          if (auto s = deliver_mail(config_.mail_dir, session_.id, "human", "steer", event->text); !s) {
            run_->cancel();
            co_await settle();
            co_return s.take_error();
          }
          sink_notice(output_, fmt::format("steer принят: {}", event->text));
          break;
        }
        case InputEvent::Kind::kInterrupt:
          sink_notice(output_, "ход отменён");
          run_->cancel();
          // The prompt comes back at once with run_ still set; the next turn, /new or the end of
          // the mode waits for it.
          co_return true;
        case InputEvent::Kind::kEnd:
          sink_notice(output_, "ход отменён, выход");
          run_->cancel();
          // False makes run() leave its loop, and it settles the cancelled run before handing the
          // session back.
          co_return false;
      }
    }
  }

  // Waits for a cancelled run to stop: it still writes the transcript and
  // the output until then. Its end is not the command's business.
  asio::awaitable<void> settle() {
    // With no run there is nothing to wait for, so callers may settle at any point, even twice.
    if (!run_) co_return;
    (void)co_await run_->wait();
    run_.reset();
  }

  // Held by reference along with the output and the input, so all of them must outlive the mode.
  const RunStartup& startup_;
  const Config& config_;
  // What /memory shows and every turn works from: the file as it is then.
  std::shared_ptr<ConfigInForce> in_force_;
  OutputSink& output_;
  InputChannel& input_;
  Session session_;
  std::shared_ptr<WakeSignal> wake_;
  // Set from the start of a turn until its end is taken or settle() has waited for it; a cancelled
  // run stays here in between.
  std::unique_ptr<BackgroundRun> run_;
  std::minstd_rand coin_{std::random_device{}()};
};

asio::awaitable<Status> local_interactive_mode(const RunStartup& startup, const LocalTuiOptions& options,
                                               const SessionEndHook& at_end, RawTerminal terminal) {
  const Config& config = startup.config;
  auto session = initial_session(config, options);
  if (!session) co_return session.take_error();
  // Declared before the output and the reader, which both work on it, so it is destroyed after
  // them.
  LineEditorState editor;
  OutputSink output = frame_output(editor);
  output.set_styling(true);
  InputChannel input;
  // Declared outside the block so that it outlives the mode; the error is a placeholder until
  // run() gives the real result.
  Result<Session> ended = Error("");
  {
    auto wake = co_await WakeSignal::make();
    // The callback holds its own reference to the signal, so key input wakes the same waiters as
    // the end of a run.
    input.set_waker([wake] { wake->wake(); });
    RawInputReader reader(std::move(terminal.input), editor, input);
    InteractiveMode mode(startup, output, input, std::move(*session), wake);
    ended = co_await mode.run();
    // Closing comes before the reader is destroyed, and clearing the waker drops the channel's
    // reference to the signal.
    input.close();
    input.set_waker({});
  }
  // Runs after the block, when the mode and the reader are gone. Only terminal.input was moved
  // into the reader, so the mode to restore is still here.
  close_prompt(editor, terminal.mode);
  // A failed mode returns its error without running the end hook.
  if (!ended) co_return ended.take_error();
  co_return co_await end_session(config, std::move(*ended), at_end);
}

}  // namespace

// Matches the bare command or the command followed by a space, so "/compacted" passes through
// unchanged. "/compact  логи" becomes the request followed by "логи"; the bare command leaves the
// instruction at its end empty.
std::string compact_instruction_text(std::string_view line) {
  if (line != kCompactCommand && !line.starts_with(std::string(kCompactCommand) + " "))
    return std::string(line);
  std::string text(kCompactRequest);
  text += trim(line.substr(kCompactCommand.size()));
  return text;
}

// Handles one line at a time: the next is not read until the run for the current one has finished,
// so there is no steering or cancelling here.
asio::awaitable<Status> local_line_mode(const RunStartup& startup, const LocalTuiOptions& options,
                                        const SessionEndHook& at_end) {
  const Config& config = startup.config;
  auto session = initial_session(config, options);
  if (!session) co_return session.take_error();
  OutputSink output(OutputSink::stdout_writer(std::cout));
  // Notes go to standard error, so redirected standard output does not mix them with the agent's
  // output.
  OutputSink notes(OutputSink::stream_writer(std::cerr));
  std::string raw_line;
  while (std::getline(std::cin, raw_line)) {
    // Checked before trimming and before anything is appended, so the bad line does not enter the
    // transcript.
    if (!is_valid_utf8(raw_line)) co_return Error("стандартный ввод: строка не в UTF-8");
    const std::string line(trim(raw_line));
    if (line.empty()) continue;
    if (is_quit(line)) break;
    if (is_help(line)) {
      std::cout << kLocalTuiHelp << '\n' << std::flush;
    } else if (line == "/new") {
      if (auto s = replace_session(config, *session); !s) co_return s.take_error();
      std::cout << fmt::format("сессия {}\n", session->id) << std::flush;
    } else if (line == "/reasoning") {
      // Recognised, so it never reaches the agent; reasoning stays hidden here.
    } else {
      if (auto s = append_user(*session, compact_instruction_text(line)); !s) co_return s.take_error();
      auto outcome = co_await run_agent_session(startup.inputs(*session->log, output, notes));
      if (!outcome) co_return outcome.error();
    }
  }
  // The loop stops on end of input and on a read failure alike; bad() tells them apart, and a
  // failure skips the end hook.
  if (std::cin.bad()) co_return Error("стандартный ввод: ошибка чтения");
  co_return co_await end_session(config, std::move(*session), at_end);
}

// The options and the hook are taken by value because the coroutine keeps them across suspensions,
// while the modes it awaits hold only references to them and to the startup data.
asio::awaitable<Status> local_tui_main(LocalTuiOptions options, SessionEndHook at_end) {
  auto startup = start_up_run(options.config);
  if (!startup) co_return startup.take_error();

  if (auto terminal = open_raw_terminal()) {
    co_return co_await local_interactive_mode(*startup, options, at_end, std::move(*terminal));
  }
  co_return co_await local_line_mode(*startup, options, at_end);
}

}  // namespace brelk
