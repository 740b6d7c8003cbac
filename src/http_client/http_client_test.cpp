/*
 * Runs HttpClient against scripted local servers and checks both what the caller gets back and
 * what reached the server. Most tests walk a table of cases: each fills an HttpClientRequest,
 * performs it, then compares the end, status and body with the row. The cases cover request
 * contents, streamed and collected bodies, failures, idle limits, early ends, connection reuse,
 * proxy choice and parallel use. Since perform blocks, tests that end a transfer from outside
 * start a second thread beforehand and join it afterwards.
 */
#include "http_client/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "tests/support/child.h"
#include "tests/support/closed_port.h"
#include "tests/support/model_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ModelServer;
using ::testing::StartsWith;

std::string url_of(const ModelServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// For transfers that must at least begin. The error is read only when the expectation fails,
// because gtest evaluates the streamed message only then. The default reply returned in that case
// has status 0 but the end kComplete, so the recorded failure is what tells it from a real result.
HttpClientReply perform(HttpClient& http, const HttpClientRequest& request) {
  auto reply = http.perform(request);
  EXPECT_TRUE(reply.ok()) << reply.error().message();
  return reply.ok() ? std::move(*reply) : HttpClientReply{};
}

// An HTTPS server on 127.0.0.1 with a certificate of its own making, which
// no client trusts: it takes one connection and tries the handshake.
class UntrustedTlsServer {
 public:
  // The acceptor member is already listening when this body runs, so url() is usable as soon as
  // construction finishes. The accept is queued before the thread starts; with no work pending,
  // io_.run() would return at once and nobody would answer the client.
  UntrustedTlsServer() {
    const std::string key = (dir_.path() / "key.pem").string();
    const std::string certificate = (dir_.path() / "cert.pem").string();
    auto made = testing::run_child({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                    certificate, "-subj", "/CN=127.0.0.1", "-days", "1"});
    // Throwing here happens before thread_ is started, so no running thread is left behind when
    // the members are destroyed.
    if (made.exit_code != 0) throw std::runtime_error("openssl req: " + made.err);
    tls_.use_certificate_chain_file(certificate);
    tls_.use_private_key_file(key, boost::asio::ssl::context::pem);
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      stream_.emplace(std::move(socket), tls_);
      // The handshake's result is ignored, as the client is expected to break it off; what the
      // tests look at is the client's reply.
      stream_->async_handshake(boost::asio::ssl::stream_base::server, [](boost::system::error_code) {});
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UntrustedTlsServer() {
    // Stopping comes before joining: an accept or handshake may still be pending, and run() would
    // then not return by itself. The join is needed because destroying a joinable std::thread
    // terminates the program.
    io_.stop();
    thread_.join();
  }

  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  TempDir dir_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  // Port 0 lets the system pick a free port, which url() reads back from the bound endpoint.
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  // Filled on accept, since the stream needs a connected socket. It is declared after io_ and
  // tls_, so it is destroyed before the two objects it depends on.
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  std::thread thread_;
};

TEST(HttpClientTest, RequestsGoOutAsGiven) {
  ModelServer server(R"([
    {"kind":"status","status":200,"path":"/post","method":"POST","body":"posted"},
    {"kind":"status","status":200,"path":"/put","method":"PUT","body":"put"},
    {"kind":"status","status":200,"path":"/empty","method":"POST","body":"empty"},
    {"kind":"status","status":200,"path":"/delete","method":"DELETE","body":"deleted"},
    {"kind":"status","status":200,"path":"/get","method":"GET","body":"got"}
  ])");
  HttpClient http;
  // Large enough that libcurl would ask for 100-continue first.
  const std::string big(2 << 20, 'b');
  struct Case {
    std::string_view method;
    std::string path;
    std::optional<std::string_view> body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"POST", "/post", std::string_view(big), "posted"},
      {"PUT", "/put", "{}", "put"},
      {"POST", "/empty", std::nullopt, "empty"},
      {"DELETE", "/delete", std::nullopt, "deleted"},
      {"GET", "/get", std::nullopt, "got"},
  };
  for (const auto& c : cases) {
    HttpClientRequest request;
    request.method = c.method;
    request.url = url_of(server, c.path);
    // The semicolon form makes libcurl send X-Empty with an empty value; written with a colon and
    // nothing after it, the header would be left out. The explicit Content-Type takes the place of
    // the form type libcurl adds to a POST with data.
    request.headers = {"X-One: 1", "X-Empty;", "Content-Type: application/json"};
    request.body = c.body;
    const auto reply = perform(http, request);
    EXPECT_EQ(reply.end, HttpTransferEnd::kComplete) << c.path << ": " << reply.failure;
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.body, c.reply) << c.path;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), cases.size());
  // Matching by index works because the loop above performs one transfer at a time, so the server
  // sees the requests in table order.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, cases[i].method) << cases[i].path;
    EXPECT_EQ(r.body, cases[i].body.value_or("")) << cases[i].path;
    EXPECT_EQ(r.header_values("X-One"), std::vector<std::string>{"1"}) << cases[i].path;
    EXPECT_EQ(r.header_values("X-Empty"), std::vector<std::string>{""}) << cases[i].path;
    // perform appends "Expect:" to each header list, which withholds the header even for the 2 MiB
    // body of the first case.
    EXPECT_THAT(r.header_values("Expect"), IsEmpty()) << cases[i].path;
    EXPECT_EQ(r.header_values("Content-Type"), std::vector<std::string>{"application/json"})
        << cases[i].path;
  }
}

