// Long-term memory through the outside memory program named in [memory]:
// recall before a run starts working ("recall <text>", the answer becomes a
// `recall` record) and retain after its final answer ("retain --context ..."
// with the exchange on standard input). Both are best effort: they never fail
// the run and report problems as one "[brelk] память: ..." line on `notices`
// (standard error for the command line and the server). No state; the
// programs run through run_process on the caller's executor.
#ifndef BRELK_RUNTIME_MEMORY_H_
#define BRELK_RUNTIME_MEMORY_H_

#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "log/log.h"

namespace brelk {

inline constexpr std::size_t kRecallMaxChars = 8000;
inline constexpr std::size_t kRetainMaxChars = 2000;

// Asks the memory program about the text of the log's last `user` record and
// appends the trimmed answer as a `recall` record. Nothing happens without a
// program, with recall off, for a last request from an improve or review
// session, or in `session` mode once the log holds a recall. The settings
// are the [memory] of `config`, the version of the file the run reads now.
// `path_env` is the run's tool search path (none: the core's own PATH).
boost::asio::awaitable<void> recall_memory(SessionLog& log, const Config& config,
                                           std::optional<std::string> path_env, std::ostream& notices);

// Hands the newest user text and `answer` to the memory program:
// "retain --context <сессия brelk id> [--tag <tag>]..." with
// {"assistant":...,"user":...} on standard input. Its output is not used.
boost::asio::awaitable<void> retain_turn(const SessionLog& log, const Config& config,
                                         std::optional<std::string> path_env, std::string_view answer,
                                         std::ostream& notices);

}  // namespace brelk

#endif  // BRELK_RUNTIME_MEMORY_H_
