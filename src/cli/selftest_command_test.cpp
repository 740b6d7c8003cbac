// `brelk selftest` through the real program.
#include "cli/selftest_command.h"

#include <gtest/gtest.h>

#include "tests/support/command_home.h"

namespace brelk {
namespace {

using testing::CommandHome;

TEST(SelftestCommand, AlwaysRefusesWithWhatToRunInstead) {
  CommandHome home;
  // An unclosed array: if the command loaded its configuration, a parse error would appear in
  // place of the expected text.
  ASSERT_TRUE(write_file(home.file(), "tools_dir = [\n"));  // never read
  // No arguments, an option with a value, and a positional beside a flag must give the same
  // refusal, so no argument error may come first.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--config", "/nowhere"}, {"all", "--json"}}) {
    auto out = home.run("selftest", args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err,
              "Error: \"brelk selftest проверяет argv/stdin-контракт тулов на sh-скриптах и на "
              "этой платформе не поддерживается; на Linux проверяй `brelk-build test` и живой "
              "ход в приложении\"\n");
  }
}

}  // namespace
}  // namespace brelk
