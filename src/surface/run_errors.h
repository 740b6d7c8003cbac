// The failures of a session's runs, placed among its transcript's messages
// after the messages of the run that failed, so every one is read where it
// happened rather than only the last.
#ifndef BRELK_SURFACE_RUN_ERRORS_H_
#define BRELK_SURFACE_RUN_ERRORS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "api/event.h"
#include "log/session_summary.h"

namespace brelk {

struct RunError {
  // The index of the message the error goes before; the number of messages
  // for one that goes last.
  std::size_t before = 0;
  std::string run_id;
  std::string status;
  std::string error;
  bool operator==(const RunError&) const = default;
};

// The runs whose `run.finished` has a status other than "ok" and an error
// text (a stop the user asked for, "cancelled" with the text "cancelled",
// is not a failure). A run is found in the transcript by the user message
// its `message.applied` names, counted from the end among the messages of
// that text; its error goes after the run's messages, before the message
// that started the next run found. A run not found goes last. In event order.
std::vector<RunError> place_run_errors(const std::vector<Event>& events,
                                       const std::vector<TranscriptMessage>& messages);

// {"content","role":"error","run_id","status"}: the error as a history message.
std::string run_error_json(const RunError& error);

}  // namespace brelk

#endif  // BRELK_SURFACE_RUN_ERRORS_H_
