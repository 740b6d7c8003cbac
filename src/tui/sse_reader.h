// The terminal client's follower of one session's event stream: the line
// rules of server-sent events, and a task that keeps the stream open,
// hands every event of its session on and reconnects for ever from the
// highest event id it has seen.
#ifndef BRELK_TUI_SSE_READER_H_
#define BRELK_TUI_SSE_READER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/event.h"
#include "async/wake_signal.h"
#include "base/error.h"
#include "tui/api_client.h"

namespace brelk {

// From the reader to the client: an event with its stream id, or an error text.
struct StreamMessage {
  std::optional<Event> event;
  std::uint64_t stream_id = 0;
  std::string error;
};

// Called on the reader's transfer thread; must not block.
using StreamSender = std::function<void(StreamMessage)>;

// The lines of one connection. Events go to `on_event` with the id of their
// frame, else their seq. A failure ends the connection: "SSE invalid UTF-8:
// {}" or "SSE invalid event: {}".
class SseParser {
 public:
  using OnEvent = std::function<void(Event, std::uint64_t stream_id)>;
  explicit SseParser(OnEvent on_event) : on_event_(std::move(on_event)) {}

  Status feed(std::string_view bytes);
  // The body ended: its last line without a line feed, then the event collected.
  Status finish();
  // The id of the frame whose event did not parse, so the next connection
  // can start past it.
  std::optional<std::uint64_t> bad_event_id() const { return bad_event_id_; }

 private:
  Status line(std::string_view text);
  Status dispatch();

  OnEvent on_event_;
  std::string buffer_;
  std::vector<std::string> data_lines_;
  std::optional<std::uint64_t> event_id_;
  bool first_line_ = true;
  std::optional<std::uint64_t> bad_event_id_;
};

// An "id" value: unsigned decimal with an optional "+", within 64 bits.
std::optional<std::uint64_t> parse_sse_id(std::string_view value);

// Stops its reader (soon, not at once: a transfer in flight ends at its next
// progress check). Copies share the reader.
class SseReaderHandle {
 public:
  SseReaderHandle() = default;
  SseReaderHandle(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<WakeSignal> ended)
      : stop_(std::move(stop)), ended_(std::move(ended)) {}
  void abort() const {
    if (stop_) stop_->store(true);
  }
  // Resumes once the reader's task has ended; for one waiter. Its owner
  // waits for this before the executor the task runs on goes away: a
  // transfer still in flight would hand its end to a destroyed executor.
  boost::asio::awaitable<void> ended() const;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<WakeSignal> ended_;
};

// Starts the reader of `session_id` from `cursor` on `executor`: GET
// /v1/sessions/{id}/events?after={last id} on the stream transport, 300 ms
// after a clean end and 1 s after a failure (sent on first) it reconnects.
SseReaderHandle spawn_sse_reader(const ApiClient& client, std::string session_id, std::uint64_t cursor,
                                 StreamSender send, const boost::asio::any_io_executor& executor);

}  // namespace brelk

#endif  // BRELK_TUI_SSE_READER_H_
