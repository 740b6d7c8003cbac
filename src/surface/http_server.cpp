// The only translation unit that includes Boost.Beast.
#include "surface/http_server.h"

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

// The streamed body of a reply as HTTP/1.1 chunks.
class ChunkStream : public ResponseStream {
 public:
  ChunkStream(beast::tcp_stream& stream, std::chrono::seconds timeout)
      : stream_(stream), timeout_(timeout) {}

  awaitable<bool> write(std::string data) override {
    if (data.empty()) co_return !broken_;  // an empty chunk would end the body
    co_return co_await send(http::make_chunk(asio::buffer(data)));
  }

  int direct_socket() const override { return broken_ ? -1 : stream_.socket().native_handle(); }

  awaitable<bool> write_framed(std::string bytes) override {
    co_return co_await send(asio::buffer(bytes));
  }

  awaitable<void> finish() {
    if (broken_) co_return;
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
  bool broken_ = false;
};

// Writes `response`; false when the connection must close.
awaitable<bool> write_response(beast::tcp_stream& stream, HttpResponse response, bool head_request,
                               bool keep_alive, unsigned version, const HttpLimits& limits) {
  if (response.stream) {
    http::response<http::empty_body> res{static_cast<http::status>(response.status), version};
    copy_headers(response, res.base());
    res.chunked(true);
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{res};
    stream.expires_after(limits.io_timeout);
    auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple);
    stream.expires_never();
    if (ec) co_return false;
    if (head_request) co_return keep_alive;
    ChunkStream chunks(stream, limits.io_timeout);
    co_await response.stream(chunks);
    co_await chunks.finish();
    co_return keep_alive && !chunks.broken();
  }

  http::response<http::string_body> res{static_cast<http::status>(response.status), version};
  copy_headers(response, res.base());
  res.keep_alive(keep_alive);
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
         ec != http::error::body_limit;
}

// Answers and closes. What the client still sends is read and dropped for
// a moment, so closing with unread data does not reset the connection
// before the client has read the answer.
awaitable<void> close_after(beast::tcp_stream& stream, unsigned version, HttpResponse response,
                            const HttpLimits& limits) {
  co_await write_response(stream, std::move(response), false, false, version, limits);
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

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                 HttpLimits limits) {
  (void)set_close_on_exec(socket.native_handle());
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    // The limit depends on the route, known once the head is in.
    parser.body_limit(boost::none);
    stream.expires_after(limits.header_timeout);
    auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (head_ec) {
      if (head_ec == http::error::header_limit) {
        co_await close_after(stream, 11, HttpResponse::text(431, "request header too large"), limits);
      } else if (head_ec != http::error::end_of_stream && head_ec != beast::error::timeout &&
                 head_ec != asio::error::eof && head_ec != asio::error::connection_reset &&
                 head_ec != asio::error::operation_aborted) {
        co_await close_after(stream, 11, HttpResponse::text(400, "bad request"), limits);
      }
      break;
    }

    HttpRequest request = to_plain(parser.get());
    const unsigned version = parser.get().version();
    const bool head_request = parser.get().method() == http::verb::head;
    if (auto early = router->check_head(request)) {
      // A body left unread would be taken for the next request: only a
      // request without one keeps its connection.
      if (parser.is_done()) {
        if (co_await write_response(stream, std::move(*early), head_request, parser.get().keep_alive(),
                                    version, limits)) {
          continue;
        }
      } else {
        co_await close_after(stream, version, std::move(*early), limits);
      }
      break;
    }
    const std::size_t body_limit = router->body_limit(request);
    if (auto length = parser.content_length(); length && *length > body_limit) {
      co_await close_after(stream, version, router->refuse_oversize(request), limits);
      break;
    }
    parser.body_limit(body_limit);

    if (!parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, version};
        stream.expires_after(limits.io_timeout);
        auto [ec, n] = co_await http::async_write(stream, go_on, kTuple);
        if (ec) break;
      }
      // Each read has its own limit and the body as a whole one, so a
      // client trickling a byte at a time cannot hold the connection; a
      // timeout closes the socket, so either ends it without an answer.
      const auto body_deadline = std::chrono::steady_clock::now() + limits.body_timeout;
      boost::system::error_code body_ec;
      while (!parser.is_done() && !body_ec) {
        stream.expires_at(std::min(std::chrono::steady_clock::now() + limits.io_timeout, body_deadline));
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
        body_ec = ec;
      }
      if (body_ec) {
        if (body_ec == http::error::body_limit) {
          co_await close_after(stream, version, router->refuse_oversize(request), limits);
        } else if (broken_framing(body_ec)) {
          co_await close_after(stream, version, malformed_body_response(), limits);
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
    if (!co_await write_response(stream, std::move(response), head_request, keep_alive, version,
                                 limits)) {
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
