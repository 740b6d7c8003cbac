// Reaping a child this process started detached (a background review, say)
// by its own pid, never by waiting for any child: a long-lived parent ends
// each such child's zombie without taking another part's children.
#ifndef BRELK_PLATFORM_CHILD_EXIT_H_
#define BRELK_PLATFORM_CHILD_EXIT_H_

#include "base/error.h"

namespace brelk {

// A descriptor (close-on-exec) that becomes readable once child `pid` has
// exited; the caller owns it.
Result<int> open_child_exit_fd(int pid);

// Reaps child `pid` if it has exited, without waiting. True once it is
// reaped, also when it no longer was our child to reap.
bool reap_child_if_exited(int pid);

}  // namespace brelk

#endif  // BRELK_PLATFORM_CHILD_EXIT_H_
