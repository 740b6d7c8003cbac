/*
 * Runs the address and token rules, the connection file and the shell commands against a temporary
 * directory and a recorded window, so no display is needed. Fixture ties a fresh Daemon to a file
 * path and to two hooks that log their calls in Window. Tests send commands through run or
 * answer_bridge_message, then look at the answer, the Daemon, the disk and the log. Table tests
 * name the failing row through SCOPED_TRACE.
 */
#include "shell_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// Exactly 32 bytes, the shortest token accepted; the rows with 31 letters sit just below the
// limit. The parentheses matter: braces would make a two-character string out of 32 and 'a'.
const std::string kShellToken(32, 'a');
const std::string kAddressError = "адрес должен начинаться с http:// или https://";
const std::string kTokenError = "токен подозрительно короткий";

// lstat reports on the path itself rather than a symlink's target. The mask drops the file type
// bits, so the result compares directly with values such as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(RemoteConnection, AddressAndTokenRules) {
  struct Case {
    std::string base_url, token;
    std::string address_or_error;  // the stored address, or the error text
    std::string stored_token = kShellToken;
  } cases[] = {
      {"  http://127.0.0.1:7420///  ", kShellToken, "http://127.0.0.1:7420"},
      {"\u00a0\u3000https://core.example\u2028", kShellToken, "https://core.example"},
      {"\thttps://core.example/base/\n", "  " + kShellToken + "\t", "https://core.example/base"},
      {"http://h\\", kShellToken, "http://h\\"},  // only "/" is removed
      {"https://h/ /", kShellToken, "https://h/ "},
      {"HTTP://h", kShellToken, kAddressError},
      {"Https://h", kShellToken, kAddressError},
      {"127.0.0.1:7420", kShellToken, kAddressError},
      {"http://", kShellToken, kAddressError},
      {"https:///", kShellToken, kAddressError},
      {"ftp://h", kShellToken, kAddressError},
      {"", kShellToken, kAddressError},
      {"   ", kShellToken, kAddressError},
      {"http://h", std::string(31, 'a'), kTokenError},
      {"http://h", "  " + std::string(31, 'a') + " \u00a0", kTokenError},
      {"http://h", "ab cd" + std::string(27, 'x'), "http://h", "ab cd" + std::string(27, 'x')},
      {"http://h", "абвгдежзийклмноп", "http://h", "абвгдежзийклмноп"},  // 16 letters, 32 bytes
      {"http://h", "абвгдежзийклмно", kTokenError},                      // 30 bytes
      {"HTTP://h", "short", kAddressError},                              // the address is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url + " | " + c.token);
    auto r = remote_connection(c.base_url, c.token);
    // The error texts double as markers: a row whose third column equals one of them expects a
    // refusal, any other text is the address to be stored.
    if (c.address_or_error == kAddressError || c.address_or_error == kTokenError) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.address_or_error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->base_url, c.address_or_error);
      EXPECT_EQ(r->token, c.stored_token);
    }
  }
}

TEST(ConnectionFile, TextAndItsReadBack) {
  // The quote, the backslash and the line feed each need a JSON escape. Filling the struct
  // directly passes by the checks of remote_connection, so the writer is tested on values the
  // command might not produce.
  Connection c{"http://h:1/a\"b\\c", "tok\nen" + kShellToken};
  std::string text = connection_file_text(c);
  EXPECT_EQ(text, "{\n  \"base_url\": \"http://h:1/a\\\"b\\\\c\",\n  \"token\": \"tok\\nen" +
                      kShellToken + "\"\n}");
  EXPECT_EQ(parse_connection_text(text), c);
  EXPECT_EQ(connection_file_text({"https://ядро", kShellToken}),
            "{\n  \"base_url\": \"https://ядро\",\n  \"token\": \"" + kShellToken + "\"\n}");
}

// Keeps the hook calls in order. open_result starts out as success; a test assigns an error to it
// to make the next openings fail.
struct Window {
  std::vector<std::string> calls;
  Status open_result;
};

// Members are initialized in the order declared, so home and daemon must stand before context,
// which uses both. The hooks capture this, so a Fixture has to stay where it was built: a copy's
// hooks would still log into the first one's window.
struct Fixture {
  TempDir home;
  Daemon daemon;
  Window window;
  // Neither "cfg" nor "app" is created here, so a test can tell from the disk whether a command
  // tried to store anything.
  ShellCommandContext context{daemon, home.path() / "cfg" / "app" / "connection.json",
                              [this] { window.calls.push_back("destroy"); },
                              [this](const Connection& c, bool remote) {
                                // Logged before the result is returned, so a failed opening leaves
                                // its entry too.
                                window.calls.push_back("open " + c.base_url + " " + c.token +
                                                       (remote ? " remote" : " own"));
                                return window.open_result;
                              }};

  // Calls the dispatcher directly, without a bridge key. Malformed args make the parser throw,
  // which fails the test instead of looking like a refusal.
  Result<std::string> run(std::string_view name, std::string_view args = "{}") {
    return handle_shell_command(name, boost::json::parse(args).as_object(), context);
  }
  fs::path file() const { return *context.connection_file; }
};

