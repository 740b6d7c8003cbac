// The entry of the agent tool: exit codes, help, options, message texts and
// the context resolved from environment, configuration file and home.
#include "agent_context.h"

#include <sstream>

#include <gtest/gtest.h>

#include "agent_test_home.h"
#include "base/unicode.h"
#include "platform/directory.h"

namespace brelk::agent {
namespace {

using testing::AgentHome;

TEST(AgentEntry, ExitCodesAndTheHelp) {
  AgentHome home;
  // agent_help_text() ends without a line feed and the program adds one, so the expected output is
  // the text plus a single "\n".
  const std::string help = agent_help_text() + "\n";
  // Each row compares both streams whole, so an error must leave stdout empty. Without arguments
  // the help is printed but the code is 1, while "--help" and "-h" give 0. Options and their
  // values are taken out before the id is looked for: "wait --progress 5 --parent" has no word
  // left and lacks an id. An empty word still counts as a word, so `kill ""` is refused as a bad
  // id and not as a missing one.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 1, help, ""},
      {{"--help"}, 0, help, ""},
      {{"-h", "wait", "x"}, 0, help, ""},
      {{"help"}, 1, "", "agent: неизвестная команда help\n"},
      {{"wait", "--progress", "5", "--parent"}, 1, "", "agent wait: нужен id подагента\n"},
      {{"status"}, 1, "", "agent status: нужен id подагента\n"},
      {{"send"}, 1, "", "agent send: нужен id подагента\n"},
      {{"kill"}, 1, "", "agent kill: нужен id подагента\n"},
      {{"result", "--timeout", "5"}, 1, "", "agent result: нужен id подагента\n"},
      {{"peers"}, 1, "", "agent peers: не знаю свою сессию (нет BRELK_SESSION)\n"},
      {{"broadcast", "всем"}, 1, "", "agent broadcast: не знаю свою сессию (нет BRELK_SESSION)\n"},
      {{"start", "  ", "--timeout", "9"}, 1, "", "agent start: нужна задача\n"},
      {{"wait", "../x"}, 1, "", "agent wait: недопустимый id подагента: ../x\n"},
      {{"status", ".."}, 1, "", "agent status: недопустимый id подагента: ..\n"},
      {{"result", "a\\b"}, 1, "", "agent result: недопустимый id подагента: a\\b\n"},
      {{"send", "x/y", "текст"}, 1, "", "agent send: недопустимый id подагента: x/y\n"},
      {{"kill", ""}, 1, "", "agent kill: недопустимый id подагента: \n"},
      {{"wait", "a\tb"}, 1, "", "agent wait: недопустимый id подагента: a\tb\n"},
  };
  for (const auto& c : cases) {
    auto r = home.run(c.args);
    // The first row has no arguments, so args[0] may be read only after the empty check.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_code, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  // The refused ids formed no path: nothing was created.
  EXPECT_FALSE(std::filesystem::exists(home.mail()));
}

TEST(AgentEntry, HelpHasItsFixedHeadAndWrappedParagraphs) {
  const std::string& help = agent_help_text();
  EXPECT_TRUE(help.starts_with(
      "agent — подагенты brelk: запустить, ждать, спросить, ответить, посмотреть.\n"
      "agent start \"задача\" | wait <id> [--timeout S] [--progress S] | status <id> | result <id>\n"
      "      ask [<id>|--parent] [--timeout S] \"вопрос\" | send <id> \"текст\" | peers\n"
      "      broadcast \"текст\" | list | kill <id>\n\n"));
  // Callers add the final line feed themselves; one here would print an extra blank line.
  EXPECT_FALSE(help.ends_with("\n"));
  EXPECT_NE(help.find("Коды выхода wait: 0 — Done, 3 — истёк таймаут («ещё работает»),"),
            std::string::npos);
  std::istringstream lines(help);
  std::string line;
  int number = 0, empty = 0;
  while (std::getline(lines, line)) {
    if (++number <= 4) continue;
    if (line.empty()) ++empty;
    // Width is counted in characters because a Cyrillic letter takes two bytes in UTF-8, so a byte
    // length would reject lines that fit.
    EXPECT_LE(count_chars(line), 83u) << line;
  }
  // One blank line closes the head and two more stand further down. A new paragraph in the help
  // text changes this number.
  EXPECT_EQ(empty, 3);
}

TEST(ParseAgentArgs, OptionsAnywhereAndInvalidValuesMeanAbsent) {
  using U = std::optional<std::uint64_t>;
  // An option with a value takes the next word whatever it is: in "--timeout --parent q" the word
  // "--parent" is used up as a bad value, so parent stays false. The last occurrence decides even
  // when it is bad, so 5 followed by "x" ends as absent. One leading plus is accepted, and
  // 18446744073709551615 is the largest 64-bit value; one more is refused and does not wrap.
  // Unknown options and empty words stay positional.
  struct Case {
    std::vector<std::string> words;
    bool parent;
    U timeout;
    U progress;
    std::vector<std::string> positional;
  } cases[] = {
      {{"id", "--timeout"}, false, {}, {}, {"id"}},
      {{"--timeout", "+20", "id"}, false, 20, {}, {"id"}},
      {{"id", "--timeout", "-5"}, false, {}, {}, {"id"}},
      {{"--timeout", "18446744073709551615"}, false, UINT64_MAX, {}, {}},
      {{"--timeout", "18446744073709551616"}, false, {}, {}, {}},
      {{"--timeout", "+"}, false, {}, {}, {}},
      {{"--timeout", "1.5"}, false, {}, {}, {}},
      {{"--timeout", ""}, false, {}, {}, {}},
      {{"--timeout", "5", "--timeout", "x"}, false, {}, {}, {}},
      {{"--timeout", "--parent", "q"}, false, {}, {}, {"q"}},
      {{"--progress", "7", "id"}, false, {}, 7, {"id"}},
      {{"id", "--progress", "7"}, false, {}, 7, {"id"}},
      {{"-x", "", "--parent", "слово"}, true, {}, {}, {"-x", "", "слово"}},
  };
  for (const auto& c : cases) {
    AgentArgs a = parse_agent_args(c.words);
    // Names a failing row by its first two words; the size checks keep short rows from being read
    // past their end.
    std::string name = c.words.empty() ? "" : c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : "");
    EXPECT_EQ(a.parent, c.parent) << name;
    EXPECT_EQ(a.timeout, c.timeout) << name;
    EXPECT_EQ(a.progress, c.progress) << name;
    EXPECT_EQ(a.positional, c.positional) << name;
  }
}

TEST(ReadMessageText, WordsKeepTheirSpacesStandardInputIsTrimmed) {
  std::istringstream unused("из stdin");
  // The words win although the stream holds text. Their own outer spaces survive, and one space is
  // put between them.
  EXPECT_EQ(read_message_text({"  привет", "мир  "}, unused), "  привет мир  ");
  std::istringstream piped("\n  из stdin \t\n");
  // U+3000 is the ideographic space. It counts as white space here, so the two words join to a
  // blank text and the stream is read instead, with its line feeds and tab trimmed off the ends.
  EXPECT_EQ(read_message_text({" ", "\u3000"}, piped), "из stdin");
  // The byte 0xFF never occurs in UTF-8. One such byte discards the whole input, not just the
  // byte.
  std::istringstream invalid("bad \xff byte");
  EXPECT_EQ(read_message_text({}, invalid), "");
}

TEST(AgentContext, EnvironmentThenConfigurationThenHome) {
  AgentHome scratch;
  const auto cfg = scratch.dir() / "c.toml";
  // The rows fix the order of sources for each directory: its variable, then its key in the file,
  // then a default under the home. A variable that is set but empty still counts as set. The tilde
  // is replaced as plain text wherever it stands, so "~/m~" holds the home twice. Only top-level
  // keys matter: the number under [providers.x] spoils nothing, while a top-level `mail_dir = 5`
  // also discards a good sessions_dir.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string toml;  // written to cfg when not empty
    std::string mail;
    std::string sessions;
  } cases[] = {
      {"environment first",
       {{"BRELK_CONFIG", cfg.string()}, {"BRELK_MAIL_DIR", "/m"}, {"BRELK_SESSIONS_DIR", "/s"}},
       "mail_dir = \"/cm\"\nsessions_dir = \"/cs\"\n",
       "/m",
       "/s"},
      {"empty variable is an empty path",
       {{"BRELK_MAIL_DIR", ""}, {"HOME", "/h"}},
       "",
       "",
       "/h/.local/share/brelk/sessions"},
      {"every tilde replaced",
       {{"BRELK_CONFIG", cfg.string()}, {"HOME", "C:\\Users\\u"}},
       "mail_dir = \"~/m~\"\n",
       "C:\\Users\\u/mC:\\Users\\u",
       "C:\\Users\\u/.local/share/brelk/sessions"},
      {"a non-string key ignores the whole file",
       {{"BRELK_CONFIG", cfg.string()}, {"HOME", "/h"}},
       "mail_dir = 5\nsessions_dir = \"/cs\"\n",
       "/h/.local/share/brelk/mail",
       "/h/.local/share/brelk/sessions"},
      {"a TOML error ignores the file",
       {{"BRELK_CONFIG", cfg.string()}, {"HOME", "/h"}},
       "sessions_dir = \"/cs\"\nmail_dir = \n",
       "/h/.local/share/brelk/mail",
       "/h/.local/share/brelk/sessions"},
      {"other keys and tables do not matter",
       {{"BRELK_CONFIG", cfg.string()}, {"HOME", "/h"}},
       "model = 3\nsessions_dir = \"/cs\"\n[providers.x]\nmail_dir = 1\n",
       "/h/.local/share/brelk/mail",
       "/cs"},
      {"no home at all", {}, "", "/.local/share/brelk/mail", "/.local/share/brelk/sessions"},
      {"USERPROFILE when HOME is unset",
       {{"USERPROFILE", "/up"}},
       "",
       "/up/.local/share/brelk/mail",
       "/up/.local/share/brelk/sessions"},
      {"an empty HOME is the home",
       {{"HOME", ""}, {"USERPROFILE", "/up"}},
       "",
       "/.local/share/brelk/mail",
       "/.local/share/brelk/sessions"},
      {"HOME that is not UTF-8 counts as unset",
       {{"HOME", "/h\xff"}, {"USERPROFILE", "/up"}},
       "",
       "/up/.local/share/brelk/mail",
       "/up/.local/share/brelk/sessions"},
  };
  for (const auto& c : cases) {
    // A row without toml text leaves no file at cfg.
    if (!c.toml.empty()) AgentHome::put(cfg, c.toml);
    auto env = c.env;
    // This lookup keeps the EnvLookup contract: a value that is not UTF-8 is reported as unset.
    // The row with the bad HOME depends on it, since the resolver then sees no HOME and moves on
    // to USERPROFILE.
    AgentContext ctx = resolve_agent_context([&env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end() || !is_valid_utf8(it->second)) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(ctx.mail_dir.string(), c.mail) << c.name;
    EXPECT_EQ(ctx.sessions_dir.string(), c.sessions) << c.name;
    // Removed so that no row reads the file of the row before it. Removing a file that does not
    // exist is not an error.
    std::filesystem::remove(cfg);
  }
}

// The same rules through the program itself: the configuration under the
// home, with "~", decides where `send` delivers and where `result` reads.
TEST(AgentContext, TheProgramFindsItsConfigurationUnderTheHome) {
  AgentHome home;
  // Both variables must go, because they outrank the configuration file and its "~" paths would
  // never be used.
  home.options.env.erase("BRELK_MAIL_DIR");
  home.options.env.erase("BRELK_SESSIONS_DIR");
  AgentHome::put(home.dir() / ".config/brelk/config.toml",
                 "mail_dir = \"~/почта\"\nsessions_dir = \"~/s\"\n");
  // A single assistant record is enough for `result`, which prints its text and a line feed.
  AgentHome::put(home.dir() / "s" / "7-1.jsonl",
                 "{\"kind\":\"assistant\",\"ts\":1,\"text\":\"ответ\",\"tool_calls\":[]}\n");

  auto sent = home.run({"send", "7-1", "привет"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "отправлено 7-1\n");
  // Delivery is checked on disk: the message must be the one entry in the recipient's "new"
  // directory under the configured mail path.
  auto names = list_directory(home.dir() / "почта" / "7-1" / "new");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u);

  auto result = home.run({"result", "7-1"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "ответ\n");
}

TEST(AgentContext, AnEmptyMailVariableMeansTheWorkingDirectory) {
  AgentHome home;
  // An empty mail directory makes the mailbox path relative, "9-9/new", so it is resolved against
  // the working directory. That is set to the scratch home, which keeps the new directories inside
  // it.
  home.options.env["BRELK_MAIL_DIR"] = "";
  home.options.cwd = home.dir();
  auto sent = home.run({"send", "9-9", "текст"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(std::filesystem::is_directory(home.dir() / "9-9" / "new"));
}

}  // namespace
}  // namespace brelk::agent
