/*
 * Drives the terminal client from one loop that takes input lines and event stream messages in
 * turn, one at a time. A line becomes a command or a message to the server; afterwards the loop
 * checks whether the current session changed and, if so, replaces the stream reader. The reader
 * pushes from its own thread into a locked queue and wakes the loop, so the session, cursor and
 * run state are touched only by the loop's coroutines and need no lock. Streamed answer text is
 * also collected, so that the final text prints only what is still owed.
 */
#include "tui/api_tui.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "api/routes.h"
#include "async/wake_signal.h"
#include "base/terminal_text.h"
#include "base/unicode.h"
#include "runtime/markdown_renderer.h"
#include "tui/event_render.h"
#include "tui/remote_sessions.h"
#include "tui/sse_reader.h"

namespace brelk {

namespace asio = boost::asio;
namespace json = boost::json;

// The extern declaration in the header gives this constant external linkage; without it a const at
// namespace scope would be private to its source file.
const std::string_view kApiTuiHelp =
    "/new · /sessions · /resume ID · /stop · /reasoning · /memory [on|off] · /compact [инструкция] · "
    "/model [slug] · /help · /quit (Ctrl+D); Ctrl+C — stop текущего run · sudo/секреты пока не поддерживаются";

namespace {

constexpr std::string_view kNoAutomaticSession =
    "нет TUI-сессии; /new или /sessions (чужие поверхности не выбраны автоматически)";
constexpr std::string_view kUnknownCommand =
    "неизвестная команда; /help · sudo и секреты API пока не поддержаны";
constexpr std::string_view kCompactRequest =
    "Please compact the conversation so far, preserving key decisions and open tasks.";

// What the event stream reader sends, waiting for the main loop.
class StreamQueue {
 public:
  explicit StreamQueue(std::shared_ptr<WakeSignal> wake) : wake_(std::move(wake)) {}

  // From the reader's transfer thread.
  void push(StreamMessage message) {
    {
      // The lock covers the push alone and is released before the wake, so the woken loop need not
      // wait for the mutex. The message is queued first, so that loop finds it.
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
    }
    wake_->wake();
  }
  // Does not wait: an empty queue gives nullopt.
  std::optional<StreamMessage> pop() {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    StreamMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }
  // A true answer holds until the next pop(), because the main loop is the one consumer.
  bool ready() const {
    std::lock_guard lock(mutex_);
    return !messages_.empty();
  }

 private:
  std::shared_ptr<WakeSignal> wake_;
  mutable std::mutex mutex_;
  std::deque<StreamMessage> messages_;  // guarded by mutex_
};

// Null both when `value` is not an object and when it lacks the key, so callers need one check.
// The pointer leads into `value` and is good only while that lives.
const json::value* member(const json::value& value, std::string_view name) {
  const json::object* object = value.if_object();
  return object ? object->if_contains(name) : nullptr;
}

// The reply's "model", or the error the model commands print.
Result<std::string> model_of(const Result<json::value>& reply) {
  if (!reply) return reply.error();
  const json::value* model = member(*reply, "model");
  if (!model || !model->is_string()) return Error("invalid API response: no model");
  return std::string(model->get_string());
}

// A missing or mistyped field falls back instead of failing: {"enabled": true} alone gives
// "память: вкл · справка ? · запись хода нет · cmd (нет)".
std::string memory_line(const json::value& reply) {
  const json::value* enabled = member(reply, "enabled");
  const json::value* recall = member(reply, "recall");
  const json::value* retain = member(reply, "retain");
  const json::value* cmd = member(reply, "cmd");
  const auto is_true = [](const json::value* v) { return v && v->is_bool() && v->get_bool(); };
  return fmt::format("память: {} · справка {} · запись хода {} · cmd {}",
                     is_true(enabled) ? "вкл" : "выкл",
                     recall && recall->is_string() ? std::string_view(recall->get_string()) : "?",
                     is_true(retain) ? "да" : "нет",
                     cmd && cmd->is_string() ? std::string_view(cmd->get_string()) : "(нет)");
}

// The text after `prefix`, trimmed.
std::string rest_after(std::string_view line, std::string_view prefix) {
  // `line` must begin with `prefix`: substr throws when the prefix is longer than the line.
  return std::string(trim(line.substr(prefix.size())));
}

class ApiTui {
 public:
  ApiTui(ApiClient client, std::optional<std::string> requested, InputChannel& input, OutputSink& output,
         std::shared_ptr<WakeSignal> wake)
      : client_(std::move(client)),
        requested_(std::move(requested)),
        input_(input),
        output_(output),
        wake_(wake),
        stream_(std::make_shared<StreamQueue>(std::move(wake))) {}

