#include "surface/live_followers.h"

#include <array>
#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace brelk {
namespace {

// A connected pair of sockets, closed with the test.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0); }
  ~SocketPair() {
    for (int fd : fds) ::close(fd);
  }
  std::array<int, 2> fds{-1, -1};
};

// Followers that leave while the session stays silent must not be kept:
// neither those that joined after the last event nor those the writers
// already took in.
TEST(LiveFollowersTest, FollowersThatLeaveAreNotKeptWhenTheSessionStaysSilent) {
  boost::asio::io_context io;
  LiveFollowers followers(2);
  std::vector<SocketPair> sockets(8);
  std::vector<std::shared_ptr<FollowerSink>> sinks;
  auto add = [&](std::size_t i) {
    auto sink = std::make_shared<FollowerSink>(DirectWriter(sockets[i].fds[0]),
                                               std::make_shared<WakeSignal>(io.get_executor()), [] {});
    followers.add(sink, io.get_executor());
    sinks.push_back(std::move(sink));
  };
  for (std::size_t i = 0; i < 4; ++i) add(i);
  // One event: the writers take the first four in.
  followers.offer(0, std::make_shared<const SentEvent>(
                         sent_event(Event{.seq = 1, .session_id = "S", .type = "notice"})));
  io.run();
  for (std::size_t i = 4; i < sockets.size(); ++i) add(i);
  EXPECT_EQ(followers.size(), sockets.size());

  std::vector<std::weak_ptr<FollowerSink>> left(sinks.begin(), sinks.end());
  sinks.clear();
  for (const auto& sink : left) EXPECT_TRUE(sink.expired());
  EXPECT_EQ(followers.size(), 0u);

  add(0);
  EXPECT_EQ(followers.size(), 1u);
}

// Reads what has arrived at `fd` without waiting; `ended` tells whether the
// other side has shut its end.
std::string read_arrived(int fd, bool& ended) {
  std::string got;
  ended = false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ended = n == 0;
      return got;
    }
  }
}

// A chunk the socket takes only in part is handed back to the stream; until
// the stream has written the rest, a keep-alive must not go out between the
// two halves, and a connection cut then ends without more bytes.
TEST(LiveFollowersTest, AChunkHandedBackHalfOutHoldsOffKeepAlivesUntilTheStreamFinishesIt) {
  boost::asio::io_context io;
  SocketPair sockets;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(sockets.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(sockets.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  auto handed_back = std::make_shared<WakeSignal>(io.get_executor());
  FollowerSink sink(DirectWriter(sockets.fds[0]), handed_back, [] {});
  Broadcast<SentEvent> channel(8);
  auto events = channel.subscribe();
  ASSERT_TRUE(sink.park(events, 0));

  // Far more than the socket holds.
  const Event big{.seq = 1,
                  .session_id = "S",
                  .type = "notice",
                  .fields = boost::json::object{{"text", std::string(1 << 20, 'x')}}};
  auto sent = channel.send(sent_event(big));
  sink.offer(std::deque<FollowerSink::Offered>{{sent.index, sent.message}});

  EXPECT_TRUE(sink.write_if_parked(":\n\n"));
  FollowerSink::Taken taken = sink.unpark();
  ASSERT_FALSE(taken.broken);
  ASSERT_FALSE(taken.unsent.empty());
  bool ended = false;
  const std::string arrived = read_arrived(sockets.fds[1], ended);
  EXPECT_FALSE(ended);
  EXPECT_EQ(arrived + taken.unsent, sent.message->chunk);
  // The stream holds the writes now.
  EXPECT_FALSE(sink.write_if_parked(":\n\n"));

  sink.cut();
  EXPECT_EQ(read_arrived(sockets.fds[1], ended), "");
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace brelk
