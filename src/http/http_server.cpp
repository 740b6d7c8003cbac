// The only translation unit that includes Boost.Beast.
#include "http/http_server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/time.h"
#include "http/direct_writer.h"
#include "platform/net.h"

namespace brelk {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::milliseconds kFirstAcceptRest{100};
constexpr std::chrono::milliseconds kLongestAcceptRest{1000};

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

HttpRequest to_plain(const http::request_parser<http::string_body>::value_type& message) {
  HttpRequest r;
  r.method = std::string(message.method_string());
  r.target = std::string(message.target());
  for (const auto& field : message) {
    r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return r;
}

void copy_headers(const HttpResponse& from, http::response_header<>& to) {
  for (const auto& h : from.headers) to.insert(h.name, h.value);
}

// How replies on one connection are framed: HTTP/1.0 peers know neither
// chunked bodies nor 1xx replies, so their streams end with the connection.
struct Peer {
  bool http10 = false;
};

// Every reply says HTTP/1.1, the version this server speaks; a kept-alive
// HTTP/1.0 connection is named so, as that peer expects.
template <class Body>
void frame_reply(http::response<Body>& res, const HttpResponse& response, bool keep_alive,
                 const Peer& peer) {
  copy_headers(response, res.base());
  res.set(http::field::date, http_date_text(unix_now()));
  res.keep_alive(keep_alive);
  if (keep_alive && peer.http10) res.set(http::field::connection, "keep-alive");
}

// The streamed body of a reply: HTTP/1.1 chunks, or for an HTTP/1.0 peer
// the bytes as they are until the connection closes.
class BodyStream : public ResponseStream {
 public:
  BodyStream(beast::tcp_stream& stream, std::chrono::seconds timeout, bool chunked)
      : stream_(stream), timeout_(timeout), chunked_(chunked) {}

  awaitable<bool> write(std::string data) override {
    if (data.empty()) co_return !broken_;  // an empty chunk would end the body
    if (!chunked_) co_return co_await send(asio::buffer(data));
    co_return co_await send(http::make_chunk(asio::buffer(data)));
  }

  std::optional<DirectWriter> direct_writer() const override {
    if (broken_ || !chunked_) return std::nullopt;
    return DirectWriter(stream_.socket().native_handle());
  }

  awaitable<bool> write_framed(std::string bytes) override {
    if (!chunked_) co_return false;
    co_return co_await send(asio::buffer(bytes));
  }

  // The client's end is closed when a read would find its end (its FIN or
  // a reset). Readiness alone can be stale, left by the request's own bytes,
  // so the socket is peeked at without waiting. A client that sends bytes
  // instead is left alone: they may be its next request, and only a failed
  // write tells.
  awaitable<void> peer_closed() override {
    tcp::socket& socket = stream_.socket();
    for (;;) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return;
      // Non-blocking as the asynchronous calls already left it; clearing it
      // again would make the socket block for them too.
      char byte = 0;
      boost::system::error_code peek_ec, ignored;
      socket.non_blocking(true, ignored);
      const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
      if (peek_ec == asio::error::would_block || peek_ec == asio::error::try_again) continue;
      if (peek_ec || n == 0) co_return;
      break;
    }
    co_await ResponseStream::peer_closed();
  }

  awaitable<void> finish() {
    if (broken_ || !chunked_) co_return;
    stream_.expires_after(timeout_);
    auto [ec, n] = co_await asio::async_write(stream_, http::make_chunk_last(), kTuple);
    if (ec) broken_ = true;
  }

  bool broken() const { return broken_; }

 private:
  template <class Buffers>
  awaitable<bool> send(Buffers buffers) {
    if (broken_) co_return false;
    stream_.expires_after(timeout_);
    auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
    stream_.expires_never();
    if (ec) broken_ = true;
    co_return !broken_;
  }

  beast::tcp_stream& stream_;
  std::chrono::seconds timeout_;
  bool chunked_;
  bool broken_ = false;
};

// Writes `response`; false when the connection must close.
awaitable<bool> write_response(beast::tcp_stream& stream, HttpResponse response, bool head_request,
                               bool keep_alive, const Peer& peer, const HttpLimits& limits) {
  if (response.stream) {
    // An HTTP/1.0 stream is delimited by the connection's end.
    if (peer.http10) keep_alive = false;
    http::response<http::empty_body> res{static_cast<http::status>(response.status), 11};
    frame_reply(res, response, keep_alive, peer);
    if (!peer.http10) res.chunked(true);
    http::response_serializer<http::empty_body> serializer{res};
    stream.expires_after(limits.io_timeout);
    auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple);
    stream.expires_never();
    if (ec) co_return false;
    if (head_request) co_return keep_alive;
    BodyStream body(stream, limits.io_timeout, !peer.http10);
    co_await response.stream(body);
    co_await body.finish();
    co_return keep_alive && !body.broken();
  }

