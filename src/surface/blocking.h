// File and database work of request handlers runs on a pool of its own, so
// a slow disk never stalls the threads that serve connections.
#ifndef BRELK_SURFACE_BLOCKING_H_
#define BRELK_SURFACE_BLOCKING_H_

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brelk {

// Runs `work` on `pool` and resumes the caller on its own executor with the
// result; without a pool (tests of a single handler) it runs in place.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool* pool,
                                                             F work) {
  using R = std::invoke_result_t<F>;
  if (!pool) co_return work();
  co_return co_await boost::asio::co_spawn(
      *pool, [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace brelk

#endif  // BRELK_SURFACE_BLOCKING_H_