// A body of a 2xx status goes to on_body piece by piece; that of another
// status is collected whole, up to the limit, and on_body never sees it.
TEST(HttpClientTest, BodiesStreamedOrCollected) {
  ModelServer server(R"([
    {"kind":"sse","path":"/stream","frames":["data: a\n\n","data: b\n\n"]},
    {"kind":"status","status":404,"path":"/missing","body":"no such thing"},
    {"kind":"status","status":503,"path":"/cut","body":"try again later"},
    {"kind":"status","status":200,"path":"/whole","body":"all of it"}
  ])");
  HttpClient http;
  struct Case {
    std::string path;
    bool streamed;
    std::size_t body_limit;
    long status;
    std::string streamed_text;
    std::string body;
  };
  // "/missing" has an on_body callback, yet its 404 text must land in reply.body. "/cut" keeps 8
  // bytes of "try again later", giving "try agai"; the callback still reports the dropped bytes as
  // taken, so the transfer ends as kComplete and not as a write failure.
  const std::vector<Case> cases = {
      {"/stream", true, 100, 200, "data: a\n\ndata: b\n\n", ""},
      {"/missing", true, 100, 404, "", "no such thing"},
      {"/cut", false, 8, 503, "", "try agai"},
      {"/whole", false, 100, 200, "", "all of it"},
  };
  for (const auto& c : cases) {
    std::string streamed;
    HttpClientRequest request;
    request.url = url_of(server, c.path);
    request.body_limit = c.body_limit;
    if (c.streamed) {
      request.on_body = [&](std::string_view piece) {
        // Pieces are joined before comparing, because their boundaries follow network reads and
        // need not match the server's frames.
        streamed += piece;
        return true;
      };
    }
    const auto reply = perform(http, request);
    EXPECT_EQ(reply.end, HttpTransferEnd::kComplete) << c.path << ": " << reply.failure;
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(streamed, c.streamed_text) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
}