  http::response<http::string_body> res{static_cast<http::status>(response.status), 11};
  frame_reply(res, response, keep_alive, peer);
  if (head_request) {
    // The handler has set the length of the body it would send.
    if (res.find(http::field::content_length) == res.end()) res.content_length(0);
  } else {
    res.body() = std::move(response.body);
    res.prepare_payload();
  }
  stream.expires_after(limits.io_timeout);
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  stream.expires_never();
  co_return !ec && keep_alive;
}

// A body the parser refused for its framing, not for its end or its size.
bool broken_framing(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::body_limit && ec != http::error::buffer_overflow;
}

// Answers and closes. What the client still sends is read and dropped for
// a moment, so closing with unread data does not reset the connection
// before the client has read the answer.
awaitable<void> close_after(beast::tcp_stream& stream, const Peer& peer, HttpResponse response,
                            const HttpLimits& limits) {
  co_await write_response(stream, std::move(response), false, false, peer, limits);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::size_t drained = 0;
  char scratch[16384];
  stream.expires_after(std::chrono::seconds(2));
  while (drained < (8u << 20)) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    drained += n;
  }
}

// The refusal of a head that passed the bound: 414 while its request line
// has not even ended, else 431.
HttpResponse head_too_large(const http::request_parser<http::string_body>& parser) {
  if (parser.get().target().empty()) return HttpResponse::text(414, "request target too long");
  return HttpResponse::text(431, "request header too large");
}

