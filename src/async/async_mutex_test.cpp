/*
 * Runs coroutines that contend for an AsyncMutex and checks the order of hand-over, exclusion
 * between threads, and what a cancelled wait leaves behind. The coroutines are spawned detached
 * and report through captured locals, so nothing is checked until the loop has run.
 */
#include "async/async_mutex.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace brelk {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Goes once through the executor's queue, so other coroutines get a turn while the caller still
// holds its guard.
awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> awaitable<void> {
          auto g = co_await mutex.lock();
          order.push_back(i);
          co_await yield();
        },
        asio::detached);
  }
  // Starts all five coroutines without blocking; each stops at the lock held by `first`, so none
  // has recorded its number yet.
  io.poll();
  EXPECT_TRUE(order.empty());
  first.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::io_context io;
  AsyncMutex mutex;
  int inside = 0, most = 0, done = 0;
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto g = co_await mutex.lock();
          // These plain ints have only the lock to guard them; a second holder let in during the
          // yield would raise `most` to 2.
          most = std::max(most, ++inside);
          co_await yield();
          --inside;
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 200);
  EXPECT_EQ(most, 1);
}

TEST(AsyncMutex, ACancelledWaitLeavesTheLockUsable) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  bool timed_out = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(1));
        auto r = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
        timed_out = r.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timed_out);
  held.reset();
  // A cancelled waiter still queued could be handed the lock by the reset, and this would fail.
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace brelk
