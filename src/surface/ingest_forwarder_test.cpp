/*
 * Runs the mirror against a real HTTP server on the loopback interface and checks what arrives
 * there. RecordingListener serves on its own thread and stores requests under a mutex, while the
 * test drives the mirror on a separate io_context. Tests of batch sizes fill the queue before that
 * context runs, so the result does not hang on timing; the test of the gap runs the context on a
 * thread and waits for requests to arrive. The URL and JSON helpers are checked without any
 * server.
 */
#include "surface/ingest_forwarder.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "base/json_read.h"
#include "http/http_server.h"
#include "platform/net.h"

namespace brelk {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;

constexpr const char* kToken = "mirror-token";

// A real server on 127.0.0.1 whose ingest route records what it is sent.
class RecordingListener {
 public:
  struct Request {
    std::string path;
    std::string content_type;
    json::value body;
  };

  RecordingListener() {
    auto router = std::make_shared<Router>(AuthContext{kToken, nullptr}, std::nullopt);
    router->add(
        {"POST", "/v1/sessions/{id}/ingest", [this](const RouteRequest& r) -> awaitable<HttpResponse> {
           auto body = parse_json(r.http.body);
           Request got{std::string(r.http.path()), *r.http.header("content-type"),
                       body ? *body : json::value()};
           {
             // The handler runs on runner_ while the test's thread reads the list; the lock ends
             // before waiters are notified, so they need not block on it again.
             std::lock_guard<std::mutex> g(m_);
             requests_.push_back(std::move(got));
           }
           changed_.notify_all();
           co_return HttpResponse::json(200, json::object{{"accepted", 0}});
         }});
    // Port 0 lets the system pick a free one, so tests can run side by side. The real port is read
    // below, before release() gives the descriptor away.
    auto listener = TcpListener::bind(*parse_socket_address("127.0.0.1:0"));
    if (!listener) throw std::runtime_error("bind");
    port_ = listener->local_address().port;
    asio::co_spawn(io_, serve_http(listener->release(), false, router),
                   [](std::exception_ptr, Status) {});
    // Started after the server is spawned: run() on a context without work would return at once.
    runner_ = std::thread([this] { io_.run(); });
  }
  ~RecordingListener() {
    // Stop, then join, before the members go: the handler uses m_ and requests_ through `this`.
    io_.stop();
    runner_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> wait_for(std::size_t n) {
    std::unique_lock<std::mutex> g(m_);
    // Has no time limit, so a request that does not arrive hangs the test instead of failing it.
    // The copy returned may hold more than n.
    changed_.wait(g, [&] { return requests_.size() >= n; });
    return requests_;
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }

 private:
  asio::io_context io_;
  std::thread runner_;
  int port_ = 0;
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
};

// Takes the pointer by value, so the coroutine's frame keeps the mirror alive until finish
// returns. The 60 s are an upper bound: four requests at 5 s each would take 20 s.
awaitable<void> finish_mirror(std::shared_ptr<IngestMirror> mirror) {
  co_await mirror->finish(std::chrono::seconds(60));
}

// Queues `events` notices before the posting task first runs, then finishes.
void mirror_events(const IngestTarget& target, int events) {
  asio::io_context io;
  auto mirror = IngestMirror::start(io.get_executor(), target);
  EventSink sink = mirror->sink();
  // Nothing runs on io yet, so these events just pile up in the queue and the batches come out
  // full.
  for (int i = 0; i < events; ++i) sink(event::Notice{"n" + std::to_string(i)});
  asio::co_spawn(io, finish_mirror(mirror), asio::detached);
  // Returns once both the posting coroutine and finish_mirror are done, so callers can inspect the
  // listener straight away.
  io.run();
}

TEST(IngestTarget, OnlyWithAParentAndAToken) {
  struct Case {
    const char* parent;
    std::optional<std::string> url, token;
    std::optional<std::string> expected_url;
  } cases[] = {
      {"", "http://127.0.0.1:9", "t", std::nullopt},
      {"p", "http://127.0.0.1:9", std::nullopt, std::nullopt},
      {"p", "http://127.0.0.1:9", "", std::nullopt},
      {"p", "http://127.0.0.1:9", "\xff", std::nullopt},
      {"p", std::nullopt, "t", "http://127.0.0.1:7420/v1/sessions/s-1/ingest"},
      {"p", "\xfe", "t", "http://127.0.0.1:7420/v1/sessions/s-1/ingest"},
      {"p", "http://127.0.0.1:9/", "t", "http://127.0.0.1:9//v1/sessions/s-1/ingest"},
  };
  for (const Case& c : cases) {
    auto target = ingest_target("s-1", c.parent, c.url, c.token);
    // Fatal on a mismatch, so expected_url is known to hold a value wherever target does below.
    ASSERT_EQ(target.has_value(), c.expected_url.has_value()) << c.parent;
    if (target) {
      EXPECT_EQ(target->url, *c.expected_url);
      EXPECT_EQ(target->token, *c.token);
    }
  }
}

TEST(IngestEventJson, TypeThenFieldsOfAnObjectOnly) {
  EXPECT_EQ(json::serialize(ingest_event_json("notice", json::object{{"text", "x"}})),
            R"({"type":"notice","text":"x"})");
  EXPECT_EQ(json::serialize(ingest_event_json("notice", nullptr)), R"({"type":"notice"})");
  EXPECT_EQ(json::serialize(ingest_event_json("notice", json::array{1})), R"({"type":"notice"})");
  // A "type" among the fields replaces the one passed in, rather than appearing twice.
  EXPECT_EQ(json::serialize(ingest_event_json("notice", json::object{{"type", "other"}})),
            R"({"type":"other"})");
}

TEST(IngestMirror, HundredEventsGoOutAsFourBatchesInOrder) {
  RecordingListener listener;
  mirror_events(*ingest_target("20-7", "10-1", listener.base(), kToken), 100);
  auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::size_t> sizes;
  // Runs on across requests, so the check covers order between batches as well as within them.
  int next = 0;
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v1/sessions/20-7/ingest");
    EXPECT_EQ(r.content_type, "application/json");
    const json::array& events = r.body.at("events").as_array();
    sizes.push_back(events.size());
    for (const json::value& e : events) {
      // Here "type" follows "text", unlike in the helper's own output above: the keys of a posted
      // event are expected in alphabetical order.
      EXPECT_EQ(json::serialize(e), R"({"text":"n)" + std::to_string(next++) + R"(","type":"notice"})");
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32, 32, 32, 4}));
}

