#include "surface/live_followers.h"

#include <array>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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
    auto sink = std::make_shared<FollowerSink>(sockets[i].fds[0], std::make_shared<WakeSignal>(io.get_executor()),
                                               [] {});
    followers.add(sink, io.get_executor());
    sinks.push_back(std::move(sink));
  };
  for (std::size_t i = 0; i < 4; ++i) add(i);
  // One event: the writers take the first four in.
  followers.offer(0, std::make_shared<const SentEvent>(sent_event(Event{.seq = 1, .session_id = "S", .type = "notice"})));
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

}  // namespace
}  // namespace brelk
