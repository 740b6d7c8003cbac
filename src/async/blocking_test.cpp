#include "async/blocking.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/run_awaitable.h"

namespace brelk {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::vector<bool>> where_work_runs(BlockingPool& pool) {
  const auto caller = std::this_thread::get_id();
  std::vector<bool> on_caller;
  on_caller.push_back(co_await run_blocking(&pool, [] { return std::this_thread::get_id(); }) == caller);
  co_await close_pool(pool);
  on_caller.push_back(co_await run_blocking(&pool, [] { return std::this_thread::get_id(); }) == caller);
  co_return on_caller;
}

TEST(BlockingPoolTest, WorkRunsOnAPoolThreadUntilClosedThenInPlace) {
  BlockingPool pool(2);
  EXPECT_FALSE(pool.closed());
  EXPECT_EQ(testing::run_awaitable(where_work_runs(pool)), (std::vector<bool>{false, true}));
  EXPECT_TRUE(pool.closed());
  pool.close();  // again: nothing left to do
}

TEST(BlockingPoolTest, ClosingWaitsForWorkAlreadyTaken) {
  BlockingPool pool(1);
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  asio::io_context io;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await run_blocking(&pool, [&] {
          started.set_value();
          release.get_future().wait();
          finished = true;
          return 7;
        });
      },
      asio::detached);
  std::thread loop([&] { io.run(); });
  started.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool.close();
    EXPECT_TRUE(finished);
    closed = true;
  });
  EXPECT_FALSE(closed);
  release.set_value();
  closer.join();
  loop.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(result, 7);
}

// The loop's owner closes the pool from the loop, stops it and destroys it
// at once, as the server does when it ends: no pool thread may still be
// holding on to the loop then.
TEST(BlockingPoolTest, ALoopDestroyedRightAfterClosingIsLeftAlone) {
  for (int round = 0; round < 50; ++round) {
    BlockingPool pool(4);
    auto io = std::make_unique<asio::io_context>(2);
    std::atomic<int> done{0};
    constexpr int kTasks = 16;
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(
          *io,
          [&]() -> asio::awaitable<void> {
            (void)co_await run_blocking(&pool, [] { return 1; });
            if (++done == kTasks) {
              co_await close_pool(pool);
              io->stop();
            }
          },
          asio::detached);
    }
    std::thread second([&] { io->run(); });
    io->run();
    second.join();
    io.reset();
    EXPECT_EQ(done, kTasks);
  }
}

}  // namespace
}  // namespace brelk