TEST(ShellCommands, SetRemoteWritesThePrivateFileThenTheState) {
  Fixture f;
  // Address and token are both padded, so the file and the Daemon must each hold the trimmed
  // values, with the port kept and the three slashes gone.
  auto r = f.run("set_remote", R"({"baseUrl": " https://core.example:8443/// ", "token": "  )" +
                                   kShellToken + R"( "})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "null");
  auto text = read_file(f.file());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"base_url\": \"https://core.example:8443\",\n  \"token\": \"" + kShellToken +
                       "\"\n}");
  EXPECT_EQ(mode_of(f.file()), 0600u);
  EXPECT_EQ(mode_of(f.file().parent_path()), 0700u);
  // The temp file was renamed over the target, so none may be left beside it.
  EXPECT_FALSE(fs::exists(f.file().parent_path() / "connection.tmp"));
  EXPECT_EQ(f.daemon.connection(), (Connection{"https://core.example:8443", kShellToken}));
  EXPECT_TRUE(f.daemon.remote());
  EXPECT_TRUE(f.window.calls.empty()) << "the window waits for reopen";

  auto shown = f.run("connection");
  ASSERT_TRUE(shown.ok());
  // The page gets compact JSON, unlike the indented text in the file, though the fields and their
  // order agree.
  EXPECT_EQ(*shown, R"({"base_url":"https://core.example:8443","token":")" + kShellToken + R"("})");
}

