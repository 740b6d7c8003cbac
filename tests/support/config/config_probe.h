// For tests: runs config_probe in a child with exactly the given environment
// and reads back its "name=value" lines.
#ifndef BRELK_TESTS_SUPPORT_CONFIG_CONFIG_PROBE_H_
#define BRELK_TESTS_SUPPORT_CONFIG_CONFIG_PROBE_H_

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace brelk::testing {

// The values are keyed by name, so their printed order is lost. An exit_code of -1 means no child
// result has been stored yet.
struct ProbeOutput {
  int exit_code = -1;
  std::map<std::string, std::string> values;
  std::string err;
};

inline ProbeOutput run_config_probe(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env,
                                    const std::string& exe = BRELK_CONFIG_PROBE,
                                    const std::filesystem::path& cwd = {}) {
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.env = env;
  options.cwd = cwd;
  ChildResult child = run_child(argv, options);
  ProbeOutput out;
  out.exit_code = child.exit_code;
  out.err = child.err;
  std::istringstream lines(child.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    // Splits at the first "=": "key=a=b" gives the name "key" and the value "a=b". A line without
    // "=" is dropped, so the rest of a value that held a newline is lost or read as another name.
    // A repeated name keeps its last value.
    if (eq != std::string::npos) out.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_CONFIG_CONFIG_PROBE_H_
