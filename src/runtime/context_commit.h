// The commit of an edited working-context document, run by the turn loop
// after all tool calls of a step: the draft in LIVE_CONTEXT.json is checked
// against the document last written, and an acceptable one becomes a
// `context_revision` record that from then on stands in for the history.
// Every outcome reaches the model as a `context_notice` record and the run's
// output as a "[brelk] ..." line; every outcome but an unchanged draft leaves
// a freshly written mirror file. Runs on the turn loop's task only.
#ifndef BRELK_RUNTIME_CONTEXT_COMMIT_H_
#define BRELK_RUNTIME_CONTEXT_COMMIT_H_

#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "log/log.h"
#include "log/rec.h"
#include "model/context_document.h"
#include "runtime/output_sink.h"

namespace brelk {

// Whether the step's calls ask for a commit: a call named "ctx" whose
// arguments parse as JSON and are not an object, or have no string `action`,
// or have the action "commit".
bool step_requests_context_commit(std::span<const Call> calls);

// Runs the commit once and publishes its outcome; returns the outcome text.
// An error ends the run: no prepared document ("prepare context before
// apply"), an unreadable mirror or log, or a failed digest, revision check,
// append or mirror rewrite.
Result<std::string> commit_context_draft(SessionLog& log, ContextMirror& mirror, const Config& config,
                                         OutputSink& sink,
                                         const std::optional<std::string>& privileged_helper);

}  // namespace brelk

#endif  // BRELK_RUNTIME_CONTEXT_COMMIT_H_
