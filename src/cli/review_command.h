// `brelk review --session S`: a review session reads the whole transcript of
// a finished session, gets the audit tool's analysis of it and the open
// tickets, and files tickets about the harness. The review session is
// "<id>-review"; its transcript starts with a `meta` record and a `replay`
// of the reviewed session and only ever holds the latest review run.
#ifndef BRELK_CLI_REVIEW_COMMAND_H_
#define BRELK_CLI_REVIEW_COMMAND_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"
#include "config/config.h"
#include "log/log.h"
#include "log/rec.h"
#include "model/llm.h"
#include "runtime/run_startup.h"

namespace brelk {

// Rewrites the review transcript down to a fresh header (its old `meta`
// record or a new one, then a `replay` of every record that the reviewed
// transcript `reviewed` expands to) through "<review id>.jsonl.tmp", under
// the review transcript's lock, and reopens it for the run. The transcript
// is replaced only when the header's replay expands to exactly that count.
// Prints the "лог перезаписан" notice to `err` when it held an earlier run.
Result<std::unique_ptr<SessionLog>> prepare_review_transcript(const std::filesystem::path& sessions_dir,
                                                              const std::string& session_id,
                                                              const std::filesystem::path& reviewed,
                                                              std::ostream& err);

// The review of `session_id` with what `startup` prepared: marks it,
// prepares the review transcript, runs the audit tool, fills the prompt and
// runs the agent once in the review session. The run's texts go to `out`,
// one line each; progress lines and notices to `err`. Returns the run's
// final text.
boost::asio::awaitable<Result<std::string>> cmd_review(RunStartup& startup, std::string session_id,
                                                       std::ostream& out, std::ostream& err);

// The command as the dispatcher runs it: configuration (option `config`),
// session (resolve_session_id), the run's start-up, then cmd_review on
// standard output and standard error. The final text is not printed again.
boost::asio::awaitable<Status> review_command(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_REVIEW_COMMAND_H_
