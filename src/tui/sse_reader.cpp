/*
 * Follows one session's event stream over HTTP and reconnects until it is told to stop.
 * `sse_reader_task` runs one `read_stream_once` after another; in each, body bytes pass through
 * `feed`, `line` and `dispatch` to a callback that raises `last_id` and sends the event on.
 * `last_id` outlives the connections and becomes the `after` value of the next request, while the
 * parser is new for each one. The stop flag is shared with the handle, and the end of the task
 * wakes whoever waits in `ended`.
 */
#include "tui/sse_reader.h"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/routes.h"
#include "base/unicode.h"
#include "http_client/http_status.h"

namespace brelk {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Even a clean end is followed by a pause, or a server that closes streams at once would be asked
// in a tight loop.
constexpr auto kAfterCleanEnd = std::chrono::milliseconds(300);
constexpr auto kAfterFailure = std::chrono::seconds(1);

Status check_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return {};
  return Error(fmt::format("SSE invalid UTF-8: invalid utf-8 sequence in {} bytes", text.size()));
}

// The raised cursor: the larger of the two, whoever else writes it.
void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  // A failed exchange reloads `seen`, so the loop ends once the cell holds `value` or more. With 7
  // stored, raising to 5 does nothing.
  std::uint64_t seen = cell.load();
  while (seen < value && !cell.compare_exchange_weak(seen, value)) {
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::use_awaitable);
}

// One connection; an error text, or none for a clean end or a stop.
asio::awaitable<std::optional<std::string>> read_stream_once(const ApiClient& client,
                                                             const std::string& session,
                                                             std::atomic<std::uint64_t>& last_id,
                                                             const StreamSender& send,
                                                             const std::atomic<bool>& stop) {
  SseParser parser([&](Event event, std::uint64_t stream_id) {
    // Events of another session are dropped before they can move `last_id`.
    if (event.session_id != session) return;
    raise_to(last_id, stream_id);
    if (!stop.load()) send(StreamMessage{std::move(event), stream_id, {}});
  });
  // `on_body` can return just a bool, so the parser's error is kept here until the transfer is
  // over.
  std::optional<Error> failed;
  HttpCall call;
  call.method = "GET";
  call.url = fmt::format("{}{}?after={}", client.base_address,
                         route::fill(route::kSessionEvents, encode_path_segment(session)),
                         last_id.load());
  call.bearer_token = client.bearer_token;
  call.stop = &stop;
  call.on_body = [&](std::string_view bytes) {
    if (auto s = parser.feed(bytes); !s) {
      failed = s.take_error();
      return false;
    }
    return true;
  };
  auto reply = co_await client.stream_http->send(std::move(call));
  // Comes first, so a transfer broken off by the stop is not reported as a failure.
  if (stop.load()) co_return std::nullopt;
  // A half-received frame is dropped with the parser. It has not raised `last_id`, so the next
  // request asks for that event again.
  if (!reply) {
    const TransportError& failure = reply.failure();
    const bool connected = failure.where == TransportFailure::kBody;
    co_return fmt::format("{}: {}", connected ? "SSE read" : "SSE connect", failure.description);
  }
  if (reply->status < 200 || reply->status > 299) {
    co_return fmt::format("SSE HTTP {}: {}", http_status_text(reply->status),
                          to_valid_utf8(reply->body));
  }
  if (!failed) {
    if (auto s = parser.finish(); !s) failed = s.take_error();
  }
  if (failed) {
    // A frame that can never parse is not asked for again.
    if (auto id = parser.bad_event_id()) raise_to(last_id, *id);
    co_return failed->message();
  }
  co_return std::nullopt;
}

// The parameters are taken by value because the coroutine outlives the call that spawned it.
asio::awaitable<void> sse_reader_task(ApiClient client, std::string session,
                                      std::shared_ptr<std::atomic<std::uint64_t>> last_id,
                                      StreamSender send, std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    auto failure = co_await read_stream_once(client, session, *last_id, send, *stop);
    if (stop->load()) break;
    if (failure) send(StreamMessage{std::nullopt, 0, std::move(*failure)});
    // Moving the text out leaves the optional engaged, so a failure still selects the longer
    // pause. A stop during the pause is noticed when it ends.
    co_await sleep_for(failure ? std::chrono::milliseconds(kAfterFailure) : kAfterCleanEnd);
  }
}

}  // namespace

