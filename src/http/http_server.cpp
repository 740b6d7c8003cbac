// The only translation unit that includes Boost.Beast.
#include "http/http_server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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
#include "http/api_error.h"
#include "http/connection_table.h"
#include "http/descriptor_reserve.h"
#include "http/direct_writer.h"
#include "platform/net.h"
#include "platform/open_files.h"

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

// Each field a head keeps costs its record in the field list, and the room
// that list grows by, beside its bytes: a head of many tiny fields is
// refused once what it makes the server hold passes the bound.
constexpr std::size_t kFieldRecord = 2 * sizeof(HttpHeader);
// An idle connection's buffer is given back above this size.
constexpr std::size_t kIdleBuffer = 4096;

// Reads a request straight into an HttpRequest, the one copy of its head
// the server keeps, counting what that costs against the head's bound.
// Trailers are counted with the chunk framing and not kept.
class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(std::size_t bound) : bound_(bound) {
    header_limit(static_cast<std::uint32_t>(bound));
    // The limit depends on the route, known once the head is in.
    body_limit(boost::none);
  }

  HttpRequest& request() { return request_; }
  bool line_read() const { return !request_.method.empty(); }
  bool head_method() const { return verb_ == http::verb::head; }
  unsigned version() const { return version_; }
  // What the head made the server hold: its bytes and its fields' records.
  std::size_t head_kept() const { return head_kept_; }
  // Body bytes taken so far.
  std::size_t body_size() const { return request_.body.size(); }

 private:
  void on_request_impl(http::verb method, beast::string_view method_text, beast::string_view target,
                       int version, beast::error_code& ec) override {
    if (!is_request_target(method_text, target)) {
      ec = http::error::bad_target;
      return;
    }
    verb_ = method;
    version_ = static_cast<unsigned>(version);
    request_.method.assign(method_text.data(), method_text.size());
    request_.target.assign(target.data(), target.size());
    keep(method_text.size() + target.size(), ec);
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (head_done_) return;
    keep(name.size() + value.size() + kFieldRecord, ec);
    if (ec) return;
    request_.headers.push_back({std::string(name), std::string(value)});
  }

  void on_header_impl(beast::error_code&) override { head_done_ = true; }

  // No room is set aside for a length the client only announced.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  void keep(std::size_t cost, beast::error_code& ec) {
    head_kept_ += cost;
    if (head_kept_ > bound_) ec = http::error::header_limit;
  }

  std::size_t bound_;
  HttpRequest request_;
  http::verb verb_ = http::verb::unknown;
  unsigned version_ = 11;
  std::size_t head_kept_ = 0;
  bool head_done_ = false;
};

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
    // The length of the body GET would send: the handler's, when it has
    // set one and sent no body, else that of the body it made.
    if (res.find(http::field::content_length) == res.end()) res.content_length(response.body.size());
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

// How a reply that closes is written: to HEAD without its body, and
// closable to make room when its request showed no valid token.
struct Refusal {
  bool head_request = false;
  bool closable = false;
};

