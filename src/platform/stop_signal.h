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

}  // namespace brelk

#endif  // BRELK_PLATFORM_STOP_SIGNAL_H_
