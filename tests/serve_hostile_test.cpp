// The real `brelk serve` under clients that do not play along: bodies sent
// without a token, connections held until descriptors run out, event
// streams that are never read.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "tests/support/raw_http.h"
#include "tests/support/serve_process.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

const std::string kUnauthorized =
    R"({"error":{"code":"unauthorized","message":"Bearer token required"}})";

// A line of /proc/PID/status in MiB ("VmRSS:", "RssAnon:").
double status_mib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

// Resident memory of a process in MiB.
double rss_mib(pid_t pid) { return status_mib(pid, "VmRSS:"); }
// Its anonymous memory, the part that is its own.
double anon_mib(pid_t pid) { return status_mib(pid, "RssAnon:"); }

// A server whose heap is measured. AddressSanitizer keeps memory of its own
// to catch a use after the fact: freed blocks wait in a quarantine (256 MB)
// before reuse, and each thread's frames are kept on a stack of their own
// as they return. The bounds would count both.
ServeOptions heap_measured() {
  ServeOptions options;
#if defined(__SANITIZE_ADDRESS__)
  options.env["ASAN_OPTIONS"] = "quarantine_size_mb=0:detect_stack_use_after_return=0";
#endif
  return options;
}

// User and system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The fields after the command's closing parenthesis; utime and stime
  // are the 14th and 15th of the whole line.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// Polls `done` until it holds or the guard passes; whether it held.
