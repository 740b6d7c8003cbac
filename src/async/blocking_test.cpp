#include "async/blocking.h"

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/process_info.h"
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

// A thread inherits its maker's name: a pool made on a named I/O thread
// must still carry its own, and leave the maker's as it was.
TEST(BlockingPoolTest, ItsThreadsCarryTheirOwnNameWhoeverMadeThePool) {
  std::string maker_after;
  std::string worker;
  std::thread maker([&] {
    name_this_thread("maker-io");
    BlockingPool pool(1);
    maker_after = this_thread_name();
    worker = testing::run_awaitable([](BlockingPool& pool) -> asio::awaitable<std::string> {
      std::string name = co_await run_blocking(&pool, [] { return this_thread_name(); });
      co_await close_pool(pool);
      co_return name;
    }(pool));
  });
  maker.join();
  EXPECT_EQ(maker_after, "maker-io");
  EXPECT_EQ(worker, kBlockingThreadName);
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

// The caller is cancelled while its work runs on the pool (a server stopped
// during start-up, say): the work, which nothing can cut short, ends and
// hands back its result; the caller alone ends cancelled, at its own next
// wait. The pool's side never sees the cancellation: a pool thread that
// took it after the work ended would throw where nothing catches it.
TEST(BlockingPoolTest, ACallerCancelledWhileItsWorkRunsEndsAloneAndQuietly) {
  BlockingPool pool(2);
  std::promise<void> started;
  std::promise<void> release;
  std::promise<std::exception_ptr> ended;
  asio::cancellation_signal cancel;
  asio::io_context io;
  int handed_back = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        handed_back = co_await run_blocking(&pool, [&] {
          started.set_value();
          release.get_future().wait();
          return 7;
        });
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended.set_value(e); }));
  std::thread loop([&] { io.run(); });
  started.get_future().wait();
  // The cancellation as the loop hands it over, then whatever that sent on
  // to the pool's free thread, all before the work ends.
  std::promise<void> cancelled;
  asio::post(io, [&] {
    cancel.emit(asio::cancellation_type::terminal);
    cancelled.set_value();
  });
  cancelled.get_future().wait();
  std::promise<void> pool_caught_up;
  asio::post(pool.threads(), [&] { pool_caught_up.set_value(); });
  pool_caught_up.get_future().wait();
  release.set_value();

  std::exception_ptr failure = ended.get_future().get();
  loop.join();
  EXPECT_EQ(handed_back, 7);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  pool.close();
}

}  // namespace
}  // namespace brelk
