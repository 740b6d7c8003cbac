// brelk: the core program. main only wires the entry to the I/O threads.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/entry.h"
#include "cli/io_threads.h"

namespace {

// Ends the process once its output is flushed, without the static
// destructors and the libraries' finalisers: those only free memory the
// kernel takes back anyway, and running them pages in about half a megabyte
// of code (a page of each library, with the neighbours each fault brings)
// at the moment the process would reach its largest size. The command has
// finished by then, and what is left only holds memory.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  auto process = brelk::ProcessArgs::from_main(argc, argv);
  auto body = brelk::entry_main(process);
  brelk::Status result = body ? brelk::run_on_io_threads(*body) : brelk::Status(body.take_error());
  if (!result) {
    std::cerr << "Error: " << result.error().debug_form() << '\n' << std::flush;
    end_process(1);
  }
  end_process(0);
}