template <class F>
bool wait_for(F done, std::chrono::seconds guard = std::chrono::seconds(30)) {
  const auto until = steady_clock::now() + guard;
  while (!done()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The process uses (almost) no CPU: over a fifth of a second it took at
// most one clock tick. A core kept busy takes twenty.
bool cpu_idle(pid_t pid) {
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return cpu_ticks(pid) - before <= 1;
}

// Raises this process's own open-file limit to at least `want`; false when
// the hard limit does not allow it.
bool own_open_files(rlim_t want) {
  rlimit mine{};
  if (::getrlimit(RLIMIT_NOFILE, &mine) != 0 || mine.rlim_max < want) return false;
  if (mine.rlim_cur >= want) return true;
  mine.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &mine) == 0;
}

std::string bearer_line(const ServeProcess& serve) {
  return "Authorization: Bearer " + serve.token() + "\r\n";
}

std::string create_session(const ServeProcess& serve) {
  auto r = http_request(
      serve.port(), "POST", "/v1/sessions",
      {{"Authorization", "Bearer " + serve.token()}, {"Content-Type", "application/json"}},
      R"({"command_id":"1-1","surface":"web"})");
  EXPECT_EQ(r.status, 201) << r.body;
  if (r.status != 201) return "";
  return std::string(boost::json::parse(r.body).at("id").as_string());
}

// A client that sends its requests and never reads a reply. Its socket
// takes few bytes and announces a small segment size, which keeps the
// server's send buffer for it small: its replies soon wait for room.
class SilentClient {
 public:
  SilentClient(int port, std::string_view requests) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    const int receive_buffer = 4096;
    const int segment = 536;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0 ||
        ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect");
    }
    // What the sockets take at once; the rest would only wait for a
    // server that has stopped reading.
    for (std::size_t sent = 0; sent < requests.size();) {
      const ssize_t n = ::send(fd_, requests.data() + sent, requests.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  ~SilentClient() { ::close(fd_); }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;

 private:
  int fd_ = -1;
};

TEST(ServeHostile, BodiesWithoutATokenAreRefusedOnTheHead) {
  ServeProcess serve;
  const std::string big = "Content-Length: 2097152\r\n";
  struct Case {
    std::string head;
  } cases[] = {
      {"POST /v1/sessions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + big},
      {"PUT /v1/sessions/abc/tools HTTP/1.1\r\nHost: localhost\r\n" + big},
      {"POST /v1/sessions/abc/attachments?filename=a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 30000000\r\n"},
      {"POST /v1/sessions/abc/messages HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"},
      {"POST /v1/sessions HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer wrong\r\n" + big},
      // A method the path lacks is behind the token too.
      {"DELETE /v1/model HTTP/1.1\r\nHost: localhost\r\n" + big},
  };
  for (const Case& c : cases) {
    // Only the head: an answer proves nothing of the body was waited for.
    RawConnection client(serve.port());
    client.send(c.head + "\r\n");
    EXPECT_TRUE(client.read_until_closed(20000)) << c.head;
    auto r = parse_received(client.received());
    EXPECT_EQ(r.status, 401) << c.head << client.received();
    EXPECT_EQ(r.body, kUnauthorized) << c.head;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.head;
  }

  // With the token the same head waits for its body and reaches the handler.
  RawConnection allowed(serve.port());
  const std::string body = R"({"command_id":"2-2","surface":"web"})";
  allowed.send("POST /v1/sessions HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
               bearer_line(serve) + "Content-Type: application/json\r\n" +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  allowed.send(body);
  EXPECT_TRUE(allowed.read_until_closed());
  EXPECT_EQ(parse_received(allowed.received()).status, 201) << allowed.received();

  // A request without a body keeps its connection after the refusal.
  RawConnection kept(serve.port());
  kept.send("GET /v1/model HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(kept.read_until(kUnauthorized));
  kept.send("GET /v1/model HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + bearer_line(serve) +
            "\r\n");
  EXPECT_TRUE(kept.read_until_closed());
  EXPECT_NE(kept.received().find("HTTP/1.1 200 OK"), std::string::npos) << kept.received();
}

TEST(ServeHostile, AHundredUnauthenticatedBodiesCostNoMemory) {
  ServeProcess serve;
  const double before = rss_mib(serve.pid());
  std::vector<std::unique_ptr<RawConnection>> clients;
  const std::string chunk(256 * 1024, 'x');
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<RawConnection>(serve.port());
    c->send("POST /v1/sessions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2097152\r\n\r\n");
    c->send(chunk);
    clients.push_back(std::move(c));
  }
  for (auto& c : clients) {
    c->read_until_closed(20000);
    EXPECT_EQ(parse_received(c->received()).status, 401);
  }
  // Reading the 100 bodies whole took 200 MB.
  EXPECT_LT(rss_mib(serve.pid()) - before, 40.0);
}

TEST(ServeHostile, TheOpenFileLimitIsRaisedToTheHardLimitAtStart) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 512) GTEST_SKIP() << "hard limit too low to tell";
  rlimit low = mine;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<ServeProcess> serve;
  try {
    serve = std::make_unique<ServeProcess>();
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &mine);
    throw;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit theirs{};
  ASSERT_EQ(::prlimit(serve->pid(), RLIMIT_NOFILE, nullptr, &theirs), 0);
  EXPECT_EQ(theirs.rlim_cur, mine.rlim_max);
}

TEST(ServeHostile, OutOfDescriptorsItRestsAndServesAgainOnceSomeAreFree) {
  ServeProcess serve;
  const std::string stream = "GET /v1/events HTTP/1.1\r\nHost: localhost\r\n" + bearer_line(serve) +
                             "\r\n";
  // Room for a few dozen clients more than the server holds now, less the
  // reserve it keeps for its own work (a quarter of the limit, at least 16).
  const rlim_t limit = open_descriptors(serve.pid()) + 60;
  const rlim_t reserve = std::max<rlim_t>(limit / 4, 16);
  rlimit low{limit, limit};
  ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  // Streams held open by clients with the token, which the server never
  // cuts to make room, until one is left waiting in the backlog because
  // taking it would touch the reserve.
  std::vector<std::unique_ptr<RawConnection>> streams;
  std::unique_ptr<RawConnection> waiting;
  while (!waiting) {
    ASSERT_LT(streams.size(), 200u);
    auto c = std::make_unique<RawConnection>(serve.port());
    c->send(stream);
    while (!c->read_until("\r\n\r\n", 500)) {
      if (open_descriptors(serve.pid()) + reserve >= limit) {
        waiting = std::move(c);
        break;
      }
    }
    if (c) streams.push_back(std::move(c));
  }
  EXPECT_LE(open_descriptors(serve.pid()), limit - reserve + 1);
  const long cpu_before = cpu_ticks(serve.pid());
  const auto wall_before = steady_clock::now();
  // Over this stretch a server retrying at once spins on a core.
  EXPECT_FALSE(waiting->read_some(1500)) << waiting->received() << streams.size();
  const double wall_ticks = std::chrono::duration<double>(steady_clock::now() - wall_before).count() *
                            static_cast<double>(::sysconf(_SC_CLK_TCK));
  const long cpu_used = cpu_ticks(serve.pid()) - cpu_before;
  EXPECT_LT(static_cast<double>(cpu_used), wall_ticks / 4) << cpu_used << " of " << wall_ticks;

  // Freed: the waiting client is answered, and so is a new one.
  for (std::size_t i = 0; i < streams.size() / 2; ++i) streams[i]->close();
  EXPECT_TRUE(waiting->read_until("\r\n\r\n"));
  EXPECT_EQ(parse_received(waiting->received()).status, 200) << waiting->received();
  EXPECT_EQ(
      http_request(serve.port(), "GET", "/v1/model", {{"Authorization", "Bearer " + serve.token()}})
          .status,
      200);
}

TEST(ServeHostile, StreamsThatAreNeverReadHoldNoBacklog) {
  ServeProcess serve(heap_measured());
  const std::string id = create_session(serve);
  ASSERT_FALSE(id.empty());
  const std::string stream_request = "GET /v1/sessions/" + id +
                                     "/events?after=0 HTTP/1.1\r\nHost: localhost\r\n" +
                                     bearer_line(serve) + "\r\n";
  const std::string text(2000, 'y');
  // `count` events from number `from` on: kept ones, or deltas only live
  // streams see.
  auto ingest = [&](int from, int count, bool kept) {
    std::string events = "[";
    for (int i = 0; i < count; ++i) {
      if (i) events += ",";
      if (kept) {
        events += R"({"type":"tool.completed","run_id":null,"name":"t)" + std::to_string(from + i) +
                  R"(","output":")" + text + "\"}";
      } else {
        events += R"({"type":"assistant.delta","text":")" + text + "\"}";
      }
    }
    events += "]";
    auto r = http_request(
        serve.port(), "POST", "/v1/sessions/" + id + "/ingest",
        {{"Authorization", "Bearer " + serve.token()}, {"Content-Type", "application/json"}},
        R"({"events":)" + events + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  // About 4 MB of kept events for every new stream to replay, read once
  // by a stream that reads.
  for (int batch = 0; batch < 20; ++batch) ingest(batch * 100, 100, true);
  {
    RawConnection reader(serve.port());
    reader.send(stream_request);
    ASSERT_TRUE(reader.read_until("\"name\":\"t1999\""));
  }
  const double start = rss_mib(serve.pid());

  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 50; ++i) {
    auto c = std::make_unique<RawConnection>(serve.port());
    c->send(stream_request);
    ASSERT_TRUE(c->read_until("\r\n\r\n"));  // subscribed; never read again
    stalled.push_back(std::move(c));
  }
  double peak = rss_mib(serve.pid());
  for (int batch = 0; batch < 40; ++batch) {
    ingest(0, 100, false);
    peak = std::max(peak, rss_mib(serve.pid()));
  }
  // Each of the 50 was to replay 4 MB and then follow 8 MB more; the
  // channel keeps its last 1024 messages (about 4 MB) for all of them.
  EXPECT_LT(peak - start, 60.0) << "start " << start << " MiB, peak " << peak << " MiB";

  stalled.clear();
  EXPECT_TRUE(wait_for([&] { return rss_mib(serve.pid()) < start + 20.0; }))
      << "start " << start << " MiB, now " << rss_mib(serve.pid()) << " MiB";
  // A new reader still gets every kept event from the start.
  RawConnection late(serve.port());
  late.send(stream_request);
  EXPECT_TRUE(late.read_until("\"name\":\"t1999\""));
}

TEST(ServeHostile, RefusedRequestLinesAreAnsweredOnceAndCostNothingOnceTheClientHasGone) {
  ServeProcess serve;
  const std::string envelope = R"({"error":{"code":"invalid","message":"malformed request line"}})";
  const std::string host = "\r\nHost: localhost\r\n\r\n";
  const std::string lines[] = {
      "GET /a b HTTP/1.1" + host,          "GET /v1/model x HTTP/1.1" + host,
      "GET /a b HTTP/1.7" + host,          "GET /\xff HTTP/1.1" + host,
      "GET /v1/model\xff HTTP/1.1" + host, "GET /caf\xc3\xa9 HTTP/1.1" + host,
      "GET /v1/model#x HTTP/1.1" + host,   "GET /v1/model?q=a|b HTTP/1.1" + host,
      "GET /v1/%zz HTTP/1.1" + host,       "GET /v1/model\x7f HTTP/1.1" + host,
      "GET /v1/model HTTP/1.1 x" + host,   "GET /v1/model  HTTP/1.1" + host,
      "GET /v1/model HTTP/1.7x" + host,    "G@T /v1/model HTTP/1.1" + host,
  };
  ASSERT_EQ(
      http_request(serve.port(), "GET", "/v1/model", {{"Authorization", "Bearer " + serve.token()}})
          .status,
      200);
  const std::size_t idle_descriptors = open_descriptors(serve.pid());
  for (const std::string& line : lines) {
    RawConnection client(serve.port());
    client.send(line);
    EXPECT_TRUE(client.read_until_closed()) << line;
    auto r = parse_received(client.received());
    EXPECT_EQ(r.status, 400) << line << client.received();
    EXPECT_EQ(r.body, envelope) << line;
    EXPECT_EQ(r.header("content-type"), "application/json") << line;
  }
  // Clients that send such a line and leave without reading, twenty of
  // each: the server holds nothing of them afterwards.
  for (int round = 0; round < 20; ++round) {
    for (const std::string& line : lines) {
      RawConnection client(serve.port());
      client.send(line);
    }
  }
  EXPECT_TRUE(wait_for([&] { return open_descriptors(serve.pid()) <= idle_descriptors; }))
      << open_descriptors(serve.pid()) << " open, " << idle_descriptors << " when idle";
  EXPECT_TRUE(wait_for([&] { return cpu_idle(serve.pid()); }));
  EXPECT_EQ(
      http_request(serve.port(), "GET", "/v1/model", {{"Authorization", "Bearer " + serve.token()}})
          .status,
      200);
}

TEST(ServeHostile, HeadsOfManyTinyFieldsWithoutATokenCostWhatTheirBytesCost) {
  // The claim route reads its body without a token: each head is held
  // while its body is awaited, which "100 Continue" tells.
  const auto head_of = [](int fields) {
    std::string head = "POST /v1/pair/claim HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < fields; ++i) head += "a:\r\n";
    return head +
           "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n";
  };
  struct Case {
    std::string what;
    int fields;
    int status;  // of the first reply: 100 while the body is awaited
  } cases[] = {
      {"15,000 empty fields, 60 kB", 15000, 431},
      {"as many as the bound admits", 400, 100},
  };
  constexpr int kClients = 100;
  // The bound is 64 KiB; a small multiple of it for each client.
  constexpr double kAllowedMib = kClients * 3 * 64.0 / 1024.0;
  for (const Case& c : cases) {
    // A server of its own for each case: heap that one case freed would
    // hide what the next one takes.
    ServeProcess serve(heap_measured());
    ASSERT_EQ(
        http_request(serve.port(), "GET", "/v1/model", {{"Authorization", "Bearer " + serve.token()}})
            .status,
        200);
    const std::string head = head_of(c.fields);
    const double before = anon_mib(serve.pid());
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < kClients; ++i) {
      auto client = std::make_unique<RawConnection>(serve.port());
      client->send(head);
      clients.push_back(std::move(client));
    }
    for (auto& client : clients) {
      ASSERT_TRUE(client->read_until("\r\n\r\n")) << c.what;
      EXPECT_EQ(client->received().compare(9, 3, std::to_string(c.status)), 0)
          << c.what << ": " << client->received();
    }
    const double held = anon_mib(serve.pid()) - before;
    EXPECT_LT(held, kAllowedMib) << c.what << ": " << held << " MiB for " << kClients << " heads";
  }
}