  // The first session is opened before the help is printed, so its transcript stands above the
  // help. Later session changes are followed from handle_line().
  asio::awaitable<void> run() {
    co_await choose_first_session();
    co_await follow_session();
    sink_write(output_, kApiTuiHelp);
    while (true) {
      const bool input_ready = input_.ready();
      const bool stream_ready = stream_->ready();
      // Both sources raise the same signal, so a wake does not tell which one has something; both
      // are asked again after it.
      if (!input_ready && !stream_ready) {
        (void)co_await wake_->wait();
        continue;
      }
      // Both ready: either may go first.
      if (input_ready && (!stream_ready || coin_() % 2 == 0)) {
        auto event = input_.try_receive();
        if (!event || event->kind == InputEvent::Kind::kEnd) break;
        if (event->kind == InputEvent::Kind::kInterrupt) {
          co_await stop_remote_run(client_, session_, current_run_, output_);
          continue;
        }
        // Messages arriving while a command awaits its reply stay queued until the line is done,
        // so a command and an event never change the state at the same time.
        if (!co_await handle_line(event->text)) break;
      } else if (auto message = stream_->pop()) {
        handle_stream(std::move(*message));
      }
    }
    // Replaced readers were aborted in follow_session(), so after this call each one in readers_
    // has been told to stop before it is waited for.
    reader_.abort();
    for (const SseReaderHandle& reader : readers_) co_await reader.ended();
  }

 private:
  // A requested session wins whatever its surface, and if it fails to open no other is tried.
  // Otherwise the first "tui" session in the server's order is taken. A failed list prints nothing
  // and leaves the client without a session.
  asio::awaitable<void> choose_first_session() {
    if (requested_) {
      co_await open_first(*requested_);
      co_return;
    }
    auto sessions = co_await list_remote_sessions(client_);
    if (!sessions) co_return;
    for (const client::Session& s : *sessions) {
      if (s.surface == "tui") {
        co_await open_first(s.id);
        co_return;
      }
    }
    sink_write(output_, kNoAutomaticSession);
  }

  asio::awaitable<void> open_first(std::string id) {
    auto opened = co_await open_remote_session(client_, std::move(id), output_);
    if (opened) {
      adopt(std::move(*opened));
    } else {
      sink_write(output_, fmt::format("ошибка открытия: {}", opened.error().message()));
    }
  }

  // `s` refers into `opened`, so the run id must be read before the session is moved out. A run id
  // counts only while the state is "running".
  void adopt(OpenedSession opened) {
    const client::Session& s = opened.session;
    current_run_ = s.state == "running" && s.run_id ? s.run_id : std::nullopt;
    cursor_ = opened.cursor;
    session_ = std::move(opened.session);
  }

  // A new reader when the current session is not the one followed.
  asio::awaitable<void> follow_session() {
    std::optional<std::string> id = session_ ? std::optional<std::string>(session_->id) : std::nullopt;
    // Resuming the session already followed keeps its reader; handle_stream() drops what that
    // reader brings at or below the new cursor_.
    if (id == reader_session_) co_return;
    reset_run_view();
    reader_.abort();
    reader_ = SseReaderHandle();
    reader_session_ = id;
    if (!id) co_return;
    // Kept out of the expression that awaits: temporaries beside a co_await
    // are not safe with every compiler we build with.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The sender shares ownership of the queue and does not refer to this object, so the reader's
    // thread can still push while the client is being torn down.
    StreamSender send = [queue = stream_](StreamMessage message) { queue->push(std::move(message)); };
    reader_ = spawn_sse_reader(client_, *id, cursor_, std::move(send), executor);
    readers_.push_back(reader_);
  }

  // False when the line ends the client.
  asio::awaitable<bool> handle_line(const std::string& text) {
    const std::string line(trim(text));
    if (line.empty()) co_return true;
    if (line == "/q" || line == "/quit") co_return false;
    // A command that fails to open or create a session leaves session_ as it was, so the
    // follow_session() below then changes nothing.
    auto done = co_await command(line);
    if (!done) sink_write(output_, fmt::format("ошибка: {}", done.error().message()));
    co_await follow_session();
    co_return true;
  }

