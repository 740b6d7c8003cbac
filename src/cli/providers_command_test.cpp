// `brelk providers` through the real program.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "cli/providers_command.h"
#include "tests/support/command_home.h"

namespace brelk {
namespace {

using testing::CommandHome;

// The top level and both profiles have different URLs and models, so the output shows which source
// a value came from. Only `work` names a key variable.
const std::string kProfiles =
    "base_url = \"https://top\"\nmodel = \"tm\"\nactive_provider = \"work\"\n"
    "[providers.work]\nbase_url = \"https://w\"\nmodel = \"wm\"\nkey_env = \"WORK_KEY\"\n"
    "[providers.alt]\nbase_url = \"https://a\"\nmodel = \"am\"\n";

std::string error_line(const std::string& message) { return "Error: \"" + message + "\"\n"; }

TEST(ProvidersCommand, UsageNeedsNoConfiguration) {
  CommandHome home;
  ASSERT_TRUE(make_directories(home.file()));  // unreadable as a file
  for (std::string option : {"--help", "--h"}) {
    // The "activate" without a profile name would be refused by itself; help has to win over it.
    auto r = home.run("providers", {option, "activate"});
    EXPECT_EQ(r.exit_code, 0) << option;
    EXPECT_EQ(r.out, kProvidersUsage);
    // Spelled out again so that a change to the constant fails here as well.
    EXPECT_EQ(r.out,
              "brelk providers [list]\n"
              "  brelk providers activate <имя>   — сделать активным\n"
              "  brelk providers key <имя> <ключ>  — положить ключ в .env (не в конфиг)\n");
  }
  // The same home without a help option now fails on the directory, which shows that the runs
  // above succeeded because they never loaded the configuration.
  auto r = home.run("providers", {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, error_line(home.file().string() + ": Is a directory"));
}

TEST(ProvidersCommand, ListingWithoutProfilesShowsTheConfigurationItself) {
  CommandHome home;
  ASSERT_TRUE(write_file(home.file(), "base_url = \"https://top\"\nmodel = \"tm\"\n"));
  auto r = home.run("providers", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "● (конфиг)\n  https://top · tm\n  ключа нет (BRELK_API_KEY)\n"
            "работает: https://top · tm\n");
  // The key is found in the environment without a key file, and the extra word after "list"
  // changes nothing.
  home.options.env["BRELK_API_KEY"] = "from-env";
  r = home.run("providers", {"list", "ignored"});
  EXPECT_EQ(r.out, "● (конфиг)\n  https://top · tm\n  ключ задан\nработает: https://top · tm\n");
}

TEST(ProvidersCommand, ListingMarksTheActiveProfile) {
  CommandHome home;
  ASSERT_TRUE(write_file(home.file(), kProfiles));
  ASSERT_TRUE(write_file(home.dotenv(), "WORK_KEY=w\n"));
  auto r = home.run("providers", {"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // `alt` is listed before `work` although the file names `work` first.
  EXPECT_EQ(r.out,
            // alt names no variable: the active profile's is in force.
            "○ alt\n  https://a · am\n  ключ задан\n"
            "● work\n  https://w · wm\n  ключ задан\n"
            "работает: https://w · wm\n");

  // A choice naming no profile marks none; the values in force still show.
  std::string missing = kProfiles;
  // The first quoted "work" is the value of active_provider, as the table header has no quotes; 6
  // is the four letters plus two quotes.
  missing.replace(missing.find("\"work\""), 6, "\"gone\"");
  ASSERT_TRUE(write_file(home.file(), missing));
  r = home.run("providers", {});
  // With no active profile to lend its variable, `alt` falls back to BRELK_API_KEY and loses its
  // key, while `work` still finds WORK_KEY by its own setting.
  EXPECT_EQ(r.out,
            "○ alt\n  https://a · am\n  ключа нет (BRELK_API_KEY)\n"
            "○ work\n  https://w · wm\n  ключ задан\n"
            "работает: https://top · tm\n");
}

TEST(ProvidersCommand, ActivateWritesTheChoiceOrRefuses) {
  CommandHome home;
  // `half` has a URL but no model, which makes it a profile that exists and still cannot be
  // activated.
  const std::string original = kProfiles + "[providers.half]\nbase_url = \"https://h\"\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"activate"}, "providers activate: нужно имя профиля"},
      {{"activate", " nope "}, "профиль «nope» не найден"},
      {{"activate", "half"},
       "профиль «half» неполный: нужны base_url и model — правь его, а не выбирай"},
      {{"switch", "alt"}, "providers: непонятная подкоманда switch (list|activate|key)"},
      {{"-h"}, "providers: непонятная подкоманда -h (list|activate|key)"},
  };
  // The file is written afresh for each case and compared in full afterwards, so a refusal that
  // changed even one byte would show. The "-h" case also fixes that a single dash makes a word,
  // not an option.
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(home.file(), original));
    auto r = home.run("providers", c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error_line(c.message));
    EXPECT_EQ(CommandHome::text(home.file()), original);
  }
  auto r = home.run("providers", {"activate", " alt "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "активен: alt\n");
  // Only the quoted value may differ after activation; the rest of the file, with the incomplete
  // profile, must come back byte for byte. The spaces around the name are not stored.
  std::string expected = original;
  expected.replace(expected.find("\"work\""), 6, "\"alt\"");
  EXPECT_EQ(CommandHome::text(home.file()), expected);
}

TEST(ProvidersCommand, KeyGoesToTheProfilesVariableInTheKeyFile) {
  CommandHome home;
  ASSERT_TRUE(write_file(home.file(), kProfiles));
  const std::string env = home.dotenv().string();

  auto r = home.run("providers", {"key", " work ", "sk-typed"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "WORK_KEY → " + env + "\n");
  EXPECT_EQ(CommandHome::text(home.dotenv()), "WORK_KEY=sk-typed\n");
  struct stat st {};
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  // The command created this file itself, and since it holds keys only the owner may read or write
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // "-" reads standard input to its end; white space around it is dropped.
  home.options.stdin_text = "  sk-from-stdin \n";
  r = home.run("providers", {"key", "work", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CommandHome::text(home.dotenv()), "WORK_KEY=sk-from-stdin\n");

  // A profile without a variable of its own uses the one in force.
  home.options.stdin_text = "";
  r = home.run("providers", {"key", "alt", "sk-alt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // `work` is the active profile, so the key given for `alt` lands in WORK_KEY and replaces the
  // one read from standard input above.
  EXPECT_EQ(r.out, "WORK_KEY → " + env + "\n");

  // A variable stored with spaces around it replaces the same entry.
  std::string spaced = kProfiles;
  // 10 is the eight letters of WORK_KEY plus its two quotes. The spaces go inside the quotes, so
  // they become part of the configured name.
  spaced.replace(spaced.find("\"WORK_KEY\""), 10, "\" WORK_KEY \"");
  ASSERT_TRUE(write_file(home.file(), spaced));
  r = home.run("providers", {"key", "work", "sk-again"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CommandHome::text(home.dotenv()), "WORK_KEY=sk-again\n");

  // Empty input removes the entry.
  r = home.run("providers", {"key", "work", "-"});
  // stdin_text has not been set again since the `alt` case, so a case added in between that
  // changes it would change this one too.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CommandHome::text(home.dotenv()), "");
}

TEST(ProvidersCommand, KeyRefusalsLeaveTheKeyFileAlone) {
  CommandHome home;
  ASSERT_TRUE(write_file(home.file(), kProfiles));
  // The comment line is there to show that a refusal does not rewrite the file, not merely that
  // the old key survives.
  ASSERT_TRUE(write_file(home.dotenv(), "# keys\nWORK_KEY=old\n"));
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text, message;
  } cases[] = {
      {{"key"}, "", "providers key: нужно имя профиля"},
      {{"key", "work"}, "", "providers key: нужен ключ (или - со stdin)"},
      {{"key", " nope ", "sk"}, "", "профиль «nope» не найден"},
      {{"key", "work", "a\nb"}, "", "ключ: перевод строки в значении недопустим"},
      {{"key", "work", "-"}, "line1\nline2\n", "ключ: перевод строки в значении недопустим"},
  };
  // The key file is written once for the whole table, so a case that altered it would make the
  // later ones fail as well. In the last case trimming drops the final line break, but the one
  // between the two lines remains and is refused.
  for (const auto& c : cases) {
    home.options.stdin_text = c.stdin_text;
    auto r = home.run("providers", c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, error_line(c.message)) << c.message;
    EXPECT_EQ(CommandHome::text(home.dotenv()), "# keys\nWORK_KEY=old\n");
  }
}

}  // namespace
}  // namespace brelk