TEST(ShellCommands, RefusedArgumentsChangeNothing) {
  // Where both arguments are bad, the error names baseUrl, since it is read first. A token's
  // length is judged only once both are strings and the address has passed.
  struct Case {
    std::string args, error;
  } cases[] = {
      {R"({})", "команда set_remote: нет аргумента baseUrl"},
      {R"({"token": "x"})", "команда set_remote: нет аргумента baseUrl"},
      {R"({"baseUrl": 1, "token": "x"})", "команда set_remote: аргумент baseUrl должен быть строкой"},
      {R"({"baseUrl": "http://h"})", "команда set_remote: нет аргумента token"},
      {R"({"baseUrl": "http://h", "token": null})",
       "команда set_remote: аргумент token должен быть строкой"},
      {R"({"baseUrl": null, "token": 5})", "команда set_remote: аргумент baseUrl должен быть строкой"},
      {R"({"baseUrl": "HTTP://h", "token": ")" + kShellToken + R"("})", kAddressError},
      {R"({"baseUrl": "http://h", "token": "short"})", kTokenError},
  };
  // One fixture serves all the rows: as none may change anything, the starting state has to
  // survive to the last.
  Fixture f;
  // The setter applies no length rule, so this short token is accepted; being unlike any row's
  // values, it would show an overwrite.
  f.daemon.set_connection(Connection{"http://127.0.0.1:1", "own"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = f.run("set_remote", c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // Even the directory must be absent, which shows that the refusal came before any step of
    // storing.
    EXPECT_FALSE(fs::exists(f.file().parent_path()));
    EXPECT_EQ(f.daemon.connection(), (Connection{"http://127.0.0.1:1", "own"}));
    EXPECT_FALSE(f.daemon.remote());
  }
}

TEST(ShellCommands, AStaleTempFileOrAWideDirectoryIsMendedOnWrite) {
  Fixture f;
  fs::create_directories(f.file().parent_path());
  // Set explicitly because the mode a new directory gets depends on the process's umask.
  fs::permissions(f.file().parent_path(), fs::perms(0755));
  // Were this file not removed first, the exclusive create would fail silently and the target
  // below would still read "old".
  ASSERT_TRUE(write_file(f.file().parent_path() / "connection.tmp", "half"));
  ASSERT_TRUE(write_file(f.file(), "old"));
  ASSERT_TRUE(f.run("set_remote", R"({"baseUrl": "http://h", "token": ")" + kShellToken + R"("})").ok());
  EXPECT_EQ(*read_file(f.file()), connection_file_text({"http://h", kShellToken}));
  EXPECT_EQ(mode_of(f.file()), 0600u);
  EXPECT_EQ(mode_of(f.file().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(f.file().parent_path() / "connection.tmp"));
}

TEST(ShellCommands, FileFailuresAreSilent) {
  Fixture f;
  // The data directory's place is taken by a file: nothing can be written.
  fs::create_directories(f.file().parent_path().parent_path());
  // A regular file now stands where the directory should be, so neither the temp file nor the
  // target can be created under it.
  ASSERT_TRUE(write_file(f.file().parent_path(), "not a directory"));
  auto r = f.run("set_remote", R"({"baseUrl": "http://h", "token": ")" + kShellToken + R"("})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The failed write does not hold back the state: the Daemon takes the new connection for this
  // run all the same.
  EXPECT_EQ(f.daemon.connection(), (Connection{"http://h", kShellToken}));
  EXPECT_TRUE(f.run("clear_remote").ok());
  EXPECT_FALSE(f.daemon.connection());

  // No place for the file at all.
  f.context.connection_file.reset();
  // Without a path, storing and removing return at once, and the commands act on the Daemon alone.
  EXPECT_TRUE(f.run("set_remote", R"({"baseUrl": "http://h", "token": ")" + kShellToken + R"("})").ok());
  EXPECT_TRUE(f.daemon.remote());
  EXPECT_TRUE(f.run("clear_remote").ok());
  EXPECT_FALSE(f.daemon.remote());
}

TEST(ShellCommands, ClearRemoteThenReopenHasNoConnection) {
  Fixture f;
  ASSERT_TRUE(f.run("set_remote", R"({"baseUrl": "http://h", "token": ")" + kShellToken + R"("})").ok());
  ASSERT_TRUE(fs::exists(f.file()));
  auto cleared = f.run("clear_remote");
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(*cleared, "null");
  EXPECT_FALSE(fs::exists(f.file()));
  EXPECT_FALSE(f.daemon.connection());
  EXPECT_FALSE(f.daemon.remote());
  // The file is already gone, and the outcome of removing it is ignored, so clearing twice gives
  // the same answer.
  EXPECT_TRUE(f.run("clear_remote").ok()) << "no file is no failure";
  EXPECT_EQ(*f.run("connection"), "null");

  auto r = f.run("reopen");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "нет соединения");
  EXPECT_TRUE(f.window.calls.empty()) << "the window stays as it was";
}

TEST(ShellCommands, ReopenDestroysTheOldWindowBeforeOpeningTheNew) {
  Fixture f;
  // Set past the command, so the remote flag keeps its initial false and the first reopen logs
  // "own"; after set_remote the same command logs "remote".
  f.daemon.set_connection(Connection{"http://127.0.0.1:9", "own-token"});
  ASSERT_TRUE(f.run("reopen").ok());
  ASSERT_TRUE(f.run("set_remote", R"({"baseUrl": "http://p", "token": ")" + kShellToken + R"("})").ok());
  ASSERT_TRUE(f.run("reopen").ok());
  // Opening fails from here on. The old window is destroyed before that is known, so the third
  // reopen still adds both its entries, making six in the log.
  f.window.open_result = Error("окно main уже открыто");
  auto failed = f.run("reopen");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "окно main уже открыто");
  EXPECT_EQ(f.window.calls,
            (std::vector<std::string>{"destroy", "open http://127.0.0.1:9 own-token own", "destroy",
                                      "open http://p " + kShellToken + " remote", "destroy",
                                      "open http://p " + kShellToken + " remote"}));
}

TEST(BridgeMessages, OnlyKeyedMessagesWithANameAndArgumentObject) {
  // The third column is the text that comes back, whether result or error. Absent, null and empty
  // args are equal, while an array is refused; the row with two empty keys shows that matching is
  // not enough when no key was set.
  struct Case {
    std::string message, key, result_or_error;
  } cases[] = {
      {R"({"command": "connection", "args": {}, "key": "k1"})", "k1", "null"},
      {R"({"command": "connection", "key": "k1"})", "k1", "null"},
      {R"({"command": "connection", "args": null, "key": "k1"})", "k1", "null"},
      {R"({"command": "connection", "args": {}})", "k1",
       "команды принимаются только от страницы приложения"},
      {R"({"command": "connection", "args": {}, "key": "k2"})", "k1",
       "команды принимаются только от страницы приложения"},
      {R"({"command": "connection", "args": {}, "key": 1})", "k1",
       "команды принимаются только от страницы приложения"},
      {R"({"command": "connection", "args": {}, "key": ""})", "",
       "команды принимаются только от страницы приложения"},
      {R"({"command": "set_remote", "args": [], "key": "k1"})", "k1",
       "команда set_remote: аргументы должны быть объектом"},
      {R"({"command": "Connection", "args": {}, "key": "k1"})", "k1",
       "неизвестная команда окна: Connection"},
      {R"({"command": "open_devtools", "key": "k1"})", "k1", "неизвестная команда окна: open_devtools"},
      {R"({"args": {}, "key": "k1"})", "k1", "команда окна без имени"},
      {R"({"command": 7, "key": "k1"})", "k1", "команда окна без имени"},
      {R"("connection")", "k1", "команда окна не прочитана"},
      {"", "k1", "команда окна не прочитана"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each row gets a new fixture with no connection held, which is why the accepted messages
    // answer "null".
    Fixture f;
    auto r = answer_bridge_message(c.message, c.key, f.context);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.result_or_error);
    EXPECT_TRUE(f.window.calls.empty());
  }
}

TEST(BridgeMessages, AnUnkeyedSetRemoteStoresNothing) {
  Fixture f;
  // The address and token would both be accepted, so the missing key is all that stops this
  // command.
  auto r = answer_bridge_message(
      R"({"command": "set_remote", "args": {"baseUrl": "http://evil", "token": ")" + kShellToken +
          R"("}})",
      "k1", f.context);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(f.file()));
  EXPECT_FALSE(f.daemon.connection());
}

}  // namespace
}  // namespace brelk
