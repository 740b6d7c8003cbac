#include "cli/io_threads.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/env.h"
#include "platform/process_info.h"
#include "platform/processors.h"

namespace brelk {

namespace {

unsigned worker_count() {
  if (auto v = env_var("BRELK_WORKER_THREADS")) {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec == std::errc() && p == v->data() + v->size() && n > 0) return n;
  }
  // Two at least: a command that waits on a blocking call on one thread
  // still has its network and timers served.
  return std::max(2u, usable_processors());
}

}  // namespace

Status run_on_io_threads(const CommandBody& body) {
  const unsigned threads = worker_count();
  boost::asio::io_context io(static_cast<int>(threads));
  auto work = boost::asio::make_work_guard(io);
  // Every thread is there, under its name, before the command starts, so
  // what it makes known (a ready file) is said of the whole runtime.
  std::vector<std::thread> workers;
  std::latch named(threads - 1);
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&io, &named] {
      name_this_thread(kIoThreadName);
      named.count_down();
      io.run();
    });
  }
  named.wait();
  std::optional<Status> result;
  // The process ends with its command: tasks still running then are dropped.
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr failure, Status status) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        status = Error(e.what());
      }
    }
    result = std::move(status);
    io.stop();
  });
  io.run();
  for (auto& t : workers) t.join();
  return result ? std::move(*result) : Status(Error("runtime stopped before the command ended"));
}

}  // namespace brelk
