// `brelk memory` through the real program.
#include <string>

#include <gtest/gtest.h>

#include "cli/memory_command.h"
#include "tests/support/command_home.h"

namespace brelk {
namespace {

using testing::CommandHome;

// The config holds an unclosed table header and "bogus" is no valid word, so exit code 0 shows
// that help returns before either is looked at.
TEST(MemoryCommand, UsageNeedsNoConfiguration) {
  CommandHome home;
  ASSERT_TRUE(write_file(home.file(), "[memory\n"));
  auto r = home.run("memory", {"--h", "bogus"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kMemoryUsage);
  // The literal pins the wording. The check against kMemoryUsage alone would still pass if the
  // constant changed.
  EXPECT_EQ(r.out,
            "brelk memory [on|off] [recall always|session|off] [retain on|off]\n"
            "  без аргументов — показать состояние; аргументы правят конфиг\n");
}

TEST(MemoryCommand, ShowsTheSettingsInForce) {
  CommandHome home;
  auto r = home.run("memory", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This test has written no config yet, so these are the defaults, with a program set.
  EXPECT_EQ(r.out, "enabled=true\nrecall=always\nretain=true\ncmd=memory\n");
  ASSERT_TRUE(write_file(home.file(), "[memory]\nenabled = false\nrecall = \"off\"\n"));
  r = home.run("memory", {});
  // Once a [memory] table exists without cmd, no program is filled in, while the absent retain
  // still defaults to true.
  EXPECT_EQ(r.out, "enabled=false\nrecall=off\nretain=true\ncmd=(нет)\n");
}

// The file starts without a [memory] table. The edit that creates it also writes cmd = "memory",
// since a table without cmd would show no program.
TEST(MemoryCommand, EditsApplyInOrderAndTheNewTableKeepsTheProgram) {
  CommandHome home;
  ASSERT_TRUE(write_file(home.file(), "model = \"m\"\n"));
  auto r = home.run("memory", {"off", "recall", "session"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, home.file().string() + "\n");
  EXPECT_EQ(CommandHome::text(home.file()),
            "model = \"m\"\n\n[memory]\ncmd = \"memory\"\nenabled = false\nrecall = \"session\"\n");
  EXPECT_EQ(home.run("memory", {}).out, "enabled=false\nrecall=session\nretain=true\ncmd=memory\n");

  // "retain" takes the first "off"; the second "off" and the "on" both set enabled, and the later
  // one wins.
  r = home.run("memory", {"retain", "off", "off", "on"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CommandHome::text(home.file()),
            "model = \"m\"\n\n[memory]\ncmd = \"memory\"\nenabled = true\nrecall = \"session\"\n"
            "retain = false\n");
}

// Three of the rows begin with a valid word, so an unchanged file proves that nothing is written
// until the whole line has parsed.
TEST(MemoryCommand, BadArgumentsWriteNothing) {
  CommandHome home;
  const std::string original = "[memory]\ncmd = \"m\"  # mine\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"on", "recall"}, "memory recall: нужен режим"},
      {{"recall", "ALWAYS"}, "memory recall: неизвестный режим ALWAYS"},
      {{"off", "retain"}, "memory retain: нужен on|off"},
      {{"retain", "yes"}, "memory retain: неизвестно yes"},
      {{"on", "sometimes"}, "memory: непонятный аргумент sometimes"},
      {{"-h"}, "memory: непонятный аргумент -h"},
      {{"On"}, "memory: непонятный аргумент On"},
  };
  for (const auto& c : cases) {
    // The file is put back before each case, so one case can't hide the effects of another.
    ASSERT_TRUE(write_file(home.file(), original));
    auto r = home.run("memory", c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: \"" + c.message + "\"\n");
    EXPECT_EQ(CommandHome::text(home.file()), original);
  }
}

}  // namespace
}  // namespace brelk
