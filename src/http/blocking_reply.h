// A request's file work on the blocking pool, with the reply for a task that
// fails: 500 {"error":{"code":"storage","message":<the failure's text>}}.
#ifndef BRELK_HTTP_BLOCKING_REPLY_H_
#define BRELK_HTTP_BLOCKING_REPLY_H_

#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/blocking.h"
#include "http/api_error.h"
#include "http/http_message.h"

namespace brelk {

// `work` returns the HttpResponse; an exception it throws becomes the 500.
// Like every run_blocking task, `work` should capture by reference only: it
// lives in this coroutine's frame, which outlives the task.
template <class F>
boost::asio::awaitable<HttpResponse> blocking_reply(BlockingPool* pool, F work) {
  co_return co_await run_blocking(pool, [&work] {
    try {
      return work();
    } catch (const std::exception& e) {
      return storage_failure(e.what()).response();
    }
  });
}

}  // namespace brelk

#endif  // BRELK_HTTP_BLOCKING_REPLY_H_
