// The two modes chosen by the program's name rather than its arguments: the
// password helper for privileged tool commands and the approval shim. Neither
// is supported on this platform.
#ifndef BRELK_CLI_HELPER_MODES_H_
#define BRELK_CLI_HELPER_MODES_H_

#include "base/error.h"

namespace brelk {

// Ends the process with status 1 without writing anything.
[[noreturn]] void run_askpass_mode();

// Fails with "approval: не поддержан на этой платформе".
Status run_approval_mode();

}  // namespace brelk

#endif  // BRELK_CLI_HELPER_MODES_H_
