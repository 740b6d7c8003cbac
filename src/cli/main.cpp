// brelk: the core program. main only wires the entry to the I/O threads.
#include <iostream>

#include "cli/entry.h"
#include "cli/io_threads.h"

int main(int argc, char** argv) {
  auto process = brelk::ProcessArgs::from_main(argc, argv);
  auto body = brelk::entry_main(process);
  brelk::Status result = body ? brelk::run_on_io_threads(*body) : brelk::Status(body.take_error());
  if (!result) {
    std::cerr << "Error: " << result.error().debug_form() << '\n' << std::flush;
    return 1;
  }
  return 0;
}
