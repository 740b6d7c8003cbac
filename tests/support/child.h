// Runs a program to completion for a test: an explicit argv and environment
// (nothing inherited), optional stdin, captured stdout and stderr.
#ifndef BRELK_TESTS_SUPPORT_CHILD_H_
#define BRELK_TESTS_SUPPORT_CHILD_H_

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brelk::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::map<std::string, std::string> env;
  std::string stdin_text;
  std::filesystem::path cwd;
  // Only for a test of the sanitizers themselves: their report is not
  // passed on (see pass_on_sanitizer_report).
  bool sanitizer_report_expected = false;
};

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Writes what `program` wrote to its standard error to the test's own when a
// sanitizer reported there: CTest fails a test whose output holds a report
// (cmake/brelk.cmake, by the same marks), also one that looks only at the
// program's answer. Every launcher here calls it once its program has ended.
void pass_on_sanitizer_report(const std::string& program, const std::string& err);

// The brelk executable built next to the tests.
std::string brelk_exe();

// The last line of a program's standard error: where its error goes, after
// its notices.
std::string last_line(const std::string& err);

// Waits up to five seconds for `pid` to be gone (a zombie counts as gone: its
// reaping belongs to whoever adopted it). True when it went.
bool wait_process_gone(long pid);

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_CHILD_H_
