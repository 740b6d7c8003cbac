// The multi-threaded asynchronous runtime that carries every command: one
// io_context served by one thread per processor the process may use, two at
// least (BRELK_WORKER_THREADS overrides the count).
#ifndef BRELK_CLI_IO_THREADS_H_
#define BRELK_CLI_IO_THREADS_H_

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace brelk {

// The name of each I/O thread beside the main one, as the system shows it.
inline constexpr const char* kIoThreadName = "brelk-io";

// A command body, run on the I/O threads.
using CommandBody = std::function<boost::asio::awaitable<Status>()>;

// Runs `body` to completion on fresh I/O threads and returns its result. An
// exception escaping the body becomes an Error.
Status run_on_io_threads(const CommandBody& body);

}  // namespace brelk

#endif  // BRELK_CLI_IO_THREADS_H_
