// The multi-threaded asynchronous runtime that carries every command: one
// io_context served by one thread per logical processor (BRELK_WORKER_THREADS
// overrides the count).
#ifndef BRELK_CLI_RUNTIME_H_
#define BRELK_CLI_RUNTIME_H_

#include "cli/production.h"

namespace brelk {

// Runs `body` to completion on a fresh runtime and returns its result. An
// exception escaping the body becomes an Error.
Status run_on_runtime(const CommandBody& body);

}  // namespace brelk

#endif  // BRELK_CLI_RUNTIME_H_