// What libcurl reports is its own text, with the address where it has one.
TEST(HttpClientTest, FailuresAreDescribed) {
  ClosedPort closed;
  ModelServer server(R"([
    {"kind":"text","path":"/cut","content":["Нача","ло"],"cut":true},
    {"kind":"status","status":200,"path":"/headless","cut":true,"body":"never"},
    {"kind":"status","status":200,"path":"/late","head_delay_ms":30000,"body":"late"}
  ])");
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::chrono::milliseconds> transfer_limit;
    long status;
    std::string failure_start;
    std::string failure_part;
  };
  const std::vector<Case> cases = {
      {"refused", closed_url, std::nullopt, 0,
       "Failed to connect to 127.0.0.1 port " + std::to_string(closed.port()),
       "Couldn't connect to server"},
      {"body cut", url_of(server, "/cut"), std::nullopt, 200, "transfer closed", ""},
      {"head without its body", url_of(server, "/headless"), std::nullopt, 200, "transfer closed", ""},
      {"time limit before the head", url_of(server, "/late"), 300ms, 0, "Operation timed out after",
       "with 0 bytes received"},
      {"not a URL", "http://[::1", std::nullopt, 0, "", "URL"},
      {"another protocol", "ftp://127.0.0.1/", std::nullopt, 0, "", "ftp"},
  };
  for (const auto& c : cases) {
    HttpClientSettings settings;
    settings.transfer_limit = c.transfer_limit;
    settings.proxy = HttpProxy::kNone;
    // The transfer limit belongs to the client's settings and not to the request, hence a new
    // client for each case. Its proxy is kNone because a proxy from the environment could answer
    // in place of the closed port and change the texts.
    HttpClient http(settings);
    HttpClientRequest request;
    request.url = c.url;
    request.on_body = [](std::string_view) { return true; };
    const auto reply = perform(http, request);
    EXPECT_EQ(reply.end, HttpTransferEnd::kFailed) << c.name;
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_THAT(reply.failure, StartsWith(c.failure_start)) << c.name;
    EXPECT_THAT(reply.failure, HasSubstr(c.failure_part)) << c.name;
  }
}

TEST(HttpClientTest, UntrustedCertificateIsRefused) {
  UntrustedTlsServer tls;
  HttpClient http(HttpClientSettings{.proxy = HttpProxy::kNone});
  HttpClientRequest request;
  request.url = tls.url();
  const auto reply = perform(http, request);
  EXPECT_EQ(reply.end, HttpTransferEnd::kFailed);
  // The certificate is rejected during the TLS handshake, before a request is sent, so there can
  // be no status.
  EXPECT_FALSE(reply.head_arrived());
  EXPECT_THAT(reply.failure, HasSubstr("SSL certificate problem")) << reply.failure;
}

// The idle limit counts before the head and between pieces of a 2xx body;
// the body of an error status is read whatever its pauses.
TEST(HttpClientTest, IdleLimit) {
  ModelServer server(R"([
    {"kind":"status","status":200,"path":"/late","head_delay_ms":30000,"body":"late"},
    {"kind":"sse","path":"/stalled","frames":["data: a\n\n"],"stall_ms":30000},
    {"kind":"sse","path":"/slow","frames":["a","b","c"],"delay_ms":300},
    {"kind":"status","status":500,"path":"/error","head_delay_ms":0,"body":"broken"}
  ])");
  HttpClient http;
  struct Case {
    std::string path;
    std::chrono::milliseconds idle;
    HttpTransferEnd end;
    long status;
    std::string streamed;
  };
  // "/late" goes silent before its head and ends with status 0. "/stalled" delivers one piece,
  // which restarts the clock, and ends 200 ms after it with status 200 and that piece kept.
  // "/slow" pauses 300 ms between frames, far below its 20 s limit, so it completes. The 500 body
  // is collected, which leaves `streamed` empty.
  const std::vector<Case> cases = {
      {"/late", 200ms, HttpTransferEnd::kIdle, 0, ""},
      {"/stalled", 200ms, HttpTransferEnd::kIdle, 200, "data: a\n\n"},
      {"/slow", 20s, HttpTransferEnd::kComplete, 200, "abc"},
      {"/error", 20s, HttpTransferEnd::kComplete, 500, ""},
  };
  for (const auto& c : cases) {
    std::string streamed;
    HttpClientRequest request;
    request.url = url_of(server, c.path);
    request.idle_limit = c.idle;
    request.on_body = [&](std::string_view piece) {
      streamed += piece;
      return true;
    };
    const auto reply = perform(http, request);
    EXPECT_EQ(reply.end, c.end) << c.path << ": " << reply.failure;
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(streamed, c.streamed) << c.path;
  }
}

