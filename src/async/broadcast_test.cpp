/*
 * Drives a Broadcast channel first by hand, with try_recv on one thread, then through coroutines
 * that wait in recv. The hand-driven tests pin down where a new receiver starts, what a slow one
 * loses and how long a message stays alive. The coroutine tests cover waking from another thread
 * and giving up on a wait.
 */
#include "async/broadcast.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace brelk {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

TEST(Broadcast, EveryReceiverSeesWhatWasSentAfterItSubscribed) {
  Broadcast<int> channel(8);
  EXPECT_EQ(channel.send(0).receivers, 0u);
  auto a = channel.subscribe();
  channel.send(1);
  auto b = channel.subscribe();
  EXPECT_EQ(channel.send(2).receivers, 2u);
  EXPECT_EQ(*a.try_recv()->value, 1);
  EXPECT_EQ(*a.try_recv()->value, 2);
  EXPECT_FALSE(a.try_recv());
  // `b` subscribed when the next index was 2, so message 1, at index 1, is already behind it.
  EXPECT_EQ(*b.try_recv()->value, 2);
  EXPECT_FALSE(b.try_recv());
}

TEST(Broadcast, ALaggingReceiverIsToldHowManyItMissed) {
  Broadcast<int> channel(3);
  auto slow = channel.subscribe();
  // With room for 3, seven sends leave 5, 6 and 7 in the ring and the oldest kept index at 4; the
  // receiver still stands at 0, so it is told of 4 lost.
  for (int i = 1; i <= 7; ++i) channel.send(i);
  auto r = slow.try_recv();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->value);
  EXPECT_EQ(r->lagged, 4u);
  EXPECT_EQ(*slow.try_recv()->value, 5);
  EXPECT_EQ(*slow.try_recv()->value, 6);
  EXPECT_EQ(*slow.try_recv()->value, 7);
  channel.close();
  EXPECT_TRUE(slow.try_recv()->closed);
}

TEST(Broadcast, MessagesAreKeptOnlyWhileSomeoneCanReadThem) {
  Broadcast<int> channel(8);
  // The returned Sent dies with this statement, so its pointer can't keep the message alive; only
  // the ring could.
  const std::weak_ptr<const int> unheard = channel.send(1).message;
  EXPECT_TRUE(unheard.expired());
  std::weak_ptr<const int> unread;
  {
    auto gone = channel.subscribe();
    unread = channel.send(2).message;
    EXPECT_FALSE(unread.expired());
  }
  // The last receiver's destructor emptied the ring, though the message was never read.
  EXPECT_TRUE(unread.expired());

  auto late = channel.subscribe();
  EXPECT_FALSE(late.try_recv());
  channel.send(3);
  EXPECT_EQ(*late.try_recv()->value, 3);
  EXPECT_FALSE(late.try_recv());
}

TEST(Broadcast, WaitingReceiversWakeOnSendFromAnotherThread) {
  asio::io_context io;
  // Room for more than the 500 sends, so no receiver can lag however late the loop thread gets to
  // it.
  Broadcast<int> channel(1024);
  std::vector<std::vector<int>> seen(3);
  for (auto& list : seen) {
    // Subscribing in the capture happens before the first send, so each list must begin at 0.
    asio::co_spawn(
        io,
        [&, rx = channel.subscribe()]() mutable -> awaitable<void> {
          for (;;) {
            auto r = co_await rx.recv();
            if (r.closed) co_return;
            if (r.value) list.push_back(*r.value);
          }
        },
        asio::detached);
  }
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < 500; ++i) channel.send(i);
  channel.close();
  runner.join();
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(list[i], i);
  }
}

TEST(Broadcast, AReceiveCanBeCancelledByATimeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Broadcast<int> channel(4);
  auto rx = channel.subscribe();
  int which = -1;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(1));
        auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
        which = static_cast<int>(r.index());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(which, 1);
  channel.send(9);
  // The abandoned recv took nothing and did not move the receiver's position, so the next message
  // still arrives.
  EXPECT_EQ(*rx.try_recv()->value, 9);
}

}  // namespace
}  // namespace brelk
