// SIGINT and SIGTERM, the two signals that ask the server to stop, noted
// from the moment start-up announces itself until the event loop installs
// its own handling; a stop asked in between is not lost.
#ifndef BRELK_PLATFORM_STOP_SIGNAL_H_
#define BRELK_PLATFORM_STOP_SIGNAL_H_

#include "base/error.h"

namespace brelk {

// Installs a handler for both that only sets a flag.
Status note_stop_signals();

// Whether one of them arrived since note_stop_signals.
bool stop_signal_noted();

// Ends this process the way `sig` would have without a handler of ours (so
// a shell sees 130 for SIGINT, 143 for SIGTERM), after the caller has done
// its orderly part.
[[noreturn]] void exit_by_signal(int sig);

}  // namespace brelk

#endif  // BRELK_PLATFORM_STOP_SIGNAL_H_