  // One line that is not a quit; an error is printed with "ошибка: {}".
  asio::awaitable<Status> command(const std::string& line) {
    if (line == "/h" || line == "/help") {
      sink_write(output_, kApiTuiHelp);
    } else if (line == "/new") {
      co_return co_await new_session();
    } else if (line == "/stop") {
      co_await stop_remote_run(client_, session_, current_run_, output_);
    } else if (line == "/model") {
      auto reply = co_await request_json(client_, "GET", std::string(route::kModel));
      print_model(model_of(reply), false);
    } else if (line == "/memory") {
      auto reply = co_await request_json(client_, "GET", std::string(route::kMemory));
      sink_write(output_, reply ? memory_line(*reply)
                                : fmt::format("ошибка памяти: {}", reply.error().message()));
      sink_write(output_, "сменить: /memory on|off (действует со следующего хода)");
    } else if (line == "/sessions") {
      auto sessions = co_await list_remote_sessions(client_);
      if (!sessions) co_return sessions.take_error();
      for (const client::Session& s : *sessions) {
        sink_write(output_, terminal_line(fmt::format("{} · {} · {}", s.id, s.surface, s.state)));
      }
    } else if (line == "/reasoning") {
      // The sink holds the flag, so the switch outlasts runs and sessions.
      const bool on = !output_.show_reasoning();
      output_.set_show_reasoning(on);
      sink_write(output_, on ? "рассуждение: показано" : "рассуждение: скрыто");
    } else if (line.starts_with("/resume ")) {
      std::string id = rest_after(line, "/resume ");
      auto opened = co_await open_remote_session(client_, std::move(id), output_);
      if (!opened) co_return opened.take_error();
      adopt(std::move(*opened));
    } else if (line.starts_with("/model ")) {
      const std::string slug = rest_after(line, "/model ");
      if (slug.empty()) {
        sink_write(output_, "использование: /model <slug>");
      } else {
        json::value body = json::object{{"model", slug}};
        auto reply = co_await request_json(client_, "PUT", std::string(route::kModel), std::move(body));
        print_model(model_of(reply), true);
      }
    } else if (line == "/memory on" || line == "/memory off") {
      const bool on = line == "/memory on";
      json::value body = json::object{{"enabled", on}};
      auto reply = co_await request_json(client_, "PUT", std::string(route::kMemory), std::move(body));
      // The reply's body is not read: on success the line reports the value that was sent.
      sink_write(output_, reply ? fmt::format("память: {}", on ? "вкл" : "выкл")
                                : fmt::format("ошибка памяти: {}", reply.error().message()));
    } else if (line.starts_with("/compact")) {
      const std::string instruction = rest_after(line, "/compact");
      // Compaction is an ordinary message to the session: "/compact keep dates" sends "Please
      // compact the conversation so far: keep dates".
      std::string request = instruction.empty()
                                ? compact_request_text()
                                : fmt::format("Please compact the conversation so far: {}", instruction);
      co_return co_await send_remote_message(client_, session_, current_run_, std::move(request),
                                             output_);
    } else if (line.starts_with("/")) {
      sink_write(output_, kUnknownCommand);
    } else {
      co_return co_await send_remote_message(client_, session_, current_run_, line, output_);
    }
    co_return Status();
  }

  asio::awaitable<Status> new_session() {
    // The surface "tui" is what choose_first_session() looks for, so a later start can open this
    // session by itself.
    const json::value body = json::object{{"command_id", new_command_id()}, {"surface", "tui"}};
    auto created = co_await post_session_command(client_, std::string(route::kSessions), body);
    if (!created) co_return created.take_error();
    session_ = std::move(*created);
    // Zero lets the new session's stream be taken from its first event.
    cursor_ = 0;
    current_run_.reset();
    sink_write(output_, fmt::format("сессия {}", session_->id));
    co_return Status();
  }

  // "модель: {}", for a change with the note on when it applies.
  void print_model(const Result<std::string>& model, bool changed) {
    if (model) {
      sink_write(output_, changed ? fmt::format("модель: {} (применится к следующему ходу)", *model)
                                  : fmt::format("модель: {}", *model));
    } else {
      sink_write(output_, fmt::format("ошибка модели: {}", model.error().message()));
    }
  }

