/*
 * Runs real commands through an ssh test target and compares the texts that run_ssh and remote_os
 * return, for success, a failing command, a dead host and an ssh that can't be started. The
 * encoding of PowerShell scripts needs no target and is tested apart, first byte by byte and then
 * by decoding whole commands with system tools.
 */
#include "remote.h"

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "client_commands.h"
#include "deploy.h"
#include "scoped_env.h"
#include "ssh_target.h"
#include "tests/support/child.h"

namespace brelk::desk {
namespace {

using testing::ScopedEnv;
using testing::SshTarget;

// One target serves the whole suite, while PATH is set anew for each test, with the target's
// bin_dir first so that `ssh` is looked up there. The initializer of path_ uses target_, which
// works because SetUpTestSuite runs before the first fixture is built.
class RemoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { target_ = new SshTarget(); }
  static void TearDownTestSuite() {
    delete target_;
    target_ = nullptr;
  }
  static SshTarget* target_;
  ScopedEnv path_{"PATH", target_->bin_dir().string() + ":/usr/bin:/bin"};
};
SshTarget* RemoteTest::target_ = nullptr;

// The doubled backslashes leave the escapes to the remote printf. Leading spaces, the space before
// the line end and the final empty line must all survive; only the two carriage returns go.
TEST_F(RemoteTest, SuccessKeepsTheOutputUntrimmedWithoutCarriageReturns) {
  auto out = run_ssh("desktarget", "printf '  a\\r\\nб \\r\\n\\n'");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "  a\nб \n\n");
}

TEST_F(RemoteTest, FailureReportsTheFirstSixLinesOfErrorOutputAndCommand) {
  struct Case {
    std::string command;
    std::string text;
  };
  // Five error lines and the command make exactly six; the spaces around each line are there to be
  // trimmed.
  const std::string five = "for i in 1 2 3 4 5; do echo \"  e$i \" >&2; done; exit 3";
  // Six of the seven error lines fill the limit, so neither e7 nor the command appears.
  const std::string seven = "for i in 1 2 3 4 5 6 7; do echo e$i >&2; done; exit 4";
  // out1 is printed first but reported second, because standard error goes ahead of standard
  // output. The blank lines in between take no place among the six.
  const std::string mixed = "echo out1; printf 'err1\\r\\n\\n  \\n' >&2; exit 9";
  const Case cases[] = {
      {five, "на desktarget команда не прошла (код 3): e1 | e2 | e3 | e4 | e5 | " + five},
      {seven, "на desktarget команда не прошла (код 4): e1 | e2 | e3 | e4 | e5 | e6"},
      {mixed, "на desktarget команда не прошла (код 9): err1 | out1 | " + mixed},
  };
  for (const auto& c : cases) {
    auto out = run_ssh("desktarget", c.command);
    ASSERT_FALSE(out.ok()) << c.command;
    EXPECT_EQ(out.error().message(), c.text);
  }
}

// 255 is the code ssh itself exits with when it can't connect. Both probes of remote_os fail here,
// and the error of the first is the one passed on.
TEST_F(RemoteTest, AnUnreachableHostIsTheFailureOfSsh) {
  auto out = run_ssh("deadtarget", "true");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().message().starts_with("на deadtarget команда не прошла (код 255): "))
      << out.error().message();
  auto os = remote_os("deadtarget");
  ASSERT_FALSE(os.ok());
  EXPECT_TRUE(os.error().message().starts_with("ssh до deadtarget не работает: на deadtarget"))
      << os.error().message();
}

TEST_F(RemoteTest, ASshThatCannotStartIsNamed) {
  // Replaces the fixture's PATH for this test, so no `ssh` is found. The text then starts with
  // "ssh" and the host, not with the wording for a command that failed.
  ScopedEnv no_ssh("PATH", "/nonexistent");
  auto out = run_ssh("desktarget", "true");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().message().starts_with("ssh desktarget: ")) << out.error().message();
}

// Here `cmd` fails and `uname -s` answers, so the second probe decides.
TEST_F(RemoteTest, AUnixTargetWithoutCmdIsUnix) {
  auto os = remote_os("desktarget");
  ASSERT_TRUE(os.ok()) << os.error().message();
  EXPECT_EQ(*os, RemoteOs::kUnix);
}

TEST(PowerShellCommand, CarriesTheScriptAsBase64OfUtf16le) {
  // Strings with a zero byte are given their length, as a plain literal would end at that byte.
  // The four units cover ASCII, a two-byte letter, a surrogate pair and an invalid byte, which
  // becomes U+FFFD.
  const std::pair<std::string, std::string> units[] = {
      {"A", std::string("A\0", 2)},
      {"Ж", "\x16\x04"},
      {"😀", std::string("\x3D\xD8\x00\xDE", 4)},
      {"\xFF", "\xFD\xFF"},
  };
  for (const auto& [text, bytes] : units) EXPECT_EQ(utf16le(text), bytes) << text;

  // Decoded by a program of its own, the command gives the script back.
  for (std::string script : {std::string(kWindowsStopScript), windows_port_check_script(9227),
                             std::string("'привет 😀'; $x = \"a\"")}) {
    const std::string command = powershell_command(script);
    const std::string prefix = "powershell -NoProfile -EncodedCommand ";
    ASSERT_TRUE(command.starts_with(prefix));
    const std::string encoded = command.substr(prefix.size());
    // The encoded part must be one unbroken word, or the remote shell would split it into several
    // arguments.
    EXPECT_EQ(encoded.find_first_of("\n\r "), std::string::npos);
    // base64 and iconv undo the encoding without using utf16le, so a mistake there can't cancel
    // itself out. The extra "sh" fills $0, which makes the encoded text $1.
    auto r = brelk::testing::run_child(
        {"/bin/sh", "-c", "printf '%s' \"$1\" | base64 -d | iconv -f UTF-16LE -t UTF-8", "sh", encoded},
        {.env = {{"PATH", "/usr/bin:/bin"}}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, script);
  }
}

}  // namespace
}  // namespace brelk::desk
