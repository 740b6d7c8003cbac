/*
 * Exercises the flag through its two ways of waiting: callbacks held by hooks, and the wait()
 * coroutine built on them. The hook tests run on one thread and count calls. The coroutine tests
 * drive an io_context by hand, using poll() to reach the suspended state before the flag is raised
 * or the wait is cancelled. In every test the flag is declared before its hooks, so it is
 * destroyed after them.
 */
#include "base/cancel_flag.h"

#include <exception>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brelk {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(CancelFlag, RaisingTwiceCallsEachHookOnce) {
  CancelFlag flag;
  std::vector<int> calls;
  auto first = flag.on_raise([&] { calls.push_back(1); });
  auto second = flag.on_raise([&] { calls.push_back(2); });
  EXPECT_FALSE(flag.raised());
  flag.raise();
  flag.raise();
  EXPECT_TRUE(flag.raised());
  // The order is fixed because ids grow with registration and raise() takes the lowest one first.
  // The second raise() returns early on the already set flag.
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(CancelFlag, DroppedHookIsNeverCalled) {
  CancelFlag flag;
  int calls = 0;
  {
    auto hook = flag.on_raise([&] { ++calls; });
  }
  auto moved_from = flag.on_raise([&] { ++calls; });
  // The registration moves with the hook and moved_from is left empty. Assigning an empty hook to
  // kept then unregisters the callback, so nothing is left for raise() to call.
  auto kept = std::move(moved_from);
  kept = CancelFlag::Hook();
  flag.raise();
  EXPECT_EQ(calls, 0);
}

TEST(CancelFlag, HookOnARaisedFlagIsCalledAtOnce) {
  CancelFlag flag;
  flag.raise();
  int calls = 0;
  auto hook = flag.on_raise([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(CancelFlag, HookMayDropAnotherHookThatIsThenNotCalled) {
  CancelFlag flag;
  int later_calls = 0;
  CancelFlag::Hook later;
  // Runs before the later callback, having the lower id. Dropping a hook here locks the flag's
  // mutex again, which works only because raise() releases it around each call.
  auto first = flag.on_raise([&] { later = CancelFlag::Hook(); });
  later = flag.on_raise([&] { ++later_calls; });
  flag.raise();
  EXPECT_EQ(later_calls, 0);
}

TEST(CancelFlag, WaitCompletesWhenRaisedFromAnotherThread) {
  CancelFlag flag;
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, flag.wait(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.poll();  // the wait is registered and suspended
  ASSERT_FALSE(done);
  std::thread raiser([&] { flag.raise(); });
  raiser.join();
  // The suspended coroutine still counts as outstanding work, so the earlier poll() did not stop
  // the context and run() needs no restart().
  io.run();
  EXPECT_TRUE(done);
  EXPECT_FALSE(failure);
}

TEST(CancelFlag, WaitOnARaisedFlagCompletesAtOnce) {
  CancelFlag flag;
  flag.raise();
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, flag.wait(), [&](std::exception_ptr) { done = true; });
  io.run();
  EXPECT_TRUE(done);
}

// What a wait that loses a race goes through: cancelled, it ends without an
// exception, and the flag stays down.
TEST(CancelFlag, ACancelledWaitEndsWithoutAnException) {
  CancelFlag flag;
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, flag.wait(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   done = true;
                 }));
  io.poll();  // the wait is registered and suspended
  ASSERT_FALSE(done);
  // Terminal is the cancellation type that a coroutine started by co_spawn reacts to by default.
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_FALSE(failure);
  EXPECT_FALSE(flag.raised());
}

asio::awaitable<void> forever() {
  // An expiry at the largest time point never comes, so only cancellation ends this wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> at_once() { co_return; }

// Both sides of a race: the flag ends a wait that would last forever, and a
// finished operation ends the flag's wait, which then holds no hook.
TEST(CancelFlag, WaitRacesOtherOperations) {
  CancelFlag flag;
  asio::io_context io;
  // 9 is no valid index for a race of two, so a race that never finished fails the checks below.
  std::size_t stopped_winner = 9;
  std::size_t done_winner = 9;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The winner's index follows operand order: 0 for the left side, 1 for flag.wait(). The
        // operator cancels the loser and waits for it to end before this line continues.
        auto done = co_await (at_once() || flag.wait());
        done_winner = done.index();
        std::thread raiser([&] { flag.raise(); });
        raiser.join();
        // The flag is already up here, so wait() returns without registering a hook, and its
        // completion cancels the timer.
        auto stopped = co_await (forever() || flag.wait());
        stopped_winner = stopped.index();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(done_winner, 0u);
  EXPECT_EQ(stopped_winner, 1u);
}

}  // namespace
}  // namespace brelk
