// The stream reader against a real `brelk serve` whose connection a relay
// cuts at chosen points of a streamed answer: whatever the point, the
// answer the reader passes on is the model's, nothing missing and nothing
// twice. The scripted model holds each chosen piece back at a gate, so every
// cut lands where the test put it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/fs.h"
#include "tests/support/chat_frames.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/session_events.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tui/reader_log.h"
#include "tests/support/wait_until.h"
#include "tui/event_render.h"
#include "tui/sse_reader.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::StartsWith;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A relay on 127.0.0.1 in front of the server, one connection at a time,
// that the test cuts: at once, or after a number of the reply's bytes.
class CuttingRelay {
 public:
  explicit CuttingRelay(int server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::runtime_error("the relay cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { relay(); });
  }
  ~CuttingRelay() {
    change([this] { quit_ = true; });
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  int port() const { return port_; }

  // Connections that arrive from now on wait, unanswered, until release().
  void hold() {
    change([this] { held_ = true; });
  }
  void release() {
    change([this] { held_ = false; });
  }
  // Closes the connection in flight, both ways.
  void cut() {
    change([this] { cut_asked_ = true; });
  }
  // The connection in flight passes `bytes` more of the reply, then is cut.
  void cut_after(std::size_t bytes) {
    change([this, bytes] { budget_ = bytes; });
  }

  // Connections passed on so far.
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // Connections cut once their budget was spent.
  std::size_t budget_cuts() {
    std::lock_guard lock(mutex_);
    return budget_cuts_;
  }
  // The reply's bytes passed on over the latest connection.
  std::size_t replied() {
    std::lock_guard lock(mutex_);
    return replied_;
  }

 private:
  void change(const std::function<void()>& what) {
    {
      std::lock_guard lock(mutex_);
      what();
    }
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }

  void relay() {
    int client = -1;
    int server = -1;
    const auto end_pair = [&] {
      if (client >= 0) ::close(client);
      if (server >= 0) ::close(server);
      client = server = -1;
      std::lock_guard lock(mutex_);
      budget_.reset();
    };
    char buffer[16384];
    for (;;) {
      bool held = false;
      bool cut = false;
      {
        std::lock_guard lock(mutex_);
        if (quit_) break;
        held = held_;
        cut = cut_asked_;
        cut_asked_ = false;
      }
      if (cut) end_pair();
      pollfd fds[3] = {{wake_[0], POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
      if (client >= 0) {
        fds[1].fd = client;
        fds[2].fd = server;
      } else if (!held) {
        fds[1].fd = listener_;
      }
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) {
        char drained[64];
        while (::read(wake_[0], drained, sizeof drained) > 0) {
        }
        continue;  // the change first
      }
      if (client < 0) {
        if (fds[1].revents == 0) continue;
        client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        server = client < 0 ? -1 : connect_to(server_port_);
        if (server < 0) {
          end_pair();
          continue;
        }
        std::lock_guard lock(mutex_);
        ++connections_;
        replied_ = 0;
        continue;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0 || !send_all(server, buffer, static_cast<std::size_t>(n))) {
          end_pair();
          continue;
        }
      }
      if (fds[2].revents != 0) {
        ssize_t n = 0;
        bool spent = false;
        {
          // The read is sized and counted in one hold, and counted before
          // its bytes go on: a budget set by one who has seen them never
          // pays for them.
          std::lock_guard lock(mutex_);
          n = ::read(server, buffer, budget_ ? std::min(sizeof buffer, *budget_) : sizeof buffer);
          if (n > 0) {
            replied_ += static_cast<std::size_t>(n);
            if (budget_) {
              *budget_ -= static_cast<std::size_t>(n);
              spent = *budget_ == 0;
            }
            budget_cuts_ += spent ? 1 : 0;
          }
        }
        if (n <= 0 || !send_all(client, buffer, static_cast<std::size_t>(n)) || spent) end_pair();
      }
    }
    end_pair();
  }

  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  bool quit_ = false;
  bool held_ = false;
  bool cut_asked_ = false;
  std::optional<std::size_t> budget_;
  std::size_t connections_ = 0;
  std::size_t replied_ = 0;
  std::size_t budget_cuts_ = 0;
  std::thread thread_;
};

std::string answer_of(const std::vector<StreamMessage>& messages) {
  std::string text;
  for (const auto& m : messages) {
    if (m.event && m.event->type == "assistant.delta" && event_text(*m.event, "kind") == "content")
      text += event_text(*m.event, "text");
  }
  return text;
}

std::size_t count_of(const std::vector<StreamMessage>& messages, std::string_view type) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.event && m.event->type == type ? 1 : 0;
  return n;
}

std::size_t errors_of(const std::vector<StreamMessage>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.event ? 0 : 1;
  return n;
}

std::string joined(const std::vector<std::string>& pieces, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += pieces[i];
  return out;
}

// How the connection is cut at a gate, before the gate's piece is let go.
struct Cut {
  enum Kind {
    kAway,      // cut; the piece goes out while the reader is away
    kBack,      // cut; the reader is back before the piece goes out
    kMidFrame,  // `bytes` more of the reply pass, then the cut
  };
  Kind kind;
  std::size_t bytes = 0;
};

class ReaderReconnects : public ::testing::Test {
 protected:
  // The answer `pieces`, each piece at an index of `gates` held back until
  // its gate opens; gate pieces.size() holds back the end of the answer.
  void start(const std::vector<std::string>& pieces, const std::set<std::size_t>& gates) {
    pieces_ = pieces;
    json::array frames;
    frames.push_back(json::value(testing::chat_chunk({{"role", "assistant"}, {"content", ""}})));
    for (std::size_t i = 0; i <= pieces.size(); ++i) {
      json::object frame{{"text", i < pieces.size() ? testing::chat_chunk({{"content", pieces[i]}})
                                                    : testing::chat_chunk({}, "stop")}};
      if (gates.contains(i)) frame["await_file"] = gate(i).string();
      frames.push_back(std::move(frame));
    }
    testing::end_chat_stream(frames);
    json::array script{json::object{{"kind", "sse"}, {"frames", frames}}};
    model_ = std::make_unique<testing::ModelServer>(json::serialize(script));
    testing::write_serve_config(home_.path(), model_->base_url());
    serve_ = std::make_unique<testing::ServeProcess>(
        testing::ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path()});