// A stream ends early three ways: on_body declines, `stopped` says so, or
// the cancel flag is raised; each while the server still holds it open.
TEST(HttpClientTest, EndedEarly) {
  const std::string script =
      R"([{"kind":"sse","path":"/held","frames":["data: a\n\n"],"stall_ms":30000}])";
  enum class Way { kDeclined, kStopped, kCancelled };
  for (Way way : {Way::kDeclined, Way::kStopped, Way::kCancelled}) {
    // Each way gets its own server and client, so the held stream is scripted afresh and no
    // connection carries over.
    ModelServer server(script);
    HttpClient http;
    CancelFlag cancel;
    // Both flags are shared between the ender thread and the callbacks, which perform runs on the
    // test's thread, so they must be atomic.
    std::atomic<bool> stop{false};
    std::atomic<bool> piece_seen{false};
    HttpClientRequest request;
    request.url = url_of(server, "/held");
    request.cancel = &cancel;
    request.stopped = [&] { return stop.load(); };
    request.on_body = [&](std::string_view) {
      piece_seen = true;
      return way != Way::kDeclined;
    };
    // Waits for the first piece, so the head has arrived in each case and the status is 200. For
    // kDeclined it then does nothing, as on_body has already ended the transfer.
    std::thread ender([&] {
      while (!piece_seen) std::this_thread::sleep_for(5ms);
      // Setting the flag does not wake the client: it is seen when the current wait ends, after at
      // most a second. Raising the cancel flag wakes the wait through its hook.
      if (way == Way::kStopped) stop = true;
      if (way == Way::kCancelled) cancel.raise();
    });
    const auto reply = perform(http, request);
    ender.join();
    EXPECT_EQ(reply.end,
              way == Way::kCancelled ? HttpTransferEnd::kCancelled : HttpTransferEnd::kStopped);
    EXPECT_EQ(reply.status, 200);
  }
}

// A stream declined at its last piece leaves its connection to the next
// request when the body's end came with that piece; one declined while the
// server still holds the body open does not wait for it, and the next request
// takes a new connection.
TEST(HttpClientTest, DeclinedStreamKeepsItsConnectionWhenItsBodyEnded) {
  struct Case {
    std::string name;
    std::string stream;
    bool same_connection;
  };
  // In both cases the callback declines at "[DONE]". In "ended" libcurl can finish the response
  // with what it has already read, and the connection remains usable. In "held" the transfer is
  // removed with its body unfinished, which closes the connection.
  const std::vector<Case> cases = {
      {"ended", R"({"kind":"sse","frames":["data: a\n\n","data: [DONE]\n\n"]})", true},
      {"held", R"({"kind":"sse","frames":["data: [DONE]\n\n"],"stall_ms":30000})", false},
  };
  for (const auto& c : cases) {
    ModelServer server("[" + c.stream + R"(,{"kind":"status","status":200,"body":"next"}])");
    HttpClient http;
    HttpClientRequest request;
    request.method = "POST";
    request.url = server.base_url() + "/chat/completions";
    request.body = "{}";
    std::string streamed;
    request.on_body = [&](std::string_view piece) {
      streamed += piece;
      // The whole text so far is searched, not just the piece, so a marker split across two pieces
      // is still found.
      return streamed.find("[DONE]") == std::string::npos;
    };
    const auto first = perform(http, request);
    EXPECT_EQ(first.end, HttpTransferEnd::kStopped) << c.name;
    // Without a callback the second body is collected into reply.body, where the test looks for
    // it. The old callback would also decline at once, since `streamed` still contains "[DONE]".
    request.on_body = nullptr;
    const auto second = perform(http, request);
    EXPECT_EQ(second.end, HttpTransferEnd::kComplete) << c.name << ": " << second.failure;
    EXPECT_EQ(second.body, "next") << c.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    // Only equality is compared: both requests on one connection, or each on its own.
    EXPECT_EQ(requests[0].connection == requests[1].connection, c.same_connection) << c.name;
  }
}

