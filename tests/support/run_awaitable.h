// Runs one coroutine to completion on a fresh io_context and returns its
// result, for tests of asynchronous code without a server around it.
//
//   HttpResponse r = brelk::testing::run_awaitable(router.handle(request));
#ifndef BRELK_TESTS_SUPPORT_RUN_AWAITABLE_H_
#define BRELK_TESTS_SUPPORT_RUN_AWAITABLE_H_

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace brelk::testing {

namespace run_awaitable_detail {

// co_spawn hands a default-constructed value to a failed task's handler;
// wrapped, T need not have a default.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

}  // namespace run_awaitable_detail

template <class T>
T run_awaitable(boost::asio::awaitable<T> task, int threads_hint = 1) {
  boost::asio::io_context io(threads_hint);
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, run_awaitable_detail::as_optional(std::move(task)),
                        [&](std::exception_ptr e, std::optional<T> value) {
                          failure = e;
                          if (!e) result = std::move(value);
                        });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_awaitable(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_RUN_AWAITABLE_H_