    auto created = call("/v1/sessions",
                        R"({"command_id":"6c1f1d2e-8a4b-4c3d-9e5f-0a1b2c3d4e51","surface":"tui"})");
    ASSERT_EQ(created.status, 201) << created.body;
    session_ = std::string(json::parse(created.body).at("id").as_string());
    watching_ = std::make_unique<testing::SessionEvents>(serve_->port(), serve_->token(), session_);
    ASSERT_TRUE(watching_->wait_head());

    relay_ = std::make_unique<CuttingRelay>(serve_->port());
    auto client = build_api_client("http://127.0.0.1:" + std::to_string(relay_->port()),
                                   serve_->token());
    ASSERT_TRUE(client) << client.error().message();
    runner_ = std::thread([this] { io_.run(); });
    reader_ = spawn_sse_reader(*client, session_, 0, log_.sender(), io_.get_executor());
    // The reader's stream is open once its head came through.
    ASSERT_TRUE(wait_until([&] { return relay_->replied() > 0; }));

    auto posted = call("/v1/sessions/" + session_ + "/messages",
                       R"({"command_id":"6c1f1d2e-8a4b-4c3d-9e5f-0a1b2c3d4e52","text":"расскажи"})");
    ASSERT_EQ(posted.status, 202) << posted.body;
    ASSERT_TRUE(log_.wait([](const auto& m) { return count_of(m, "run.started") == 1; }));
  }

