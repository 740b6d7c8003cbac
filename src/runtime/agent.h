// One run of a session: the turn loop that turns the session log into model
// requests and tool runs until the model answers without tool calls, the
// turn limit is reached, or something fails. It appends every step to the
// log, reports progress to the run's event sink, and prints a compact
// account to the run's output. It does not return the answer text: callers
// read the last `assistant` record of the log.
//
// run_agent_session carries a run on a thread of its own (model calls and
// log flushes block it), so the caller's I/O threads never wait for a run;
// the event sink and the output are called on that thread.
#ifndef BRELK_RUNTIME_AGENT_H_
#define BRELK_RUNTIME_AGENT_H_

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "config/config.h"
#include "log/log.h"
#include "model/llm.h"
#include "runtime/output_sink.h"
#include "runtime/run_inputs.h"
#include "runtime/run_outcome.h"

namespace brelk {

// The loop itself, without the closing `done` record, on the caller's
// executor, which it blocks during model calls.
boost::asio::awaitable<RunOutcome> turn_loop(RunInputs inputs);

// turn_loop, then a `done` record whose `turns` counts every `assistant`
// record of the whole log; the loop's outcome is returned unchanged.
boost::asio::awaitable<RunOutcome> run_agent_session(RunInputs inputs);

}  // namespace brelk

#endif  // BRELK_RUNTIME_AGENT_H_
