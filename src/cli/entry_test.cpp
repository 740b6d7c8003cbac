// The process entry and the legacy dispatcher, through the real program.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "cli/commands.h"
#include "cli/entry.h"
#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using testing::brelk_exe;
using testing::ChildOptions;
using testing::run_child;

// A scrubbed environment whose configuration and data live in `home`.
ChildOptions isolated(const TempDir& home) {
  ChildOptions o;
  // Tests that need another variable add it to `env` afterwards; HOME decides where the default
  // configuration is looked for.
  o.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
  return o;
}

TEST(Entry, TextsHaveTheirExactSizes) {
  // Sizes are bytes, not characters: each Cyrillic letter takes two in UTF-8. An edit of either
  // text has to change its number here.
  EXPECT_EQ(kHelpText.size(), 649u);
  EXPECT_EQ(kUsageText.size(), 2247u);
  EXPECT_TRUE(kUsageText.ends_with("финальный текст сессии\n"));
}

TEST(Entry, HelpWordsPrintTheHelpText) {
  TempDir home;
  // The first list is empty, the program started without arguments; "help serve" shows that words
  // after a help word are ignored.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"help", "serve"}, {"-h"}, {"--help"}}) {
    args.insert(args.begin(), brelk_exe());
    auto r = run_child(args, isolated(home));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kHelpText) << args.size();
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, UnknownWordsPrintTheUsageText) {
  TempDir home;
  // Near misses of real names: a longer word, another letter case, a lost hyphen. "-x" shows that
  // a leading dash alone does not mean help.
  for (std::string word : {"frobnicate", "runs", "RUN", "-x", "tuilocal"}) {
    // The last --session has no value, which makes the lenient parse fail. entry_main then keeps
    // the arguments as positional text, so the outcome is still the usage text and status 0.
    auto r = run_child({brelk_exe(), word, "--whatever", "--session"}, isolated(home));
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_EQ(r.out, kUsageText) << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST(CommandTable, EveryCommandIsFoundByItsNameAndOnlyThen) {
  for (std::string_view word :
       {"agents",   "build", "clients",   "config", "improve", "log",   "memory",
        "model",    "pair",  "providers", "result", "review",  "run",   "run-child",
        "selftest", "serve", "sessions",  "show",   "steer",   "sweep", "tickets",
        "tools",    "tui",   "tui-local", "verify"}) {
    const Command* command = find_command(word);
    ASSERT_NE(command, nullptr) << word;
    EXPECT_EQ(command->name, word);
  }
  // A match must be whole and exact: "Run" differs in case, "run " by a space, "tu" and "serv" are
  // beginnings of names, "tuix" runs past one. The empty word sorts before every name and "zzz"
  // after them.
  for (std::string_view word : {"", "Run", "run ", "tu", "tuix", "serv", "zzz"}) {
    EXPECT_EQ(find_command(word), nullptr) << word;
  }
}

TEST(Entry, AStrictCommandRefusesAnUnknownOptionBeforeItRuns) {
  TempDir home;
  auto r = run_child({brelk_exe(), "tui-local", "--colour"}, isolated(home));
  EXPECT_EQ(r.exit_code, 1);
  // The message is printed as a quoted string after "Error: ". Empty standard output shows that
  // the interface drew nothing before the refusal.
  EXPECT_EQ(r.err, "Error: \"unknown option --colour\"\n");
  EXPECT_EQ(r.out, "");
}

TEST(Entry, ProgramNameSelectsHelperModes) {
  TempDir home;
  // Starting the program through a link changes the name it sees without copying the binary, which
  // is all that selects a mode.
  auto link = [&](const std::string& name) {
    auto p = home.path() / name;
    std::filesystem::create_symlink(brelk_exe(), p);
    return p.string();
  };
  // "help" would print the help text under the ordinary name, so the error proves that the name is
  // judged first.
  auto sudo = run_child({link("sudo"), "help"}, isolated(home));
  EXPECT_EQ(sudo.exit_code, 1);
  EXPECT_EQ(sudo.out, "");
  EXPECT_EQ(sudo.err, "Error: \"approval: не поддержан на этой платформе\"\n");

  auto askpass = run_child({link("brelk-askpass"), "Password:"}, isolated(home));
  EXPECT_EQ(askpass.exit_code, 1);
  // Joining both streams checks in one comparison that each is empty.
  EXPECT_EQ(askpass.out + askpass.err, "");

  // Only the exact names count.
  auto suffixed = run_child({link("brelk-askpass.exe"), "help"}, isolated(home));
  EXPECT_EQ(suffixed.exit_code, 0);
  EXPECT_EQ(suffixed.out, kHelpText);
}

TEST(Entry, ConfigViewShowsDefaultsInOrder) {
  TempDir home;
  // No configuration file exists in this home, so the values are the defaults, while the first
  // line still names the path where the file would be.
  auto r = run_child({brelk_exe(), "config"}, isolated(home));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "# " + home.path().string() +
                       "/.config/brelk/config.toml\n"
                       "model = \n"
                       "subagent_model = \n"
                       "max_turns = 200\n"
                       "review_min_turns = 20\n"
                       "review_idle_seconds = 600\n"
                       "timeout_seconds = 120\n"
                       "max_result_chars = 24000\n"
                       "reduce_output = true\n"
                       "attachments = true\n"
                       "ctx_window = 1000000\n"
                       "context_budget = 0\n"
                       "context_target = 0\n"
                       "memory_enabled = true\n"
                       "memory_recall = always\n"
                       "memory_retain = true\n"
                       "memory_cmd = memory\n");
}

TEST(Entry, LegacyPathExportsTheCanonicalConfigPath) {
  TempDir home;
  auto real = home.path() / "real";
  ASSERT_TRUE(make_directories(real));
  ASSERT_TRUE(
      write_file(real / "config.toml", "model = \"m1\"\nmax_turns = 7\n[memory]\nrecall = \"off\"\n"));
  // The variable below names the link, but the output must show the directory behind it: the
  // exported path has its links resolved.
  std::filesystem::create_directory_symlink(real, home.path() / "alias");
  auto options = isolated(home);
  options.env["BRELK_CONFIG_DIR"] = (home.path() / "alias").string();
  auto r = run_child({brelk_exe(), "config"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("# " + (real / "config.toml").string() + "\nmodel = m1\n")) << r.out;
  // 7 and "off" replace the defaults 200 and "always", so the file was really read through the
  // link.
  EXPECT_NE(r.out.find("\nmax_turns = 7\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nmemory_recall = off\n"), std::string::npos);
  // A [memory] table without cmd runs no memory program.
  EXPECT_TRUE(r.out.ends_with("\nmemory_cmd = \n"));
}

TEST(Entry, ErrorsPrintTheirDebugFormAndExitOne) {
  TempDir home;
  auto dir_as_file = home.path() / "dir.toml";
  // A directory can be opened by name but not read as a file, which gives a system error with a
  // fixed text.
  ASSERT_TRUE(make_directories(dir_as_file));
  auto r = run_child({brelk_exe(), "config", "--config", dir_as_file.string()}, isolated(home));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: \"" + dir_as_file.string() + ": Is a directory\"\n");

  ASSERT_TRUE(write_file(home.path() / "bad.toml", "max_turns = -1\n"));
  r = run_child({brelk_exe(), "config", "--config", (home.path() / "bad.toml").string()},
                isolated(home));
  EXPECT_EQ(r.exit_code, 1);
  // The path prefix and the key's name are pinned, the wording between them is not.
  EXPECT_TRUE(r.err.starts_with("Error: \"" + (home.path() / "bad.toml").string() + ": ")) << r.err;
  EXPECT_NE(r.err.find("max_turns"), std::string::npos) << r.err;
}

TEST(Entry, ToolsListsBuiltinsAndRegistryAndLinksBinaries) {
  TempDir home;
  const auto tools = home.path() / "inst" / "tools";
  ASSERT_TRUE(make_directories(tools / "greet"));
  ASSERT_TRUE(
      write_file(tools / "greet" / "greet", "#!/bin/sh\necho 'Приветствие'\necho 'greet NAME'\n"));
  // Without the execute bit the file would not count as a program that can be asked for its text.
  std::filesystem::permissions(tools / "greet" / "greet", std::filesystem::perms::owner_all);
  // A tool directory without a program of the same name: it costs a notice on standard error, and
  // the command still succeeds.
  ASSERT_TRUE(make_directories(tools / "broken"));
  const auto config = home.path() / "config.toml";
  ASSERT_TRUE(write_file(config, "tools_dir = \"" + tools.string() + "\"\nsessions_dir = \"" +
                                     (home.path() / "data" / "sessions").string() + "\"\n"));
  // The links go to a "bin" directory beside the tools directory. The test does not make it, so
  // the command has to.
  const auto bin = home.path() / "inst" / "bin";

  auto r = run_child({brelk_exe(), "tools", "--config", config.string()}, isolated(home));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "[brelk] тул broken: нет исполняемого файла " +
                       (tools / "broken" / "broken").string() + "\n");
  // Only the beginning and the end of the listing are compared, which leaves the text of the
  // built-in tools free to change.
  EXPECT_TRUE(r.out.starts_with("каталог тулов: " + tools.string() + "\nPATH (дети и человек): " +
                                bin.string() + "\n\nвстроенные (ядро, всегда в схеме):\n  run\n"))
      << r.out;
  EXPECT_TRUE(
      r.out.ends_with("\nреестр (процессы в каталоге тулов):\n  greet\n    Приветствие\n"
                      "    [generic args] greet NAME\n"))
      << r.out;
  EXPECT_TRUE(path_is_file(bin / "greet"));

  auto j = run_child({brelk_exe(), "tools", "--json", "--config", config.string()}, isolated(home));
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto doc = parse_json(j.out);
  ASSERT_TRUE(doc.ok()) << j.out;
  ASSERT_EQ(doc->get_object().size(), 1u);
  const auto& list = doc->at("tools").get_array();
  // Two built-in tools come first and "greet" follows at index 2; the broken tool is left out.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].at("function").at("name"), "greet");
  // Checked on the raw text because parsing would hide the two-space indentation and the final
  // newline.
  EXPECT_TRUE(j.out.ends_with("\n  ]\n}\n"));
}

TEST(Entry, ToolsFailsWhenTheBinDirectoryCannotBeMade) {
  TempDir home;
  const auto tools = home.path() / "inst" / "tools";
  ASSERT_TRUE(make_directories(tools));
  // A regular file holds the name the command needs for its directory, so making the directory
  // fails.
  ASSERT_TRUE(write_file(home.path() / "inst" / "bin", "a file in the way"));
  const auto config = home.path() / "config.toml";
  ASSERT_TRUE(write_file(config, "tools_dir = \"" + tools.string() + "\"\n"));
  auto r = run_child({brelk_exe(), "tools", "--json", "--config", config.string()}, isolated(home));
  EXPECT_EQ(r.exit_code, 1);
  // The failure comes before any JSON is written, so a reader of standard output never gets half a
  // document.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

}  // namespace
}  // namespace brelk