// A request line whose version the parser refused: "HTTP/1.<minor>" of a
// newer minor is read as HTTP/1.1 (the minor is rewritten in the buffer,
// for the line to be parsed again), another "HTTP/<d>.<d>" is 505.
enum class RefusedVersion { kNewerMinor, kOtherMajor, kMalformed };
RefusedVersion read_refused_version(beast::flat_buffer& buffer) {
  char* data = static_cast<char*>(buffer.data().data());
  const std::string_view text(data, buffer.size());
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto space = line.rfind(' ');
  if (space == std::string_view::npos) return RefusedVersion::kMalformed;
  const std::string_view version = line.substr(space + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7])) {
    return RefusedVersion::kMalformed;
  }
  if (version[5] != '1') return RefusedVersion::kOtherMajor;
  data[static_cast<std::size_t>(version.data() - text.data()) + 7] = '1';
  return RefusedVersion::kNewerMinor;
}

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                 HttpLimits limits) {
  (void)set_close_on_exec(socket.native_handle());
  beast::tcp_stream stream(std::move(socket));
  // Bytes wait here only until the parser takes them; a head or a chunk
  // line that does not fit is refused, never buffered further.
  beast::flat_buffer buffer(limits.head_bound);
  const auto note = [&limits](std::size_t held) {
    if (limits.meter) limits.meter->note(held);
  };
  for (;;) {
    Peer peer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.head_bound));
    // The limit depends on the route, known once the head is in.
    parser.body_limit(boost::none);
    stream.expires_after(limits.header_timeout);
    auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    note(head_n + buffer.size());
    if (head_ec == http::error::bad_version) {
      const RefusedVersion refused = read_refused_version(buffer);
      if (refused == RefusedVersion::kNewerMinor) continue;
      if (refused == RefusedVersion::kOtherMajor) {
        co_await close_after(stream, peer, HttpResponse::text(505, "HTTP version not supported"),
                             limits);
        break;
      }
    }
    if (head_ec) {
      if (head_ec == http::error::header_limit || head_ec == http::error::buffer_overflow) {
        co_await close_after(stream, peer, head_too_large(parser), limits);
      } else if (head_ec != http::error::end_of_stream && head_ec != beast::error::timeout &&
                 head_ec != asio::error::eof && head_ec != asio::error::connection_reset &&
                 head_ec != asio::error::operation_aborted) {
        co_await close_after(stream, peer, HttpResponse::text(400, "bad request"), limits);
      }
      break;
    }

    HttpRequest request = to_plain(parser.get());
    const unsigned version = parser.get().version();
    peer.http10 = version == 10;
    const bool head_request = parser.get().method() == http::verb::head;
    if (auto refusal = framing_refusal(request, HeadFraming{version, parser.chunked()})) {
      co_await close_after(stream, peer, std::move(*refusal), limits);
      break;
    }
    request.target = origin_form(request.target);
    if (auto early = router->check_head(request)) {
      // A body left unread would be taken for the next request: only a
      // request without one keeps its connection.
      if (parser.is_done()) {
        if (co_await write_response(stream, std::move(*early), head_request, parser.get().keep_alive(),
                                    peer, limits)) {
          continue;
        }
      } else {
        co_await close_after(stream, peer, std::move(*early), limits);
      }
      break;
    }
    const std::size_t body_limit = router->body_limit(request);
    if (auto length = parser.content_length(); length && *length > body_limit) {
      co_await close_after(stream, peer, router->refuse_oversize(request), limits);
      break;
    }
    parser.body_limit(body_limit);

    if (!parser.is_done()) {
      if (!peer.http10 && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        stream.expires_after(limits.io_timeout);
        auto [ec, n] = co_await http::async_write(stream, go_on, kTuple);
        if (ec) break;
      }
      // Each read has its own limit and the body as a whole one, so a
      // client trickling a byte at a time cannot hold the connection; a
      // timeout closes the socket, so either ends it without an answer.
      const auto body_deadline = std::chrono::steady_clock::now() + limits.body_timeout;
      boost::system::error_code body_ec;
      // What the parser took that is not body: chunk-size lines, their
      // extensions and the trailers, counted with the head against the bound.
      std::uint64_t taken = 0;
      bool over_bound = false;
      while (!parser.is_done() && !body_ec) {
        stream.expires_at(std::min(std::chrono::steady_clock::now() + limits.io_timeout, body_deadline));
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
        taken += n;
        const std::size_t framing = head_n + (taken - parser.get().body().size());
        note(framing + buffer.size());
        // Once the message is complete the buffer holds the next request.
        if (framing + (parser.is_done() ? 0 : buffer.size()) > limits.head_bound ||
            ec == http::error::buffer_overflow) {
          over_bound = true;
          break;
        }
        body_ec = ec;
      }
      if (over_bound) {
        co_await close_after(stream, peer, HttpResponse::text(431, "request header too large"), limits);
        break;
      }
      if (body_ec) {
        if (body_ec == http::error::body_limit) {
          co_await close_after(stream, peer, router->refuse_oversize(request), limits);
        } else if (broken_framing(body_ec)) {
          co_await close_after(stream, peer, malformed_body_response(), limits);
        }
        break;
      }
    }
    stream.expires_never();
    const bool keep_alive = parser.get().keep_alive();
    request.body = std::move(parser.get().body());

    HttpResponse response;
    try {
      response = co_await router->handle(request);
    } catch (const std::exception&) {
      response = HttpResponse::text(500, "internal server error");
    }
    if (!co_await write_response(stream, std::move(response), head_request, keep_alive, peer, limits)) {
      break;
    }
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

awaitable<Status> serve_http(int listen_fd, bool v6, std::shared_ptr<const Router> router,
                             HttpLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
  if (ec) co_return Error(ec.message());
  // Out of descriptors, the waiting connection stays queued and the
  // listener stays readable: accepting again at once would only spin, so
  // the acceptor rests, longer each time, until a descriptor is free.
  std::chrono::milliseconds rest = kFirstAcceptRest;
  for (;;) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(kTuple);
    if (accept_ec == asio::error::operation_aborted) {
      // Cancelled from outside: the caller is shutting down.
      throw boost::system::system_error(accept_ec);
    }
    if (accept_ec) {
      if (out_of_descriptors(accept_ec)) {
        asio::steady_timer timer(executor, rest);
        auto [timer_ec] = co_await timer.async_wait(kTuple);
        if (timer_ec == asio::error::operation_aborted) throw boost::system::system_error(timer_ec);
        rest = std::min(rest * 2, kLongestAcceptRest);
        continue;
      }
      // A connection gone before it was taken: keep accepting; other
      // errors end serving.
      if (accept_ec == asio::error::connection_aborted || accept_ec == asio::error::connection_reset) {
        continue;
      }
      co_return Error(accept_ec.message());
    }
    rest = kFirstAcceptRest;
    asio::co_spawn(asio::make_strand(executor), serve_connection(std::move(socket), router, limits),
                   asio::detached);
  }
}

}  // namespace brelk
