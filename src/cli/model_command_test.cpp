// `brelk model` through the real program.
#include <string>

#include <gtest/gtest.h>

#include "cli/model_command.h"
#include "tests/support/command_home.h"

namespace brelk {
namespace {

using testing::CommandHome;

// A directory stands where the config file belongs, so reading it as a file would fail. Exit code
// 0 shows that help never gets that far.
TEST(ModelCommand, UsageNeedsNoConfiguration) {
  CommandHome home;
  ASSERT_TRUE(make_directories(home.file()));
  auto r = home.run("model", {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kModelUsage);
  EXPECT_EQ(r.out,
            "brelk model [slug] — без аргумента показать текущую модель, со slug — сменить в "
            "конфиге\n");
}

TEST(ModelCommand, ShowsTheModelInForce) {
  CommandHome home;
  auto r = home.run("model", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Having no model configured is not an error: the output is an empty line and the exit code is
  // 0.
  EXPECT_EQ(r.out, "\n");
  ASSERT_TRUE(write_file(home.file(),
                         "model = \"top\"\nactive_provider = \"p\"\n"
                         "[providers.p]\nbase_url = \"https://p\"\nmodel = \"from-profile\"\n"));
  r = home.run("model", {});
  // The active profile's model hides the top-level "top".
  EXPECT_EQ(r.out, "from-profile\n");
}

// The slug is trimmed for the file but echoed with its spaces. The edit replaces just the value,
// so the comment line above and the one after the value both survive.
TEST(ModelCommand, SetsTheFirstSlugTrimmedAndPrintsItAsTyped) {
  CommandHome home;
  ASSERT_TRUE(write_file(home.file(), "# mine\nmodel = \"old\"  # keep\n"));
  auto r = home.run("model", {"  vendor/new ", "ignored"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "  vendor/new \n(" + home.file().string() + ")\n");
  EXPECT_EQ(CommandHome::text(home.file()), "# mine\nmodel = \"vendor/new\"  # keep\n");
  EXPECT_EQ(home.run("model", {}).out, "vendor/new\n");

  // --config names another file.
  auto other = home.dir() / "other.toml";
  // other.toml does not exist beforehand: loading a missing file succeeds, and the edit creates it
  // with the model line alone.
  r = home.run("model", {"--config", other.string(), "m2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "m2\n(" + other.string() + ")\n");
  EXPECT_EQ(CommandHome::text(other), "model = \"m2\"\n");
}

// In the first case the active profile sets its own model, so a new top-level one would have no
// effect and is refused. The message says «work» although the config has spaces around the name,
// so the name is trimmed. In the second case the slug is nothing but whitespace.
TEST(ModelCommand, RefusalsLeaveTheFileAlone) {
  CommandHome home;
  const std::string profiled =
      "model = \"top\"\nactive_provider = \" work \"\n"
      "[providers.work]\nbase_url = \"https://w\"\nmodel = \"wm\"\n";
  struct Case {
    std::string before, slug, message;
  } cases[] = {
      {profiled, "other",
       "модель задаёт активный профиль «work»: меняй её в профиле (brelk providers, раздел "
       "«провайдеры» в вебе) или переключись на другой"},
      {"model = \"top\"\n", " \t ", "пустой slug модели"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(home.file(), c.before));
    auto r = home.run("model", {c.slug});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: \"" + c.message + "\"\n");
    // A refused edit must leave the file byte for byte as it was.
    EXPECT_EQ(CommandHome::text(home.file()), c.before);
  }
}

}  // namespace
}  // namespace brelk
