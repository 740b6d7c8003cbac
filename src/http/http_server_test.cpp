/*
 * Drives a real server over loopback sockets, so framing, limits and timeouts are judged by the
 * bytes that come back. The fixture gives each test a fresh server on its own port, run by a
 * background thread, while the test's thread plays the client through `http_request`, `send_raw`
 * or a RawConnection. The two sides share the HeadMeter, which shows how much the server held, and
 * two atomic flags, which steer and observe the stream route. The time limits are cut short so
 * that the timeout tests end quickly.
 */
#include "http/http_server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net.h"
#include "tests/support/raw_http.h"

namespace brelk {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::http_request;
using testing::send_raw;

// A real server on 127.0.0.1 serving a router of test routes.
class HttpServerTest : public ::testing::Test {
 protected:
  // The routes are added before the server gets the router, which it holds as const, and the
  // thread starts last, when every member it may touch has its value.
  void SetUp() override {
    auto router = std::make_shared<Router>(AuthContext{"t", nullptr}, std::nullopt);
    router->add({"GET", "/stream",
                 [this](const RouteRequest&) -> awaitable<HttpResponse> {
                   HttpResponse r;
                   r.headers.push_back({"content-type", "text/event-stream"});
                   // The handler has returned by the time this runs, so it captures the fixture
                   // and not the handler's locals. `endless_` is read only at the third event:
                   // left false, the stream is events 0, 1 and 2; set by then, only a failed write
                   // ends it.
                   r.stream = [this](ResponseStream& out) -> awaitable<void> {
                     for (int i = 0;; ++i) {
                       if (!co_await out.write("data: " + std::to_string(i) + "\n\n")) break;
                       if (i == 2 && !endless_) break;
                       asio::steady_timer t(co_await asio::this_coro::executor,
                                            std::chrono::milliseconds(5));
                       co_await t.async_wait(asio::use_awaitable);
                     }
                     // Both breaks lead here, so the flag says that the loop was left, whether by
                     // count or by a failed write.
                     stream_ended_ = true;
                   };
                   co_return r;
                 },
                 RouteOptions{.authenticated = false}});
    router->add({"POST", "/echo",
                 [](const RouteRequest& r) -> awaitable<HttpResponse> {
                   co_return HttpResponse::text(200, "got " + std::to_string(r.http.body.size()));
                 },
                 RouteOptions{.authenticated = false}});
    router->add({"GET", "/throw",
                 [](const RouteRequest&) -> awaitable<HttpResponse> {
                   throw std::runtime_error("boom");
                   // Never reached, but the co_return makes this lambda a coroutine. Without it
                   // the exception would leave the call itself and not the awaiting of its result.
                   co_return HttpResponse::empty(200);
                 },
                 RouteOptions{.authenticated = false}});

    // Port 0 lets the system pick a free one, so test runs side by side do not collide. The real
    // port must be read before release() gives the descriptor away.
    auto address = parse_socket_address("127.0.0.1:0");
    auto listener = TcpListener::bind(*address);
    ASSERT_TRUE(listener);
    port_ = listener->local_address().port;
    HttpLimits limits;
    limits.meter = meter_;
    // `io_timeout` keeps its default of 60 seconds, so a close that comes much sooner is the work
    // of one of these two limits.
    limits.header_timeout = std::chrono::seconds(1);
    limits.body_timeout = std::chrono::milliseconds(500);
    // The server owns the descriptor from here on. The completion handler ignores how serving
    // ended, as the tests look only at what clients see.
    asio::co_spawn(io_, serve_http(listener->release(), false, router, limits),
                   [](std::exception_ptr, Status) {});
    runner_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return without waiting for open connections or endless streams. The join
  // has to follow before the members go, since the thread uses them and a joinable std::thread may
  // not be destroyed.
  void TearDown() override {
    io_.stop();
    runner_.join();
  }

  asio::io_context io_;
  std::thread runner_;
  std::shared_ptr<HeadMeter> meter_ = std::make_shared<HeadMeter>();
  int port_ = 0;
  // Atomic because the test's thread and the server's thread both use them without a lock.
  std::atomic<bool> endless_{false};
  std::atomic<bool> stream_ended_{false};
};

TEST_F(HttpServerTest, StreamedRepliesArriveAsChunks) {
  auto r = http_request(port_, "GET", "/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  // The test client has joined the chunks again, so the body shows the events and not the chunk
  // sizes.
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
}

TEST_F(HttpServerTest, AStreamEndsWhenItsClientGoesAway) {
  endless_ = true;
  {
    // The scope closes the client's socket at its end. Seeing event 3 first proves that the stream
    // went past its usual stop at event 2, so only the lost client can end it.
    testing::RawConnection client(port_);
    client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client.read_until("data: 3\n\n"));
  }
  // Polls for up to 500 times 10 ms, about 5 seconds, because the server notices the closed socket
  // only at some later write.
  for (int i = 0; i < 500 && !stream_ended_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stream_ended_);
}

TEST_F(HttpServerTest, BodiesAfterContinueAndFailingHandlers) {
  // 3 << 20 is 3145728 bytes, past the body limit; a body of 1 MiB passes in a later test.
  const std::string body(3 << 20, 'x');
  auto too_big = http_request(port_, "POST", "/echo", {{"Expect", "100-continue"}}, body);
  EXPECT_EQ(too_big.status, 413);
  auto small = http_request(port_, "POST", "/echo", {{"Expect", "100-continue"}}, "12345");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "got 5");
  auto chunked = send_raw(port_,
                          "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // Chunks of 3 and 2 bytes reach the handler as one body of 5.
  EXPECT_EQ(chunked.body, "got 5");
  EXPECT_EQ(http_request(port_, "GET", "/throw").status, 500);
  EXPECT_EQ(send_raw(port_, "NOT HTTP AT ALL\r\n\r\n").status, 400);
}

TEST_F(HttpServerTest, AnIdleConnectionIsClosedAfterTheHeaderTimeout) {
  // A head that never completes: the server closes the connection itself.
  testing::RawConnection client(port_);
  // The blank line that would end the head is left out, so the one-second header timeout runs out.
  // The close comes without any reply.
  client.send("GET /stream HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(client.read_until_closed());
  EXPECT_EQ(client.received(), "");
}

TEST_F(HttpServerTest, ABodyTricklingInIsDroppedAtItsDeadline) {
  // Every read brings a byte well within the per-read limit; only the
  // deadline of the whole body ends it.
  testing::RawConnection client(port_);
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // The 20-second cap lies below the 60-second `io_timeout`, so a close seen within the loop comes
  // from the 500 ms deadline of the whole body.
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    client.send("x");
    closed = client.read_until_closed(50);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(client.received(), "");
}

TEST_F(HttpServerTest, ChunkedBodiesWithBrokenFramingGetA400) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // `what` only labels a failure. The size past 64 bits is a 1 with sixteen zeros in hexadecimal,
  // 2^64, one more than fits.
  struct Case {
    std::string what;
    std::string body;
  } cases[] = {
      {"size not hex", "zz\r\nab\r\n0\r\n\r\n"},
      {"size with a sign", "-3\r\nabc\r\n0\r\n\r\n"},
      {"size past 64 bits", "10000000000000000\r\nabc\r\n0\r\n\r\n"},
      {"data without its CRLF", "3\r\nabcXY2\r\nde\r\n0\r\n\r\n"},
      {"size line without its CRLF", "3\nabc\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // The connection stays open from the client's side: the answer must
    // come without the client giving up first.
    testing::RawConnection client(port_);
    client.send(head + c.body);
    EXPECT_TRUE(client.read_until_closed(20000)) << c.what;
    auto r = testing::parse_received(client.received());
    EXPECT_EQ(r.status, 400) << c.what << ": " << client.received();
    EXPECT_EQ(r.body, R"({"error":{"code":"invalid","message":"invalid chunked body"}})") << c.what;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.what;
  }
  // A size that is hex but asks for more than the limit is still a 413.
  auto huge = send_raw(port_, head + "ffffffffffffffff\r\nabc");
  // Sixteen f digits are 2^64 - 1, which still fits in 64 bits: the framing is valid and only the
  // size is refused.
  EXPECT_EQ(huge.status, 413);
}

// Sends `head`, then `piece` again and again until the server answers (or
// 32 MiB went out), and reads the answer to the connection's end.
testing::RawResponse send_endless(int port, const std::string& head, const std::string& piece) {
  // Reading between the sends lets the loop stop as soon as a reply shows up. `piece` must not be
  // empty, or `sent` would never grow and a silent server would hang the test.
  testing::RawConnection client(port);
  client.send(head);
  for (std::size_t sent = 0; sent < (32u << 20) && client.received().empty(); sent += piece.size()) {
    client.send(piece);
    client.read_some(0);
  }
  EXPECT_TRUE(client.read_until_closed());
  return testing::parse_received(client.received());
}

TEST_F(HttpServerTest, WhatComesBeforeABodyIsCutAtOneBound) {
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string pad(8000, 'p');
  struct Case {
    std::string what;
    std::string head;
    std::string piece;
  } cases[] = {
      {"trailers that never end", chunked + "0\r\n", "X-Pad: " + pad + "\r\n"},
      {"a chunk extension that never ends", chunked + "1;ext=", pad},
      {"small chunks with long extensions", chunked, "1;e=" + std::string(1000, 'e') + "\r\nx\r\n"},
      {"headers that never end", "POST /echo HTTP/1.1\r\nHost: x\r\n", "X-Pad: " + pad + "\r\n"},
  };
  // The meter only ever rises, so each check below covers the largest amount held in the cases so
  // far; one breach fails the later cases too. The 65536 bytes on top leave room for one read
  // beyond the bound.
  const std::size_t bound = kRequestHeadBound;
  for (const Case& c : cases) {
    auto r = send_endless(port_, c.head, c.piece);
    // What comes with a chunked body is the body's excess; a head's is 431.
    EXPECT_EQ(r.status, c.what == "headers that never end" ? 431 : 413) << c.what;
    EXPECT_LE(meter_->largest_held.load(), bound + 65536) << c.what;
  }
  // A body in many chunks stays well inside the bound.
  std::string body;
  for (int i = 0; i < 256; ++i) body += "1000\r\n" + std::string(4096, 'b') + "\r\n";
  auto whole = send_raw(port_,
                        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                        "Connection: close\r\n\r\n" +
                            body + "0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "got 1048576");
}

TEST_F(HttpServerTest, AHeadOfManyTinyFieldsIsBoundByWhatItKeeps) {
  // Each field costs the server its record beside its four bytes: the
  // bound counts both, so a head within the bytes' bound is refused long
  // before it has a bound's worth of bytes.
  std::string fields;
  // 15000 fields of four bytes are 60000 bytes on the wire.
  for (int i = 0; i < 15000; ++i) fields += "a:\r\n";
  auto many = send_raw(port_,
                       "POST /echo HTTP/1.1\r\nHost: x\r\n" + fields + "Content-Length: 1\r\n\r\nx");
  EXPECT_EQ(many.status, 431);
  EXPECT_LE(meter_->largest_held.load(), kRequestHeadBound + 65536);
  // A head of ordinary size with a few dozen fields passes.
  std::string some;
  for (int i = 0; i < 40; ++i) some += "X-F" + std::to_string(i) + ": v\r\n";
  auto few = send_raw(port_, "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + some +
                                 "Content-Length: 1\r\n\r\nx");
  EXPECT_EQ(few.status, 200);
  EXPECT_EQ(few.body, "got 1");
}

TEST_F(HttpServerTest, RefusedLinesAreAnsweredOnceAndClosed) {
  const std::string envelope = R"({"error":{"code":"invalid","message":"malformed request line"}})";
  // The lines claiming 1.7 make sure that a newer minor does not rescue a line broken elsewhere:
  // in "GET /a b HTTP/1.7" the text after the second space is "b HTTP/1.7", which is no version.
  const std::string cases[] = {
      "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n",   "GET /a b HTTP/1.7\r\nHost: x\r\n\r\n",
      "GET /a\xff HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a HTTP/1.1 x\r\nHost: x\r\n\r\n",   "GET /a HTTP/1.7x\r\nHost: x\r\n\r\n",
      "G(T /a HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const std::string& line : cases) {
    testing::RawConnection client(port_);
    client.send(line);
    EXPECT_TRUE(client.read_until_closed()) << line;
    auto r = testing::parse_received(client.received());
    EXPECT_EQ(r.status, 400) << line << client.received();
    EXPECT_EQ(r.body, envelope) << line;
  }
  // A newer minor of 1.x is served, and once only.
  auto newer = send_raw(
      port_, "POST /echo HTTP/1.7\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab");
  EXPECT_EQ(newer.status, 200);
  EXPECT_EQ(newer.body, "got 2");
}

TEST_F(HttpServerTest, HeadCarriesTheLengthGetWould) {
  auto get = send_raw(
      port_, "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_EQ(get.status, 200);
  // No route of that method: the layer's own 405, empty on both.
  auto head = send_raw(port_, "HEAD /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // /echo is registered for POST alone, while the GET route of /stream does answer HEAD below.
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.header("content-length"), "0");
  auto streamed = send_raw(port_, "HEAD /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(streamed.status, 200);
  // The length of a streamed body is not known in advance, so there is none to announce.
  EXPECT_FALSE(streamed.has_header("content-length"));
  EXPECT_EQ(streamed.body, "");
}

TEST_F(HttpServerTest, HttpOnePointZeroStreamsEndWithTheConnection) {
  // HTTP/1.0 has no chunked coding, so the close of the connection marks the end of the body. The
  // request may also leave out Host, which is required from 1.1 on.
  auto r = send_raw(port_, "GET /stream HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has_header("transfer-encoding"));
  EXPECT_FALSE(r.has_header("content-length"));
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  // No interim reply before the body of an HTTP/1.0 request.
  auto echo = send_raw(port_,
                       "POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
  // `raw` is searched because an interim reply would come ahead of the final one.
  EXPECT_EQ(echo.raw.find("100 Continue"), std::string::npos) << echo.raw;
  EXPECT_EQ(echo.body, "got 3");
  EXPECT_TRUE(echo.has_header("date"));
}

}  // namespace
}  // namespace brelk
