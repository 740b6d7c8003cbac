// A piece of work raced against a stop. The awaitable operators' `||`
// waits for the first side that succeeds: a side that ends in an exception
// does not end the race, so work that throws while the stop never comes
// would leave its caller waiting for ever. Here an exception ends the race
// as a result does, and reaches the caller.
#ifndef BRELK_ASYNC_RACE_H_
#define BRELK_ASYNC_RACE_H_

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace brelk {

namespace race_detail {

// A struct, not a variant: the operators flatten a variant on the left of
// `||` into the race's own.
template <class T>
struct Caught {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
boost::asio::awaitable<Caught<T>> caught(boost::asio::awaitable<T> work) {
  Caught<T> out;
  try {
    out.value.emplace(co_await std::move(work));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

}  // namespace race_detail

// The result of `work`, or none when `stop` completed first (the work is
// then cancelled). An exception from `work` is rethrown at once, with the
// stop cancelled. `stop` must not throw.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(boost::asio::awaitable<T> work,
                                                        boost::asio::awaitable<void> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (race_detail::caught(std::move(work)) || std::move(stop));
  if (first.index() == 1) co_return std::nullopt;
  race_detail::Caught<T>& done = std::get<0>(first);
  if (done.error) std::rethrow_exception(done.error);
  co_return std::move(done.value);
}

}  // namespace brelk

#endif  // BRELK_ASYNC_RACE_H_