std::optional<std::uint64_t> parse_sse_id(std::string_view value) {
  if (value.starts_with("+")) value.remove_prefix(1);
  // The largest 64-bit value has 20 digits; leading zeros count towards the limit too.
  if (value.empty() || value.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161, a next digit of 5 gives
    // exactly UINT64_MAX, while 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Chunks may split a line anywhere: `da` followed by `ta: x` and a line feed is handled as one
// line. An unfinished rest stays in `buffer_`.
Status SseParser::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::size_t start = 0;
  for (std::size_t eol; (eol = buffer_.find('\n', start)) != std::string::npos; start = eol + 1) {
    // A view into `buffer_`, which is why handled lines are erased after the loop and not inside
    // it.
    std::string_view text(buffer_.data() + start, eol - start);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (auto s = line(text); !s) {
      buffer_.erase(0, eol + 1);
      return s;
    }
  }
  buffer_.erase(0, start);
  return {};
}

Status SseParser::line(std::string_view text) {
  if (auto s = check_utf8(text); !s) return s;
  // Cleared by the first line whatever it holds, so a byte order mark further on stays part of its
  // line.
  if (first_line_) {
    first_line_ = false;
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  }
  if (text.empty()) return dispatch();
  if (text.starts_with(':')) return {};
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view field = text.substr(0, colon);
  std::string_view value = text.substr(colon + 1);
  // Removes one space at most: `data:  x` keeps the second.
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    data_lines_.emplace_back(value);
  } else if (field == "id") {
    // An unreadable id clears an earlier one of the same frame, and the event then goes out under
    // its seq.
    event_id_ = parse_sse_id(value);
  }
  return {};
}

// Call once after the last `feed`. A frame that lacks its closing blank line is still delivered.
Status SseParser::finish() {
  if (!buffer_.empty()) {
    std::string_view text = buffer_;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (auto s = check_utf8(text); !s) return s;
    if (text.starts_with("data:")) {
      text.remove_prefix(5);
      if (text.starts_with(' ')) text.remove_prefix(1);
      data_lines_.emplace_back(text);
    } else if (text.starts_with("id:")) {
      event_id_ = parse_sse_id(trim(text.substr(3)));
    }
    buffer_.clear();
  }
  return dispatch();
}

Status SseParser::dispatch() {
  // A blank line without data drops the id as well, so it cannot leak into the next frame.
  if (data_lines_.empty()) {
    event_id_.reset();
    return {};
  }
  std::string data;
  for (std::size_t i = 0; i < data_lines_.size(); ++i) {
    if (i > 0) data += '\n';
    data += data_lines_[i];
  }
  // The frame's state is copied and cleared before parsing, so it is gone whether or not the parse
  // succeeds.
  const std::optional<std::uint64_t> id = event_id_;
  data_lines_.clear();
  event_id_.reset();
  auto event = parse_sse_event(data);
  if (!event) {
    bad_event_id_ = id;
    return Error(fmt::format("SSE invalid event: {}", event.error().message()));
  }
  // Read before the event is moved away on the next line. Id 9 with seq 4 gives 9; without an id
  // it gives 4.
  const std::uint64_t stream_id = id.value_or(event->seq);
  on_event_(std::move(*event), stream_id);
  return {};
}

// The completion handler wakes `ended` after an exception too, and drops the exception, so a
// waiter is not left hanging.
SseReaderHandle spawn_sse_reader(const ApiClient& client, std::string session_id, std::uint64_t cursor,
                                 StreamSender send, const asio::any_io_executor& executor) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<WakeSignal>(executor);
  asio::co_spawn(executor,
                 sse_reader_task(client, std::move(session_id),
                                 std::make_shared<std::atomic<std::uint64_t>>(cursor), std::move(send),
                                 stop),
                 [ended](std::exception_ptr) { ended->wake(); });
  return SseReaderHandle(stop, ended);
}

asio::awaitable<void> SseReaderHandle::ended() const {
  // A default-constructed handle has no signal and returns at once. The coroutine reads `ended_`
  // through `this`, so the handle must outlive the wait.
  if (ended_) (void)co_await ended_->wait();
}

}  // namespace brelk