  void TearDown() override {
    // Whatever a failed case left held goes on, so the server can stop.
    for (std::size_t i = 0; i <= pieces_.size(); ++i) (void)write_file(gate(i), "");
    reader_.abort();
    work_.reset();
    if (runner_.joinable()) runner_.join();
  }

  // Cuts the reader's connection at gate `at` as `how` says, then lets the
  // gate's piece go.
  void cut_at(std::size_t at, Cut how) {
    SCOPED_TRACE("gate " + std::to_string(at));
    // Waits for the pieces before the gate, or for an answer that has gone wrong.
    const std::string before = joined(pieces_, at);
    const std::string whole = joined(pieces_, pieces_.size());
    (void)log_.wait([&](const auto& m) {
      const std::string seen = answer_of(m);
      return seen == before || !whole.starts_with(seen);
    });
    ASSERT_EQ(answer_of(log_.messages()), before);
    const std::size_t failures = errors_of(log_.messages());
    const std::size_t connections = relay_->connections();
    const auto reader_noticed = [&] {
      return log_.wait([&](const auto& m) { return errors_of(m) == failures + 1; });
    };
    switch (how.kind) {
      case Cut::kAway:
        relay_->hold();
        relay_->cut();
        ASSERT_TRUE(reader_noticed());
        open_gate(at);
        // The server sent the piece on before the reader comes back.
        ASSERT_TRUE(watched_past(at));
        relay_->release();
        break;
      case Cut::kBack:
        relay_->cut();
        ASSERT_TRUE(reader_noticed());
        ASSERT_TRUE(wait_until(
            [&] { return relay_->connections() == connections + 1 && relay_->replied() > 0; }));
        open_gate(at);
        break;
      case Cut::kMidFrame: {
        const std::size_t budget_cuts = relay_->budget_cuts();
        relay_->cut_after(how.bytes);
        open_gate(at);
        ASSERT_TRUE(reader_noticed());
        // The failure the reader told of is this cut's.
        EXPECT_EQ(relay_->budget_cuts(), budget_cuts + 1);
        break;
      }
    }
  }

  // After the cuts: the reader's answer is the model's, once.
  void expect_whole_answer_once(std::size_t cuts) {
    ASSERT_TRUE(log_.wait([](const auto& m) { return count_of(m, "run.finished") == 1; }))
        << answer_of(log_.messages());
    const auto messages = log_.messages();
    const std::string whole = joined(pieces_, pieces_.size());
    EXPECT_EQ(answer_of(messages), whole);
    EXPECT_EQ(count_of(messages, "run.started"), 1u);
    EXPECT_EQ(count_of(messages, "run.finished"), 1u);
    ASSERT_EQ(count_of(messages, "assistant.completed"), 1u);
    std::uint64_t last = 0;
    std::size_t failures = 0;
    for (const auto& m : messages) {
      if (!m.event) {
        ++failures;
        EXPECT_THAT(m.error, StartsWith("SSE read: "));
        continue;
      }
      EXPECT_GT(m.stream_id, last) << m.event->type;
      last = m.stream_id;
      if (m.event->type == "assistant.completed") {
        EXPECT_EQ(event_text(*m.event, "text"), whole);
      }
    }
    EXPECT_EQ(failures, cuts);
  }

 private:
  fs::path gate(std::size_t i) const { return home_.path() / ("gate-" + std::to_string(i)); }
  void open_gate(std::size_t i) { ASSERT_TRUE(write_file(gate(i), "")); }

  // Whether the server's own stream has passed the piece of gate `at` (the
  // end of the run for the last gate).
  bool watched_past(std::size_t at) {
    while (at == pieces_.size() ? !watched_finished_ : watched_ <= at) {
      json::value e = watching_->next();
      if (e.is_null()) return false;
      const auto& event = e.as_object();
      if (event.at("type") == "assistant.delta" && event.at("kind") == "content") ++watched_;
      if (event.at("type") == "run.finished") watched_finished_ = true;
    }
    return true;
  }