// Answers and closes. What the client still sends is read and dropped for
// a moment, so closing with unread data does not reset the connection
// before the client has read the answer. A client without a token that
// never reads would hold the write for its whole timeout: such a reply is
// written while the connection may be closed.
awaitable<void> close_after(beast::tcp_stream& stream, const Peer& peer, HttpResponse response,
                            const HttpLimits& limits, ConnectionTable::Entry& entry, Refusal how) {
  if (how.closable) entry.may_close();
  co_await write_response(stream, std::move(response), how.head_request, false, peer, limits);
  entry.may_close();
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

// Whether the request is a HEAD, also when its line was refused: then the
// line's first word tells, the line still at the buffer's start.
bool asks_head(const RequestParser& parser, const beast::flat_buffer& buffer) {
  if (parser.line_read()) return parser.head_method();
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  return bytes.starts_with("HEAD ");
}

// The refusal of a head that passed the bound: 414 while its request line
// has not even ended, else 431.
HttpResponse head_too_large(const RequestParser& parser) {
  if (!parser.line_read()) return HttpResponse::text(414, "request target too long");
  return HttpResponse::text(431, "request header too large");
}

// Whether the head names the loopback as its host: its Host field and, in
// absolute form, its target's authority.
bool names_loopback(const HttpRequest& head) {
  if (const std::string* host = head.header("host"); host && !is_loopback_host(*host)) return false;
  return is_loopback_host(target_authority(head.target));
}

// The connection's socket, for the table to close from outside its strand.
struct SocketSlot {
  beast::tcp_stream* stream = nullptr;
};

// The answer to a request taken while no descriptor could come free for
// its work.
HttpResponse descriptor_shortage_response() {
  return api_error(error_code::kUnavailable,
                   "у сервера кончились файловые дескрипторы: запрос не принят, повторите его позже")
      .response();
}

// The line the server's output gets once when it starts refusing.
std::string descriptor_shortage_line(std::size_t open, std::size_t limit) {
  return "[brelk] кончились файловые дескрипторы (открыто " + std::to_string(open) + " при лимите " +
         std::to_string(limit) +
         ", и освободить нечего): запросы отклоняются с 503, пока дескрипторы не " +
         "освободятся; поднимите лимит (ulimit -n) или закройте лишние соединения";
}

// What a phase of a request came to: the next phase goes on, or the
// connection is kept for the next request, or it is closed (after the reply
// the phase closed it with, if any).
enum class Outcome { kGoOn, kKeepAlive, kClose };

// One request, as its phases learn it.
struct RequestExchange {
  explicit RequestExchange(std::size_t head_bound) { parser.emplace(head_bound); }

  std::optional<RequestParser> parser;
  Peer peer;
  bool head_request = false;
  std::size_t head_bytes = 0;  // what reading the head took from the buffer
  HttpRequest request;
  unsigned version = 11;
  // Checked once, and only where it decides how a reply is written.
  std::optional<bool> token_shown;
  // The reply a phase closed the connection with, written once the phase
  // is over: the phases' own frames stay small, and a request's common path
  // costs no allocation of a large one.
  std::optional<HttpResponse> closing;
  Refusal closing_how;
};

// Ends the request with `reply`, written as `how` says before the
// connection closes.
Outcome close_with(RequestExchange& x, HttpResponse reply, Refusal how) {
  x.closing = std::move(reply);
  x.closing_how = how;
  return Outcome::kClose;
}

// One connection: its requests one after another, each in three phases —
// read the head, read the body, answer — until one of them closes it.
// `refuse`: the connection was taken only to be told there is no room; its
// first request is answered with the refusal and the connection closed.
class ServedConnection {
 public:
  ServedConnection(tcp::socket socket, std::shared_ptr<const Router> router, HttpLimits limits,
                   ConnectionTable::Entry& entry, bool refuse)
      : stream_(std::move(socket)),
        router_(std::move(router)),
        limits_(std::move(limits)),
        entry_(entry),
        refuse_(refuse),
        buffer_(limits_.head_bound) {}

  beast::tcp_stream& stream() { return stream_; }

  awaitable<void> serve() {
    Outcome outcome = Outcome::kKeepAlive;
    while (outcome == Outcome::kKeepAlive) {
      RequestExchange x(limits_.head_bound);
      outcome = co_await read_head(x);
      // The reply the head alone decides needs no body.
      std::optional<HttpResponse> early;
      if (outcome == Outcome::kGoOn) early = head_answer(x);
      if (outcome == Outcome::kGoOn && !early && !x.parser->is_done()) outcome = co_await read_body(x);
      if (outcome == Outcome::kGoOn) outcome = co_await answer(x, early);
      if (x.closing) {
        co_await close_after(stream_, x.peer, std::move(*x.closing), limits_, entry_, x.closing_how);
      }
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void note(std::size_t held) const {
    if (limits_.meter) limits_.meter->note(held);
  }

  bool shows_token(RequestExchange& x) const {
    if (!x.token_shown) x.token_shown = router_->authorized(x.request);
    return *x.token_shown;
  }

  Refusal refusal(RequestExchange& x) const { return Refusal{x.head_request, !shows_token(x)}; }

  // The head, up to a request the router may look at.
  awaitable<Outcome> read_head(RequestExchange& x) {
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    entry_.may_close();
    stream_.expires_after(limits_.header_timeout);
    auto [head_ec, head_n] = co_await http::async_read_header(stream_, buffer_, *x.parser, kTuple);
    note(x.parser->head_kept() + buffer_.size());
    std::optional<HttpResponse> line_refusal;
    if (head_ec == http::error::bad_version) {
      // The line is looked at once: a newer minor is rewritten to 1, which
      // the parser then takes; whatever else it refused is answered.
      char* data = static_cast<char*>(buffer_.data().data());
      const RefusedLine refused = classify_refused_line(std::string_view(data, buffer_.size()));
      if (refused.kind == RefusedLine::Kind::kNewerMinor) {
        data[refused.minor_at] = '1';
        x.parser.emplace(limits_.head_bound);
        std::tie(head_ec, head_n) = co_await http::async_read_header(stream_, buffer_, *x.parser,
                                                                     kTuple);
        note(x.parser->head_kept() + buffer_.size());
      } else if (refused.kind == RefusedLine::Kind::kOtherMajor) {
        line_refusal = HttpResponse::text(505, "HTTP version not supported");
      } else {
        line_refusal = malformed_request_line();
      }
    }
    // The table may have claimed the connection as its head came: its close
    // is on its way, and nothing is answered.
    if (!entry_.must_keep()) co_return Outcome::kClose;
    x.head_request = asks_head(*x.parser, buffer_);
    x.head_bytes = head_n;
    // No head was read, so no token was shown.
    const Refusal unread_head{x.head_request, true};
    if (line_refusal) co_return close_with(x, std::move(*line_refusal), unread_head);
    if (head_ec) {
      if (head_ec == http::error::header_limit || head_ec == http::error::buffer_overflow) {
        co_return close_with(x, head_too_large(*x.parser), unread_head);
      }
      if (head_ec == http::error::bad_target || head_ec == http::error::bad_version ||
          head_ec == http::error::bad_method) {
        co_return close_with(x, malformed_request_line(), unread_head);
      }
      if (head_ec != http::error::end_of_stream && head_ec != beast::error::timeout &&
          head_ec != asio::error::eof && head_ec != asio::error::connection_reset &&
          head_ec != asio::error::operation_aborted && head_ec != asio::error::bad_descriptor) {
        co_return close_with(x, HttpResponse::text(400, "bad request"), unread_head);
      }
      co_return Outcome::kClose;
    }
    x.request = std::move(x.parser->request());
    x.version = x.parser->version();
    x.peer.http10 = x.version == 10;
    if (auto framing = framing_refusal(x.request, HeadFraming{x.version, x.parser->chunked()})) {
      co_return close_with(x, std::move(*framing), refusal(x));
    }
    if (refuse_) co_return close_with(x, descriptor_shortage_response(), Refusal{x.head_request, true});
    co_return Outcome::kGoOn;
  }

  // The reply the head alone decides (a foreign host, the router's checks
  // of path, method and token), with the target put in origin form.
  std::optional<HttpResponse> head_answer(RequestExchange& x) const {
    if (limits_.loopback_hosts_only && !names_loopback(x.request)) {
      HttpResponse foreign = foreign_host_response();
      add_cors_headers(foreign);
      return foreign;
    }
    x.request.target = origin_form(x.request.target);
    return router_->check_head(x.request);
  }

  // The body of a request that has one, within the route's limit, into the
  // request.
  awaitable<Outcome> read_body(RequestExchange& x) {
    const std::size_t body_limit = router_->body_limit(x.request);
    if (auto length = x.parser->content_length(); length && *length > body_limit) {
      co_return close_with(x, router_->refuse_oversize(x.request), refusal(x));
    }
    x.parser->body_limit(body_limit);
    // A body for a request that showed no token keeps nothing a client
    // with one asked for: it may be closed to make room, from the interim
    // reply on.
    if (!shows_token(x)) entry_.may_close();
    if (!x.peer.http10) {
      const std::string* expect = x.request.header("expect");
      if (expect && beast::iequals(*expect, "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        stream_.expires_after(limits_.io_timeout);
        auto [ec, n] = co_await http::async_write(stream_, go_on, kTuple);
        if (ec) co_return Outcome::kClose;
      }
    }
    // What the head needed is given back before the body is awaited.
    buffer_.shrink_to_fit();
    // Each read has its own limit and the body as a whole one, so a
    // client trickling a byte at a time cannot hold the connection; a
    // timeout closes the socket, so either ends it without an answer.
    const auto body_deadline = std::chrono::steady_clock::now() + limits_.body_timeout;
    boost::system::error_code body_ec;
    // What the parser took that is not body: chunk-size lines, their
    // extensions and the trailers, counted with the head against the bound.
    std::uint64_t taken = 0;
    bool over_bound = false;
    RequestParser& parser = *x.parser;
    while (!parser.is_done() && !body_ec) {
      stream_.expires_at(std::min(std::chrono::steady_clock::now() + limits_.io_timeout, body_deadline));
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kTuple);
      taken += n;
      const std::size_t framing = x.head_bytes + (taken - parser.body_size());
      note(parser.head_kept() + (taken - parser.body_size()) + buffer_.size());
      // Once the message is complete the buffer holds the next request.
      if (framing + (parser.is_done() ? 0 : buffer_.size()) > limits_.head_bound ||
          ec == http::error::buffer_overflow) {
        over_bound = true;
        break;
      }
      body_ec = ec;
    }
    if (!entry_.must_keep()) co_return Outcome::kClose;
    if (over_bound) co_return close_with(x, chunk_framing_too_large(), refusal(x));
    if (body_ec == http::error::body_limit) {
      co_return close_with(x, router_->refuse_oversize(x.request), refusal(x));
    }
    if (body_ec && broken_framing(body_ec))
      co_return close_with(x, malformed_body_response(), refusal(x));
    if (body_ec) co_return Outcome::kClose;
    x.request.body = std::move(parser.request().body);
    co_return Outcome::kGoOn;
  }

  // The reply the head decided, else the route's, written. A body left
  // unread would be taken for the next request: only a request read whole
  // keeps its connection.
  awaitable<Outcome> answer(RequestExchange& x, std::optional<HttpResponse>& early) {
    if (!x.parser->is_done()) co_return close_with(x, std::move(*early), refusal(x));
    stream_.expires_never();
    HttpResponse response;
    if (early) {
      response = std::move(*early);
    } else {
      try {
        response = co_await router_->handle(x.request);
      } catch (const std::exception&) {
        response = HttpResponse::text(500, "internal server error");
      }
    }
    // A reply to a request without a valid token is written closable too:
    // a client that sends and never reads would hold it for the write's
    // whole timeout.
    if (!shows_token(x)) entry_.may_close();
    const bool kept = co_await write_response(stream_, std::move(response), x.head_request,
                                              x.parser->keep_alive(), x.peer, limits_);
    co_return kept ? Outcome::kKeepAlive : Outcome::kClose;
  }

  beast::tcp_stream stream_;
  std::shared_ptr<const Router> router_;
  HttpLimits limits_;
  ConnectionTable::Entry& entry_;
  const bool refuse_;
  // Bytes wait here only until the parser takes them; a head or a chunk
  // line that does not fit is refused, never buffered further.
  beast::flat_buffer buffer_;
};

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                 HttpLimits limits, std::shared_ptr<ConnectionTable> table_given,
                                 std::unique_ptr<ConnectionTable::Entry> entry_given,
                                 std::shared_ptr<SocketSlot> slot, bool refuse) {
  // The entry must end before the table it is listed in. A coroutine's
  // copies of its parameters end in no order to rely on (GCC ends the first
  // first); its locals end in the reverse of their order.
  const std::shared_ptr<ConnectionTable> table = std::move(table_given);
  const std::unique_ptr<ConnectionTable::Entry> entry = std::move(entry_given);
  (void)set_close_on_exec(socket.native_handle());
  ServedConnection connection(std::move(socket), std::move(router), std::move(limits), *entry, refuse);
  slot->stream = &connection.stream();
  // However the connection ends, the table's closer finds no socket after.
  struct SlotGuard {
    std::shared_ptr<SocketSlot> slot;
    ~SlotGuard() { slot->stream = nullptr; }
  } guard{slot};
  co_await connection.serve();
}

}  // namespace

awaitable<Status> serve_http(int listen_fd, bool v6, std::shared_ptr<const Router> router,
                             HttpLimits limits, DescriptorShortage shortage) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
  if (ec) co_return Error(ec.message());
  auto table = std::make_shared<ConnectionTable>();
  DescriptorRoom room;
  // Without room, the waiting connection stays queued and the listener
  // stays readable: accepting again at once would only spin, so the loop
  // first closes a connection that may be closed, and when there is none
  // it rests, longer each time, until a descriptor is free.
  std::chrono::milliseconds rest = kFirstAcceptRest;
  const auto rest_a_while = [&]() -> awaitable<void> {
    asio::steady_timer timer(executor, rest);
    auto [timer_ec] = co_await timer.async_wait(kTuple);
    if (timer_ec == asio::error::operation_aborted) throw boost::system::system_error(timer_ec);
    rest = std::min(rest * 2, kLongestAcceptRest);
  };
  // Said once per stretch of refusals.
  bool refusing = false;
  for (;;) {
    // Room is judged before the next connection is taken, whenever it
    // comes: a descriptor taken meanwhile by the work under way is noticed
    // at the next one.
    bool refuse = false;
    if (!room.room_for_one(table->open(), std::chrono::steady_clock::now())) {
      // Made only for a client that waits to come in, never merely because
      // the work under way took descriptors.
      if (!has_waiting_connection(acceptor.native_handle())) {
        co_await rest_a_while();
        continue;
      }
      if (table->close_oldest()) {
        rest = kFirstAcceptRest;
        continue;
      }
      if (shortage.make_room && co_await shortage.make_room()) {
        room.recount();
        rest = kFirstAcceptRest;
        continue;
      }
      // Connections that end give room back: worth a wait.
      if (room.fits_without_known(1)) {
        co_await rest_a_while();
        continue;
      }
      // Nothing that can come free would make room: the client is told so
      // rather than left waiting, from what the reserve keeps.
      if (!refusing && shortage.notice) {
        shortage.notice(descriptor_shortage_line(open_file_count(), open_file_limit()));
      }
      refusing = true;
      refuse = true;
    } else {
      refusing = false;
    }
    auto [accept_ec, socket] = co_await acceptor.async_accept(kTuple);
    if (accept_ec == asio::error::operation_aborted) {
      // Cancelled from outside: the caller is shutting down.
      throw boost::system::system_error(accept_ec);
    }
    if (accept_ec) {
      if (out_of_descriptors(accept_ec)) {
        if (table->close_oldest()) {
          rest = kFirstAcceptRest;
        } else if (shortage.make_room && co_await shortage.make_room()) {
          room.recount();
          rest = kFirstAcceptRest;
        } else {
          co_await rest_a_while();
        }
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
    // Counted from here, before the connection's own task runs, so a burst
    // of connections taken at once is judged by the room each leaves.
    auto strand = asio::make_strand(executor);
    auto slot = std::make_shared<SocketSlot>();
    auto entry = std::make_unique<ConnectionTable::Entry>(*table, [slot, strand] {
      asio::post(strand, [slot] {
        beast::error_code ignored;
        if (slot->stream) slot->stream->socket().close(ignored);
      });
    });
    asio::co_spawn(strand,
                   serve_connection(std::move(socket), router, limits, table, std::move(entry),
                                    std::move(slot), refuse),
                   asio::detached);
  }
}

}  // namespace brelk
