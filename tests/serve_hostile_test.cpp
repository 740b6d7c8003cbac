// The real `brelk serve` under clients that do not play along: bodies sent
// without a token, connections held until descriptors run out, event
// streams that are never read.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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

// Resident memory of a process in MiB.
double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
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

TEST(ServeHostile, BodiesWithoutATokenAreRefusedOnTheHead) {
  ServeProcess serve;
  const std::string big = "Content-Length: 2097152\r\n";
  struct Case {
    std::string head;
  } cases[] = {
      {"POST /v1/sessions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + big},
      {"PUT /v1/sessions/abc/tools HTTP/1.1\r\nHost: x\r\n" + big},
      {"POST /v1/sessions/abc/attachments?filename=a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 30000000\r\n"},
      {"POST /v1/sessions/abc/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"},
      {"POST /v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n" + big},
      // A method the path lacks is behind the token too.
      {"DELETE /v1/model HTTP/1.1\r\nHost: x\r\n" + big},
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
  allowed.send("POST /v1/sessions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + bearer_line(serve) +
               "Content-Type: application/json\r\n" + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n");
  allowed.send(body);
  EXPECT_TRUE(allowed.read_until_closed());
  EXPECT_EQ(parse_received(allowed.received()).status, 201) << allowed.received();

  // A request without a body keeps its connection after the refusal.
  RawConnection kept(serve.port());
  kept.send("GET /v1/model HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(kept.read_until(kUnauthorized));
  kept.send("GET /v1/model HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + bearer_line(serve) + "\r\n");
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
    c->send("POST /v1/sessions HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n");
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
  const std::string request = "GET /v1/model HTTP/1.1\r\nHost: x\r\n" + bearer_line(serve) + "\r\n";
  // Room for a few dozen clients more than the server holds now.
  const rlim_t limit = open_descriptors(serve.pid()) + 40;
  rlimit low{limit, limit};
  ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  // Idle kept-alive clients, each answered once, until one is left waiting
  // in the backlog because the server has no descriptor for it.
  std::vector<std::unique_ptr<RawConnection>> idle;
  std::unique_ptr<RawConnection> waiting;
  while (!waiting) {
    ASSERT_LT(idle.size(), 200u);
    auto c = std::make_unique<RawConnection>(serve.port());
    c->send(request);
    while (!c->read_until("{\"model\":", 500)) {
      if (open_descriptors(serve.pid()) >= limit) {
        waiting = std::move(c);
        break;
      }
    }
    if (c) idle.push_back(std::move(c));
  }
  const long cpu_before = cpu_ticks(serve.pid());
  const auto wall_before = steady_clock::now();
  // Over this stretch a server retrying at once spins on a core.
  EXPECT_FALSE(waiting->read_some(1500)) << waiting->received() << idle.size();
  const double wall_ticks = std::chrono::duration<double>(steady_clock::now() - wall_before).count() *
                            static_cast<double>(::sysconf(_SC_CLK_TCK));
  const long cpu_used = cpu_ticks(serve.pid()) - cpu_before;
  EXPECT_LT(static_cast<double>(cpu_used), wall_ticks / 4) << cpu_used << " of " << wall_ticks;

  // Freed: the waiting client is answered, and so is a new one.
  for (std::size_t i = 0; i < idle.size() / 2; ++i) idle[i]->close();
  EXPECT_TRUE(waiting->read_until("{\"model\":"));
  EXPECT_EQ(parse_received(waiting->received()).status, 200) << waiting->received();
  EXPECT_EQ(
      http_request(serve.port(), "GET", "/v1/model", {{"Authorization", "Bearer " + serve.token()}})
          .status,
      200);
}

TEST(ServeHostile, StreamsThatAreNeverReadHoldNoBacklog) {
  ServeProcess serve;
  const std::string id = create_session(serve);
  ASSERT_FALSE(id.empty());
  const std::string stream_request = "GET /v1/sessions/" + id +
                                     "/events?after=0 HTTP/1.1\r\nHost: x\r\n" + bearer_line(serve) +
                                     "\r\n";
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

}  // namespace
}  // namespace brelk::testing