TEST(HttpClientTest, CancelledBeforeTheHead) {
  ModelServer server(R"([{"kind":"status","status":200,"head_delay_ms":30000,"body":"late"}])");
  HttpClient http;
  CancelFlag cancel;
  HttpClientRequest request;
  request.method = "POST";
  request.url = server.base_url() + "/chat/completions";
  request.body = "{}";
  request.cancel = &cancel;
  std::thread ender([&] {
    // Raising the flag only after the server has the request puts the cancel inside the wait for
    // the head, which is 30000 ms away. Raised earlier, it could end the transfer before anything
    // was sent.
    server.wait_for_requests(1);
    cancel.raise();
  });
  const auto reply = perform(http, request);
  ender.join();
  EXPECT_EQ(reply.end, HttpTransferEnd::kCancelled);
  EXPECT_FALSE(reply.head_arrived());
}

// Which proxy a request takes: the scripted server answers a proxied
// request too, with the full URL as its path.
TEST(HttpClientTest, ProxyChoices) {
  ModelServer proxy(R"([{"kind":"status","status":200,"body":"via proxy"},
                        {"kind":"status","status":200,"body":"via proxy"}])");
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ModelServer target(R"([{"kind":"status","status":200,"body":"direct"},
                         {"kind":"status","status":200,"body":"direct"},
                         {"kind":"status","status":200,"body":"direct"}])");
  // The machine's own settings are put aside for the test.
  testing::ScopedEnv no_proxy("no_proxy", nullptr);
  testing::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  testing::ScopedEnv all_proxy("all_proxy", nullptr);
  testing::ScopedEnv all_proxy_upper("ALL_PROXY", nullptr);
  struct Case {
    const char* variable;
    HttpProxy proxy;
    std::string body;
  };
  // The variable points at the proxy in each case, so only the setting decides. kEnvironment
  // accepts the upper-case name, while libcurl's own reading ignores it for http. kNone passes an
  // empty proxy string, which makes libcurl disregard the environment. Two rows use the proxy and
  // three go direct, matching the scripted answers.
  const std::vector<Case> cases = {
      {"HTTP_PROXY", HttpProxy::kEnvironment, "via proxy"},
      {"HTTP_PROXY", HttpProxy::kLibcurlEnvironment, "direct"},
      {"http_proxy", HttpProxy::kLibcurlEnvironment, "via proxy"},
      {"http_proxy", HttpProxy::kNone, "direct"},
      {"HTTP_PROXY", HttpProxy::kNone, "direct"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv lower("http_proxy", nullptr);
    testing::ScopedEnv upper("HTTP_PROXY", nullptr);
    // Must come after the two lines that clear both spellings, or they would remove the value
    // again.
    testing::ScopedEnv chosen(c.variable, proxy_url.c_str());
    HttpClient http(HttpClientSettings{.proxy = c.proxy});
    HttpClientRequest request;
    request.method = "POST";
    request.url = target.base_url() + "/chat/completions";
    request.body = "{}";
    const auto reply = perform(http, request);
    EXPECT_EQ(reply.body, c.body) << c.variable << " " << static_cast<int>(c.proxy);
  }
  // The bodies show who answered; this count also shows that no direct case touched the proxy.
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[0].path, target.base_url() + "/chat/completions");
}

// One client serves transfers from several threads at once.
TEST(HttpClientTest, ConcurrentTransfers) {
  std::string script = "[";
  // One scripted answer per thread, with a comma before each entry but the first to keep the JSON
  // valid.
  for (int i = 0; i < 8; ++i) script += std::string(i ? "," : "") + R"({"kind":"text","content":"ok"})";
  script += "]";
  ModelServer server(script);
  HttpClient http;
  std::vector<std::thread> threads;
  std::atomic<int> complete{0};
  for (int i = 0; i < 8; ++i) {
    // Each perform takes its own pair of handles from the pool, whose mutex covers only the idle
    // list, so transfers overlap freely. Up to eight idle pairs are kept, enough for these threads
    // to give theirs back.
    threads.emplace_back([&] {
      HttpClientRequest request;
      request.method = "POST";
      request.url = server.base_url() + "/chat/completions";
      request.body = "{}";
      auto reply = http.perform(request);
      if (reply && reply->end == HttpTransferEnd::kComplete && reply->status == 200) ++complete;
    });
  }
  // Joining before the count is read makes it final, and keeps `http` and `server` alive while the
  // threads still refer to them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(complete, 8);
}

}  // namespace
}  // namespace brelk