  testing::RawResponse call(const std::string& target, const std::string& body) {
    return testing::http_request(
        serve_->port(), "POST", target,
        {{"Authorization", "Bearer " + serve_->token()}, {"Content-Type", "application/json"}}, body);
  }

  TempDir home_;
  std::vector<std::string> pieces_;
  std::unique_ptr<testing::ModelServer> model_;
  std::unique_ptr<testing::ServeProcess> serve_;
  std::string session_;
  std::unique_ptr<testing::SessionEvents> watching_;
  std::size_t watched_ = 0;
  bool watched_finished_ = false;
  std::unique_ptr<CuttingRelay> relay_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread runner_;
  testing::ReaderLog log_;
  SseReaderHandle reader_;
};

const std::vector<std::string> kShortAnswer = {"Раз", ", два", " — **три**", "\n\nчетыре", " ж"};

std::set<std::size_t> every_gate(std::size_t pieces) {
  std::set<std::size_t> gates;
  for (std::size_t i = 0; i <= pieces; ++i) gates.insert(i);
  return gates;
}

// Every delta boundary of a short answer, the end included, cut each way.
TEST_F(ReaderReconnects, AtEveryBoundaryOfAShortAnswerThePieceComesWhileAway) {
  ASSERT_NO_FATAL_FAILURE(start(kShortAnswer, every_gate(kShortAnswer.size())));
  for (std::size_t at = 0; at <= kShortAnswer.size(); ++at)
    ASSERT_NO_FATAL_FAILURE(cut_at(at, {Cut::kAway}));
  expect_whole_answer_once(kShortAnswer.size() + 1);
}

TEST_F(ReaderReconnects, AtEveryBoundaryOfAShortAnswerThePieceComesAfterTheReaderIsBack) {
  ASSERT_NO_FATAL_FAILURE(start(kShortAnswer, every_gate(kShortAnswer.size())));
  for (std::size_t at = 0; at <= kShortAnswer.size(); ++at)
    ASSERT_NO_FATAL_FAILURE(cut_at(at, {Cut::kBack}));
  expect_whole_answer_once(kShortAnswer.size() + 1);
}

// A cut inside the next frame: its first byte, its data line, and past the
// frame's end into the next events.
TEST_F(ReaderReconnects, InsideTheFramesOfAShortAnswer) {
  ASSERT_NO_FATAL_FAILURE(start(kShortAnswer, every_gate(kShortAnswer.size())));
  const std::size_t inside[] = {1, 40, 70, 120, 9, 60};
  for (std::size_t at = 0; at <= kShortAnswer.size(); ++at)
    ASSERT_NO_FATAL_FAILURE(cut_at(at, {Cut::kMidFrame, inside[at]}));
  expect_whole_answer_once(kShortAnswer.size() + 1);
}

// A long answer that streams freely between a few chosen points.
TEST_F(ReaderReconnects, AtChosenPointsOfALongAnswer) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 60; ++i)
    pieces.push_back(fmt::format("часть {} · ", i) + (i % 7 == 6 ? "\n\n" : ""));
  ASSERT_NO_FATAL_FAILURE(start(pieces, {0, 7, 23, 38, 52, pieces.size()}));
  const std::pair<std::size_t, Cut> plan[] = {
      {0, {Cut::kMidFrame, 25}},    {7, {Cut::kAway}},
      {23, {Cut::kMidFrame, 400}},  {38, {Cut::kBack}},
      {52, {Cut::kMidFrame, 1000}}, {pieces.size(), {Cut::kAway}},
  };
  for (const auto& [at, how] : plan) ASSERT_NO_FATAL_FAILURE(cut_at(at, how));
  expect_whole_answer_once(6);
}

}  // namespace
}  // namespace brelk
