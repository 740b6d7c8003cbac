/*
 * Runs the queue across threads and checks how each end learns that the other is gone. A coroutine
 * on its own thread drains values pushed from two threads in turn, and its loop stops on an empty
 * result once no sender is left. In the other direction, push() returns false after the receiver
 * is destroyed.
 */
#include "async/unbounded_queue.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace brelk {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

TEST(UnboundedQueue, DeliversInOrderAndEndsWhenTheLastSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = UnboundedQueue<int>::make();
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> awaitable<void> {
        while (auto item = co_await rx.pop()) got.push_back(*item);
        ended = true;
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  {
    auto second = tx;
    std::thread other([second]() mutable {
      for (int i = 0; i < 1000; ++i) second.push(i);
    });
    // Joining before the next loop starts puts 0..999 ahead of 1000..1999, so one exact order can
    // be expected.
    other.join();
  }
  for (int i = 1000; i < 2000; ++i) tx.push(i);
  { auto drop = std::move(tx); }
  // Returns only after the consumer loop has ended, which makes got and ended readable without a
  // lock.
  runner.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(got[i], i);
}

TEST(UnboundedQueue, PushesAfterTheReceiverIsGoneAreDropped) {
  auto [tx, rx] = UnboundedQueue<std::string>::make();
  EXPECT_TRUE(tx.push("a"));
  EXPECT_EQ(rx.try_pop(), "a");
  EXPECT_FALSE(rx.try_pop());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.push("b"));
}

}  // namespace
}  // namespace brelk
