/*
 * Runs cd_scan_target over a table of commands and expected targets, covering assignments,
 * quoting, escapes, substitutions and separators; a failure prints the command.
 */
#include "tools/cd_scan.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

// The escape cases come as a pair: in `echo \; cd esc` the semicolon is escaped, so all is one
// echo segment without a target. In `echo \\; cd esc` the backslashes pair up, the semicolon
// separates, and the target is "esc".
TEST(CdScan, FindsTheLastPlainCd) {
  struct Case {
    const char* command;
    std::optional<std::string> target;
  } cases[] = {
      {"cd src && make", "src"},
      {"cd a; cd b", "b"},
      {"FOO=1 BAR=2 cd build", "build"},
      {"1X=2 cd build", std::nullopt},
      {"_x=1 cd out", "out"},
      {"ИМЯ=1 cd dir", "dir"},
      {"=1 cd dir", std::nullopt},
      {"cd", std::nullopt},
      {"cd -", std::nullopt},
      {"cd $HOME", std::nullopt},
      {"cd ''", std::nullopt},
      {"cd `pwd`", std::nullopt},
      {"echo 'x; cd tmp'", std::nullopt},
      {"echo \"x; cd tmp\"", std::nullopt},
      {"echo $(cd /tmp; pwd); cd lib", "lib"},
      {"echo $(cd /tmp; (pwd)); cd lib", "lib"},
      {"(cd sub)", std::nullopt},
      {"cd 'my dir'", "my dir"},
      {"cd \"a\"'b'", "ab"},
      {"cd\tx", "x"},
      {"make\ncd out", "out"},
      {"true || cd y", "y"},
      {"cd a | cd b & cd c", "c"},
      {"cd one two", "one"},
      {"echo \\; cd esc", std::nullopt},
      {"echo \\\\; cd esc", "esc"},
      {"cd a\\;b", "a\\;b"},
      {"cd x; cd", "x"},
      {"cd x \\", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(cd_scan_target(c.command), c.target) << c.command;
}

}  // namespace
}  // namespace brelk
