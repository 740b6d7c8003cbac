/*
 * Copies main's arguments into strings of its own and works out the program's name from argv0,
 * which production_main compares with the names of its helper modes.
 */
#include "cli/process_args.h"

#include "base/unicode.h"

namespace brelk {

ProcessArgs ProcessArgs::from_main(int argc, char** argv) {
  ProcessArgs p;
  if (argc > 0 && argv[0]) p.argv0 = argv[0];
  for (int i = 1; i < argc; ++i) p.args.emplace_back(argv[i]);
  return p;
}

std::string program_name(const ProcessArgs& process) {
  if (!process.argv0) return "";
  const std::string& path = *process.argv0;
  auto cut = path.find_last_of("/\\");
  // "/opt/x/sudo" gives "sudo"; "sudo" alone stays whole.
  std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  if (last == "." || last == "..") return "";
  return to_valid_utf8(last);
}

}  // namespace brelk
