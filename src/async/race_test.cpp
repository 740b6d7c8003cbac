/*
 * Races small coroutines against a WakeSignal used as the stop, and checks the three ways
 * unless_stopped can end: a result, an exception or none.
 */
#include "async/race.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "async/wake_signal.h"
#include "tests/support/run_awaitable.h"

namespace brelk {
namespace {

using boost::asio::awaitable;

awaitable<void> until_woken(std::shared_ptr<WakeSignal> signal) { (void)co_await signal->wait(); }

awaitable<int> answer() { co_return 42; }

// The co_return, though never reached, makes this a coroutine, so the throw happens when it is
// awaited inside the race and not at the call.
awaitable<int> failing() {
  throw std::runtime_error("no descriptor for the timer");
  co_return 0;
}

awaitable<int> never(std::shared_ptr<WakeSignal> signal) {
  (void)co_await signal->wait();
  co_return 0;
}

TEST(UnlessStoppedTest, WorkThatThrowsEndsTheRaceThoughNoStopComes) {
  auto race = []() -> awaitable<std::optional<int>> {
    // Nobody wakes this signal, so only the exception can end the race; otherwise the test would
    // hang.
    auto stop = co_await WakeSignal::make();
    co_return co_await unless_stopped(failing(), until_woken(stop));
  };
  EXPECT_THROW(testing::run_awaitable(race()), std::runtime_error);
}

TEST(UnlessStoppedTest, TheWorksResultOrNoneWhenTheStopCameFirst) {
  auto finished = []() -> awaitable<std::optional<int>> {
    auto stop = co_await WakeSignal::make();
    co_return co_await unless_stopped(answer(), until_woken(stop));
  };
  EXPECT_EQ(testing::run_awaitable(finished()), 42);

  auto stopped = []() -> awaitable<std::optional<int>> {
    auto stop = co_await WakeSignal::make();
    auto stuck = co_await WakeSignal::make();
    // Woken before anyone waits on it: the signal has to remember that. `stuck` is never woken, so
    // the work ends only by being cancelled.
    stop->wake();
    co_return co_await unless_stopped(never(stuck), until_woken(stop));
  };
  EXPECT_EQ(testing::run_awaitable(stopped()), std::nullopt);
}

}  // namespace
}  // namespace brelk