TEST(ServeHostile, ConnectionsWithoutATokenCannotCrowdOutOneWithIt) {
  constexpr rlim_t kLimit = 1024;
  constexpr int kCrowd = 1100;
  if (!own_open_files(kCrowd + 200)) GTEST_SKIP() << "hard open-file limit too low for the crowd";
  ServeProcess serve;
  rlimit low{kLimit, kLimit};
  ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  // Idle clients, heads sent in half and bodies of the tokenless claim
  // sent in half, far more than the server has descriptors for.
  const std::string half_head = "GET /v1/model HTTP/1.1\r\nHost: localhost\r\nX-Part: ";
  const std::string half_body =
      "POST /v1/pair/claim HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"code\":";
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    auto c = std::make_unique<RawConnection>(serve.port());
    if (i % 3 == 1) c->send(half_head);
    if (i % 3 == 2) c->send(half_body);
    crowd.push_back(std::move(c));
  }
  // The server stays below its limit, its reserve of 256 kept, once the
  // closes it has made to let the crowd in have been carried out.
  EXPECT_TRUE(wait_for([&] { return open_descriptors(serve.pid()) <= kLimit - 256 + 1; }))
      << open_descriptors(serve.pid()) << " open";

  RawConnection allowed(serve.port());
  allowed.send("GET /v1/model HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
               bearer_line(serve) + "\r\n");
  EXPECT_TRUE(allowed.read_until_closed());
  EXPECT_EQ(parse_received(allowed.received()).status, 200) << allowed.received();
}

