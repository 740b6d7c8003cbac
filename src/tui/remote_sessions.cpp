/*
 * Carries out the terminal client's session operations as coroutines over the API client and
 * prints their results to the output sink. Opening a session fetches its record and history before
 * printing, and hands back the cursor from which the live stream goes on. Sending a message stores
 * the run id from the reply in the caller's state, and stopping a run reads it from there. The
 * references passed in must stay valid until the awaited operation ends.
 */
#include "tui/remote_sessions.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "api/routes.h"
#include "base/json_write.h"
#include "base/terminal_text.h"
#include "platform/random.h"
#include "tui/event_render.h"

namespace brelk {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// One of the session's routes, the id encoded.
std::string session_path(std::string_view pattern, std::string_view id) {
  return route::fill(pattern, encode_path_segment(id));
}

// "[name] command" of one call in the chat format, as a live call shows it;
// arguments that name no command print as JSON.
std::string tool_call_line(const json::value& call) {
  // The call is free-form JSON from the server, so each level is checked before use. A call
  // without a function object still gives a line instead of an exception.
  const json::object* object = call.if_object();
  const json::value* function = object ? object->if_contains("function") : nullptr;
  const json::object* f = function ? function->if_object() : nullptr;
  if (!f) return "[tool] null";
  const json::value* name = f->if_contains("name");
  const json::value* arguments = f->if_contains("arguments");
  std::string shown = arguments ? call_command(*arguments) : std::string();
  // Covers both a call without arguments and one whose arguments name no command. For example, a
  // function named "run" with no arguments prints as "[run] null".
  if (shown.empty()) shown = arguments ? to_json_text(*arguments) : std::string("null");
  return fmt::format("[{}] {}",
                     name && name->is_string() ? std::string_view(name->get_string()) : "tool", shown);
}

// One history message as printed lines (none for a role that is not shown).
std::vector<std::string> transcript_lines(const client::TranscriptMessage& message,
                                          bool show_reasoning) {
  // One message can give several lines: an assistant's text comes first, then its reasoning if
  // shown, then one line per tool call. An unknown role leaves the list empty.
  std::vector<std::string> lines;
  if (message.role == "assistant") {
    if (message.content)
      lines.push_back(message.stopped ? "[остановлено] " + *message.content : *message.content);
    if (show_reasoning && message.reasoning)
      lines.push_back(fmt::format("[рассуждение] {}", *message.reasoning));
    if (message.tool_calls) {
      for (const json::value& call : *message.tool_calls) lines.push_back(tool_call_line(call));
    }
  } else if (message.role == "user") {
    if (message.content) lines.push_back(fmt::format("ты: {}", *message.content));
  } else if (message.role == "tool") {
    lines.push_back(fmt::format("[{}] exit={} {}", message.name.value_or("tool"),
                                message.exit.value_or(-1), message.content.value_or("")));
  }
  return lines;
}

}  // namespace

std::string new_command_id() { return new_uuid_v4().hyphenated(); }

asio::awaitable<Result<std::vector<client::Session>>> list_remote_sessions(const ApiClient& client) {
  auto list = co_await request_record<client::Sessions>(client, "GET", std::string(route::kSessions));
  if (!list) co_return list.take_error();
  co_return std::move(list->sessions);
}

asio::awaitable<Result<OpenedSession>> open_remote_session(const ApiClient& client, std::string id,
                                                           OutputSink& output) {
  auto session = co_await request_session(client, "GET", session_path(route::kSession, id));
  if (!session) co_return session.take_error();
  // Both requests finish before the first line is written, so an error in either leaves the screen
  // untouched.
  auto history = co_await request_record<client::History>(client, "GET",
                                                          session_path(route::kSessionHistory, id));
  if (!history) co_return history.take_error();
  if (history->messages) {
    const bool show_reasoning = output.show_reasoning();
    for (const auto& message : *history->messages) {
      for (const std::string& line : transcript_lines(message, show_reasoning))
        sink_write(output, terminal_text(line));
    }
  } else {
    // One `ToolCommands` serves the whole replay, so it must be created outside the loop over the
    // events.
    ToolCommands tools;
    for (const Event& event : history->events) render_api_event(event, output, nullptr, tools);
  }
  sink_write(output,
             fmt::format("сессия {} · {} · cursor {}", session->id, session->state, history->cursor));
  // The session is moved out only here, after the line above has read its id and state.
  co_return OpenedSession{std::move(*session), history->cursor};
}

asio::awaitable<Status> send_remote_message(const ApiClient& client,
                                            const std::optional<client::Session>& session,
                                            std::optional<std::string>& current_run, std::string text,
                                            OutputSink& output) {
  if (!session) {
    sink_write(output, "сессии нет; вызови /new или /resume ID");
    co_return Status();
  }
  // The command id is made once, as part of the body, so each retry of this post carries the same
  // id. A new call to this function gets a new one.
  const json::value body = json::object{{"command_id", new_command_id()}, {"text", std::move(text)}};
  auto accepted = co_await post_command<client::Accepted>(
      client, session_path(route::kSessionMessages, session->id), body);
  if (!accepted) co_return accepted.take_error();
  if (accepted->run_id) current_run = *accepted->run_id;
  sink_write(output, fmt::format("сообщение {} · {}", accepted->message_id, accepted->state));
  co_return Status();
}

asio::awaitable<void> stop_remote_run(const ApiClient& client,
                                      const std::optional<client::Session>& session,
                                      const std::optional<std::string>& current_run,
                                      OutputSink& output) {
  // Both are needed: the session fills the route and the run id goes into the body.
  if (!session || !current_run) {
    sink_write(output, "нет выбранного run");
    co_return;
  }
  const json::value body = json::object{{"command_id", new_command_id()}, {"run_id", *current_run}};
  // An error becomes a printed line because the coroutine returns nothing. `current_run` is left
  // set in either case, so a repeated stop names the same run under a new command id.
  auto stopped = co_await post_session_command(client, session_path(route::kSessionStop, session->id),
                                               body);
  if (stopped) {
    sink_write(output, fmt::format("остановка: {}", stopped->state));
  } else {
    sink_write(output, fmt::format("ошибка stop: {}", stopped.error().message()));
  }
}

}  // namespace brelk