TEST(IngestMirror, AQuietGapClosesABatch) {
  RecordingListener listener;
  asio::io_context io;
  auto mirror = IngestMirror::start(io.get_executor(),
                                    *ingest_target("20-8", "10-1", listener.base(), kToken));
  // Keeps run() from returning if the context is briefly out of work between the steps below.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  mirror->sink()(event::ToolStarted{"sh", "c1", "{}"});
  // No second event has been queued yet and the queue is still open, so only the 250 ms gap can
  // have sent this batch. Waiting here also keeps the next event out of it.
  auto first = listener.wait_for(1);
  EXPECT_EQ(json::serialize(first[0].body),
            R"({"events":[{"args":"{}","call_id":"c1","name":"sh","type":"tool.started"}]})");
  mirror->sink()(event::Usage{.in_tok = 5});
  EXPECT_EQ(listener.wait_for(2).size(), 2u);
  // Ended as run-child ends it: a loop stopped while a request is still on
  // the poster's thread would be torn down under that thread.
  asio::co_spawn(io, finish_mirror(mirror), asio::detached);
  // Released after finish_mirror is spawned, so run() still has work and returns when that is
  // done.
  guard.reset();
  runner.join();
}

TEST(IngestMirror, NoServerCostsTheRunNothing) {
  // A port nobody listens on: every request is refused and dropped.
  int port;
  {
    // Binding and then closing the listener at the end of this block yields a port that was free a
    // moment ago.
    auto listener = TcpListener::bind(*parse_socket_address("127.0.0.1:0"));
    ASSERT_TRUE(listener);
    port = listener->local_address().port;
  }
  // The 40 events make two batches, 32 and 8; a refused first one must not keep the second from
  // being tried or finish from returning.
  mirror_events(*ingest_target("20-9", "10-1", "http://127.0.0.1:" + std::to_string(port), kToken), 40);
  SUCCEED();
}

}  // namespace
}  // namespace brelk