TEST(ServeHostile, ClientsWithoutATokenThatNeverReadCannotCrowdOutOneWithIt) {
  // Requests without a token, each pipelined by clients that read none of
  // the replies: refused with 401, answered by the cross-origin layer, or
  // with the bare 404 outside the API.
  const std::string kinds[] = {
      "GET /v1/model HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "OPTIONS /v1/model HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /elsewhere HTTP/1.1\r\nHost: localhost\r\n\r\n",
  };
  for (const std::string& kind : kinds) {
    const std::string what = kind.substr(0, kind.find('\r'));
    ServeProcess serve;
    // Room for a dozen connections or so beyond those the server holds
    // now, less the reserve it keeps for its own work (at least 16).
    const rlim_t limit = open_descriptors(serve.pid()) + 30;
    const rlim_t reserve = std::max<rlim_t>(limit / 4, 16);
    rlimit low{limit, limit};
    ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    // Replies of some hundreds of kilobytes for each, many times what its
    // socket and the server's hold for it: the server is left writing.
    std::string pipeline;
    for (int r = 0; r < 3000; ++r) pipeline += kind;
    std::vector<std::unique_ptr<SilentClient>> crowd;
    for (int i = 0; i < 50; ++i) crowd.push_back(std::make_unique<SilentClient>(serve.port(), pipeline));
    // Until the server is done with what it could answer, every connection
    // it holds waiting for its client to read, and it has room for none more.
    for (;;) {
      ASSERT_TRUE(wait_for([&] { return cpu_idle(serve.pid()); })) << what;
      if (open_descriptors(serve.pid()) + reserve >= limit) break;
      ASSERT_LT(crowd.size(), 100u) << what << ": " << open_descriptors(serve.pid()) << " open of "
                                    << limit;
      crowd.push_back(std::make_unique<SilentClient>(serve.port(), pipeline));
    }

    RawConnection allowed(serve.port());
    allowed.send("GET /v1/model HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                 bearer_line(serve) + "\r\n");
    EXPECT_TRUE(allowed.read_until_closed()) << what;
    EXPECT_EQ(parse_received(allowed.received()).status, 200) << what << ": " << allowed.received();
  }
}

TEST(ServeHostile, OnLoopbackOnlyRequestsNamingTheLoopbackAreServed) {
  const std::string forbidden =
      R"({"error":{"code":"forbidden","message":"this server answers only requests to a loopback host"}})";
  struct Case {
    std::string what;
    std::string request;  // the line and the fields before the token
    int loopback;         // status from a loopback listen
    int remote;           // status from one started with --allow-remote
  };
  const auto cases_for = [](int port) {
    const std::string p = std::to_string(port);
    return std::vector<Case>{
        {"localhost", "GET /v1/model HTTP/1.1\r\nHost: localhost:" + p + "\r\n", 200, 200},
        {"LOCALHOST, no port", "GET /v1/model HTTP/1.1\r\nHost: LOCALHOST\r\n", 200, 200},
        {"127.0.0.1", "GET /v1/model HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", 200, 200},
        {"an SSH tunnel's port", "GET /v1/model HTTP/1.1\r\nHost: localhost:17420\r\n", 200, 200},
        {"[::1]", "GET /v1/model HTTP/1.1\r\nHost: [::1]:" + p + "\r\n", 200, 200},
        {"HTTP/1.0 without Host", "GET /v1/model HTTP/1.0\r\n", 200, 200},
        {"a re-bound name", "GET /v1/model HTTP/1.1\r\nHost: evil.test:" + p + "\r\n", 403, 200},
        {"a name ending in localhost", "GET /v1/model HTTP/1.1\r\nHost: localhost.evil.test\r\n", 403,
         200},
        {"a LAN address", "GET /v1/model HTTP/1.1\r\nHost: 192.168.1.5:" + p + "\r\n", 403, 200},
        {"absolute form naming another host",
         "GET http://evil.test/v1/model HTTP/1.1\r\nHost: localhost\r\n", 403, 200},
    };
  };
  for (bool remote : {false, true}) {
    ServeOptions options;
    if (remote) options.args = {"--listen", "127.0.0.1:0", "--allow-remote"};
    ServeProcess serve(options);
    for (const Case& c : cases_for(serve.port())) {
      const int want = remote ? c.remote : c.loopback;
      auto with_token = send_raw(serve.port(),
                                 c.request + bearer_line(serve) + "Connection: close\r\n\r\n");
      EXPECT_EQ(with_token.status, want) << c.what << (remote ? " (remote)" : "");
      // Refused before authentication: without a token too.
      auto without = send_raw(serve.port(), c.request + "Connection: close\r\n\r\n");
      EXPECT_EQ(without.status, want == 403 ? 403 : 401) << c.what << (remote ? " (remote)" : "");
      if (want == 403) {
        EXPECT_EQ(with_token.body, forbidden) << c.what;
        EXPECT_EQ(with_token.header("content-type"), "application/json") << c.what;
      }
    }
    // The pairing claim needs no token: a re-bound page must not reach it.
    const std::string claim = R"({"code":"000000","name":"x"})";
    auto claimed = send_raw(serve.port(),
                            "POST /v1/pair/claim HTTP/1.1\r\nHost: evil.test\r\n"
                            "Content-Type: application/json\r\nConnection: close\r\n"
                            "Content-Length: " +
                                std::to_string(claim.size()) + "\r\n\r\n" + claim);
    if (remote) {
      EXPECT_NE(claimed.status, 403) << claimed.raw;
    } else {
      EXPECT_EQ(claimed.status, 403) << claimed.raw;
    }
  }
}

}  // namespace
}  // namespace brelk::testing
