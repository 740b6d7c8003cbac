/*
 * Refuses both helper modes: one exits silently, the other returns an error.
 */
#include "cli/helper_modes.h"

#include <cstdlib>
#include <iostream>

namespace brelk {

void run_askpass_mode() {
  std::cout.flush();
  std::exit(1);
}

Status run_approval_mode() { return Error("approval: не поддержан на этой платформе"); }

}  // namespace brelk