  void handle_stream(StreamMessage message) {
    // A message without an event reports a lost connection. The cursor and the collected answer
    // are kept, so the stream can go on where it stopped.
    if (!message.event) {
      sink_write(output_, fmt::format("события недоступны: {}; переподключаюсь", message.error));
      return;
    }
    const Event& event = *message.event;
    // Events of the session left behind may still be queued after a switch.
    if (!session_ || event.session_id != session_->id) return;
    // The stream id must agree with the event's own number and lie above the cursor, so events
    // replayed after a reconnect are not printed twice. With cursor_ at 7, events 6 and 7 are
    // dropped and 8 is taken; a gap, such as 10 after 7, is let through.
    if (message.stream_id != event.seq || message.stream_id <= cursor_) return;
    cursor_ = message.stream_id;
    if (event.type == event_type::kRunStarted) {
      reset_run_view();
      current_run_ = event.run_id;
      render_api_event(event, output_, nullptr, tools_);
    } else if (event.type == event_type::kAssistantDelta) {
      // Reasoning stays out of answer_, because the final text is compared with the answer alone.
      if (!is_reasoning_delta(event)) {
        // The text after a turn's usage is the next turn's: a steer or a
        // resume can start one without a tool call between.
        if (turn_ended_) end_model_turn();
        answer_ += event_text(event, "text");
      }
      render_api_event(event, output_, &renderer(), tools_);
    } else if (event.type == event_type::kAssistantCompleted) {
      complete_answer(event_text(event, "text"));
    } else {
      if (event.type == event_type::kToolStarted) end_model_turn();
      // Kept until the next turn's text: the final text may still follow.
      if (event.type == event_type::kUsage) turn_ended_ = true;
      // The renderer is passed only if one exists, since these events carry no answer text to
      // start one for. After a tool start it is null, its text already flushed above.
      render_api_event(event, output_, renderer_.get(), tools_);
      if (event.type == event_type::kRunFinished) {
        end_model_turn();
        current_run_.reset();
      }
    }
  }

  // Nothing of an earlier run or session carries into the next one.
  void reset_run_view() {
    renderer_.reset();
    answer_.clear();
    turn_ended_ = false;
    tools_.clear();
  }

  // A tool call ends the model's turn: its text is printed whole before the
  // call's line, and the final text the run ends with is the last turn's
  // alone, so what was streamed before is no part of it.
  void end_model_turn() {
    if (renderer_) markdown_flush(*renderer_);
    renderer_.reset();
    answer_.clear();
    turn_ended_ = false;
  }

  // The final text against what was streamed of it.
  void complete_answer(const std::string& text) {
    // With "ab" streamed, a final "ab" adds nothing, "abc" writes just "c", and "axc" is printed
    // whole under a heading because streamed text can't be taken back. With nothing streamed, the
    // whole text goes through the renderer.
    MarkdownRenderer& r = renderer();
    if (answer_.empty()) {
      markdown_write(r, text);
    } else if (answer_ == text) {
      // Streamed whole already.
    } else if (text.size() > answer_.size() && text.starts_with(answer_)) {
      markdown_write(r, std::string_view(text).substr(answer_.size()));
    } else {
      // Flushed first, so that the streamed part comes out before the heading and not after it.
      markdown_flush(r);
      sink_write(output_, fmt::format("Ответ восстановлен целиком:\n{}", text));
    }
    end_model_turn();
  }

  // Made on first use and dropped by end_model_turn(), so Markdown state such as a half-read table
  // does not leak into the next turn.
  MarkdownRenderer& renderer() {
    if (!renderer_) renderer_ = std::make_unique<MarkdownRenderer>(output_);
    return *renderer_;
  }

  ApiClient client_;
  std::optional<std::string> requested_;
  InputChannel& input_;
  OutputSink& output_;
  // Must stay declared before stream_: members are initialized in declaration order, and the
  // constructor copies `wake` here before moving it into the queue.
  std::shared_ptr<WakeSignal> wake_;
  std::shared_ptr<StreamQueue> stream_;
  SseReaderHandle reader_;
  // Every reader started, stopped ones included: each is waited for at the end.
  std::vector<SseReaderHandle> readers_;
  // The session reader_ was started for; follow_session() compares it with session_ to see a
  // change.
  std::optional<std::string> reader_session_;
  std::optional<client::Session> session_;
  // The highest event id taken so far, and the point from which a new reader starts.
  std::uint64_t cursor_ = 0;
  // Set when a session is adopted with a run going or a run starts, cleared when the run finishes
  // or a new session is made.
  std::optional<std::string> current_run_;
  std::unique_ptr<MarkdownRenderer> renderer_;
  std::string answer_;       // streamed so far of the current model turn's answer
  bool turn_ended_ = false;  // the current turn's usage came; its text stands
  ToolCommands tools_;
  std::minstd_rand coin_{std::random_device{}()};
};

}  // namespace

std::string compact_request_text() { return std::string(kCompactRequest); }

asio::awaitable<Status> api_tui_main(ApiClient client, std::optional<std::string> session,
                                     InputChannel& input, OutputSink& output) {
  auto wake = co_await WakeSignal::make();
  // The callback shares ownership of the signal, so it stays valid for as long as the input
  // channel holds it.
  input.set_waker([wake] { wake->wake(); });
  {
    ApiTui tui(std::move(client), std::move(session), input, output, wake);
    co_await tui.run();
  }
  // Input outlives this call, so the callback is taken back once the client is gone.
  input.set_waker({});
  co_return Status();
}

}  // namespace brelk
