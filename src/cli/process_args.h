// The process's own arguments, captured once in main and passed down.
#ifndef BRELK_CLI_PROCESS_ARGS_H_
#define BRELK_CLI_PROCESS_ARGS_H_

#include <optional>
#include <string>
#include <vector>

namespace brelk {

struct ProcessArgs {
  std::optional<std::string> argv0;
  std::vector<std::string> args;  // after the program path; args[0] is the command word

  static ProcessArgs from_main(int argc, char** argv);
};

// The final component of argv0 (separators "\" and "/"), extension included;
// empty when there is none.
std::string program_name(const ProcessArgs& process);

}  // namespace brelk

#endif  // BRELK_CLI_PROCESS_ARGS_H_
