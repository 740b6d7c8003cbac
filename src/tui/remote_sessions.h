// What the terminal client does with the server's sessions: list them, open
// one (its record, its transcript printed, the event number the live stream
// continues after), post a message to the current one and stop its run. The
// operations keep nothing; the client's state is passed in.
#ifndef BRELK_TUI_REMOTE_SESSIONS_H_
#define BRELK_TUI_REMOTE_SESSIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "runtime/output_sink.h"
#include "tui/api_client.h"
#include "tui/api_replies.h"

namespace brelk {

// A fresh v4 UUID, lower case with hyphens: one per command, kept over its
// retries.
std::string new_command_id();

// The sessions in the reply's order. Prints nothing.
boost::asio::awaitable<Result<std::vector<client::Session>>> list_remote_sessions(
    const ApiClient& client);

struct OpenedSession {
  client::Session session;
  std::uint64_t cursor = 0;
};

// The record, then the history: its messages printed (else its events), then
// "сессия {id} · {state} · cursor {n}". A failure prints nothing.
boost::asio::awaitable<Result<OpenedSession>> open_remote_session(const ApiClient& client,
                                                                  std::string id, OutputSink& output);

// Posts `text` to the current session, retried as a session command. On
// success `current_run` takes the reply's run id (kept when the reply has
// none) and "сообщение {id} · {state}" is printed. Without a session it
// prints the no-session line and sends nothing.
boost::asio::awaitable<Status> send_remote_message(const ApiClient& client,
                                                   const std::optional<client::Session>& session,
                                                   std::optional<std::string>& current_run,
                                                   std::string text, OutputSink& output);

// Asks the server to stop `current_run` and prints the outcome; never fails.
boost::asio::awaitable<void> stop_remote_run(const ApiClient& client,
                                             const std::optional<client::Session>& session,
                                             const std::optional<std::string>& current_run,
                                             OutputSink& output);

}  // namespace brelk

#endif  // BRELK_TUI_REMOTE_SESSIONS_H_
