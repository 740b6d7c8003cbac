// brelk: the core program. main only wires the entry to the runtime.
#include <iostream>

#include "cli/production.h"
#include "cli/runtime.h"

int main(int argc, char** argv) {
  auto process = brelk::ProcessArgs::from_main(argc, argv);
  auto body = brelk::production_main(process);
  brelk::Status result = body ? brelk::run_on_runtime(*body) : brelk::Status(body.take_error());
  if (!result) {
    std::cerr << "Error: " << result.error().debug_form() << '\n' << std::flush;
    return 1;
  }
  return 0;
}
