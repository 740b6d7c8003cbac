/*
 * Checks call dispatch at two levels. The first tests exercise the pure helpers for argument
 * parsing, attachment directory names, time limits, the generic argument list and the kill note
 * with literal input. The fixture tests then send whole calls through dispatch_tool_call, with a
 * real session log, shell scripts written as registry tools and an io_context run to completion
 * for each call. The session's working directory and the log persist between calls of one test, so
 * several tests depend on their order. They need a POSIX sh and the usual command-line programs.
 */
#include "tools/dispatch.h"

#include <set>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json_write.h"
#include "log/session_paths.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"
#include "tools/context_tool.h"
#include "tools/session_cwd.h"
#include "tools/tool_contract.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// Separate copies of the texts in dispatch.cpp, where they are local to the file, so a change of
// wording has to be made in both places.
const std::string kKillNote =
    "[процесс убит сигналом (exit -1): команда не завершилась сама — убийца снаружи или\n"
    "   обёртка совпала с собственным шаблоном]";
const std::string kSelfKillHint =
    "\n[похоже на `pkill -f`: шаблон встречается в тексте самой команды, обёртка\n"
    "   убивает себя и хвост `;`-цепочки не выполняется. Убивай по pid: `pgrep -f <шаблон>\n"
    "   | grep -v $$` → kill, либо сузь шаблон до `[p]attern`]";

// Sizes are in UTF-8 bytes; a Cyrillic letter counts as two.
TEST(DispatchTexts, KillNoteAndHintHaveTheirLengths) {
  EXPECT_EQ(kKillNote.size(), 220u);
  EXPECT_EQ(kSelfKillHint.size(), 338u);
}

TEST(CallArguments, UnparsableTextIsAnEmptyObject) {
  EXPECT_EQ(parse_call_arguments("{\"command\": \"ls\""), boost::json::object());
  EXPECT_EQ(parse_call_arguments(""), boost::json::object());
  // Only text that fails to parse turns into an empty object; a valid array comes back as it is.
  EXPECT_EQ(parse_call_arguments("[1]"), boost::json::value(boost::json::array{1}));
  EXPECT_EQ(parse_call_arguments(R"({"a":1,"a":2})").at("a"), 2);
}

TEST(CallAttachDir, StaysInsideAttachAndKeepsIdsApart) {
  fs::path out = "/s/x.out";
  EXPECT_EQ(call_attach_dir(out, "call_1"), "/s/x.out/attach/call_1");
  // The ids include pairs that a weaker escape would merge: "." and "%2E", "a/b" and "a%2Fb", a
  // NUL byte and "%00". The NUL id is built with an explicit length, as a plain literal would end
  // up empty.
  std::vector<std::string> ids = {
      "",    ".",     "..", "%", "%2E", "%25", "a/b", "a%2Fb", "/", "../..", std::string("\0", 1),
      "%00", "call_1"};
  std::set<fs::path> dirs;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    fs::path dir = call_attach_dir(out, id);
    // The parent must be exactly `attach`: an unescaped slash would make the directory deeper, and
    // "../.." would lead out of it.
    EXPECT_EQ(dir.parent_path(), "/s/x.out/attach");
    auto name = dir.filename().string();
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    dirs.insert(dir);
  }
  // The set folds equal paths together, so equal sizes mean that no two ids share a directory.
  EXPECT_EQ(dirs.size(), ids.size());
}

TEST(TimeoutField, OnlyNonNegativeIntegersCount) {
  struct Case {
    const char* args;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {R"({"timeout_seconds":5})", 5},
      {R"({"timeout_seconds":0})", 0},
      {R"({"timeout_seconds":-3})", {}},
      {R"({"timeout_seconds":2.5})", {}},
      {R"({"timeout_seconds":"5"})", {}},
      {R"({})", {}},
      {R"([5])", {}},
      {R"({"timeout_seconds":18446744073709551615})", UINT64_MAX},
  };
  // The rows cover both integer kinds: 5 is within signed range, while UINT64_MAX fits only the
  // unsigned one. Zero is a real value, distinct from the empty result for -3, 2.5 or "5".
  for (const auto& c : cases) {
    EXPECT_EQ(timeout_field(parse_call_arguments(c.args)), c.want) << c.args;
  }
}

TEST(GenericToolArguments, StringsSplitArraysMapOthersRefuse) {
  using V = std::vector<std::string>;
  EXPECT_EQ(*generic_tool_arguments(parse_call_arguments(R"({"args":"a  b\tc"})")), (V{"a", "b", "c"}));
  // The no-break space U+00A0 and the em space U+2003 separate as well, and white space at either
  // end leaves no empty argument.
  EXPECT_EQ(*generic_tool_arguments(parse_call_arguments("{\"args\":\"\u00a0x\u2003y \"}")),
            (V{"x", "y"}));
  // Nested objects come out compact with sorted keys, so {"k":2,"b":[1]} turns into
  // {"b":[1],"k":2} whatever order the call used.
  EXPECT_EQ(
      *generic_tool_arguments(parse_call_arguments(R"({"args":["x",1,true,null,{"k":2,"b":[1]}]})")),
      (V{"x", "1", "true", "null", R"({"b":[1],"k":2})"}));
  // An array element is not split or trimmed, which makes this the form for arguments containing
  // spaces.
  EXPECT_EQ(*generic_tool_arguments(parse_call_arguments(R"({"args":[" spaced  "]})")),
            (V{" spaced  "}));
  EXPECT_EQ(*generic_tool_arguments(parse_call_arguments("{}")), V{});
  EXPECT_EQ(*generic_tool_arguments(parse_call_arguments("not json")), V{});

  auto refused = generic_tool_arguments(parse_call_arguments(R"({"args":7})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "args: ожидался массив или строка, получено 7");
  refused = generic_tool_arguments(parse_call_arguments(R"({"args":{"z":1,"a":null}})"));
  ASSERT_FALSE(refused.ok());
  // The refusal quotes the offending value in the same key-sorted form, so the text does not
  // depend on the order of the input.
  EXPECT_EQ(refused.error().message(), R"(args: ожидался массив или строка, получено {"a":null,"z":1})");
}

TEST(KillNote, AddedOnlyForASignalDeath) {
  struct Case {
    std::int32_t exit;
    std::string text;
    std::uint64_t bytes;
    std::string command;
    std::string want;
  } cases[] = {
      {-1, "", 0, "sleep 9", kKillNote},
      {-1, "partial\n", 8, "sleep 9", "partial\n\n" + kKillNote},
      {-1, "", 0, "pgrep -f foo | xargs kill", kKillNote + kSelfKillHint},
      {-1, "x", 1, "pkill -f server; echo done", "x\n" + kKillNote + kSelfKillHint},
      {-1, "", 0, "pkill server", kKillNote},
      {0, "ok", 2, "pkill -f x", "ok"},
      {124, "late", 4, "sleep 9", "late"},
  };
  // Exit 124 stays without a note, because only a negative exit counts as death by signal. A
  // command naming `pkill -f` that ended with 0 is left alone too. The preset ms of 17 shows that
  // the note leaves the time as it was.
  for (const auto& c : cases) {
    ExecResult r;
    r.exit = c.exit;
    r.text = c.text;
    r.bytes = c.bytes;
    r.ms = 17;
    add_kill_note(r, c.command);
    EXPECT_EQ(r.text, c.want) << c.command;
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.ms, 17u);
  }
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

// A session with a log in a temp home, the tools' programs of its own and a
// dispatch context over them.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare against what `pwd` prints, which may have symbolic links resolved, so the
    // root is made canonical before other paths are derived from it.
    root_ = fs::canonical(dir_.path());
    config_.sessions_dir = (root_ / "sessions").string();
    config_.mail_dir = (root_ / "mail").string();
    config_.tools_dir = (root_ / "tools").string();
    config_.shell = {"sh", "-c"};
    config_.timeout_seconds = 30;
    config_.approval_timeout_seconds = 0;
    // Texts exactly as printed; the test of reduction turns it back on.
    config_.reduce_output = false;
    auto opened = open_session_log(config_.sessions_dir, "s1", "", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    log_ = std::move(*opened);
    output_dir_ = session_output_dir(log_->path());
    // Must come before the directory is stored: a target that does not exist leaves the session
    // where it was, and the check below would fail.
    ASSERT_TRUE(make_directories(root_ / "work/sub").ok());
    // Every call starts from a stored session directory, not the test's own.
    store_session_cwd(log_->path(), (root_ / "work").string(), root_);
    ASSERT_EQ(session_cwd(log_->path()), root_ / "work");
  }

  // A registry tool whose program is the shell `script`.
  ToolEntry& add_tool(const std::string& name, const std::string& script, const char* schema = nullptr) {
    fs::path exe = root_ / "tools" / name / name;
    EXPECT_TRUE(make_directories(exe.parent_path()).ok());
    EXPECT_TRUE(write_file(exe, "#!/bin/sh\n" + script).ok());
    // Without execute permission the script could not be started and the call would end in a spawn
    // failure.
    fs::permissions(exe, fs::perms::owner_all);
    ToolEntry entry;
    entry.name = name;
    entry.exe = exe;
    // With no schema the entry has no contract, and dispatch takes the generic route.
    if (schema) {
      auto contract = parse_tool_contract(schema);
      EXPECT_TRUE(contract.ok()) << contract.error().message();
      entry.contract = std::move(*contract);
    }
    registry_.push_back(std::move(entry));
    // Refers into a vector, so the next add_tool may invalidate it; use it before adding another
    // tool.
    return registry_.back();
  }

  ExecResult dispatch(const std::string& name, const std::string& args,
                      const std::string& id = "call_1") {
    // Holds references to fixture members. They stay valid throughout because this function does
    // not return until the coroutine has finished.
    DispatchContext context{registry_, path_env_, output_dir_, config_, *log_};
    ExecResult result;
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await
    // expression twice.
    Call call{id, name, args};
    // Named for the same lifetime reason: dispatch keeps a reference to the arguments and reads
    // `cwd` from them after the process has ended.
    const boost::json::value parsed = parse_call_arguments(args);
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          result = co_await dispatch_tool_call(call, parsed, context);
        },
        [](std::exception_ptr e) { ASSERT_FALSE(e); });
    // Returns once no work is left, so result is filled in by then. An exception that escapes the
    // coroutine reaches the completion handler and fails the test there.
    io.run();
    return result;
  }

  // The command is JSON-escaped, so it may hold quotes and newlines. `extra` is pasted in raw and
  // must begin with a comma, as in ,"timeout_seconds":1.
  ExecResult run(const std::string& command, const std::string& extra = "") {
    std::string args = "{\"command\":" + to_json_text(boost::json::string(command)) + extra + "}";
    return dispatch("run", args);
  }

  TempDir dir_;
  fs::path root_;
  Config config_;
  std::unique_ptr<SessionLog> log_;
  fs::path output_dir_;
  std::vector<ToolEntry> registry_;
  // Handed to dispatch as the search path; a tool sees it as its PATH, which one test below
  // prints.
  std::optional<std::string> path_env_ = std::string("/usr/bin:/bin");
};

// Checks the shape that refusals share: a text with exit -1, but no bytes, time, attachments or
// timeout.
void expect_refusal(const ExecResult& r, const std::string& text) {
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(r.exit, -1);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.ms, 0u);
  EXPECT_TRUE(r.parts.empty());
  EXPECT_FALSE(r.timed_out);
}

TEST_F(DispatchTest, RefusalTexts) {
  add_tool("generic", "echo ran\n");
  add_tool("missing", "");
  // The entry stays in the registry while its program is gone, so lookup succeeds and starting it
  // is what fails.
  fs::remove(registry_.back().exe);
  // With a shell that does not exist, the run rows can give their own texts only if they are
  // refused before a process is started.
  config_.shell = {(root_ / "no-shell").string(), "-c"};
  struct Case {
    std::string name;
    std::string args;
    std::string text;
  } cases[] = {
      {"run", "{}", "run: не передан command"},
      {"run", R"({"command":5})", "run: не передан command"},
      {"run", R"({"command": "ls")", "run: не передан command"},
      {"run", R"({"command":"   "})", "run: пустая команда"},
      {"Run", R"({"command":"ls"})",
       "неизвестный инструмент: Run — его нет в реестре. Список: brelk tools"},
      {"nothing", "{}", "неизвестный инструмент: nothing — его нет в реестре. Список: brelk tools"},
      {"", R"({"command":"ls"})",
       "вызов без имени инструмента — повтори его с именем: run, ctx или инструмент из реестра (brelk tools)"},
      {"generic", R"({"args":7})", "args: ожидался массив или строка, получено 7"},
  };
  // Names match by exact case, so "Run" is unknown. The row with the unclosed brace parses to an
  // empty object and is therefore reported as a missing command, not as bad JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    expect_refusal(dispatch(c.name, c.args), c.text);
  }
  // A valid command gets past the checks and fails at the spawn. The message is prefixed with the
  // tool's name, here and for the registry tool below; only the prefix is compared, since the rest
  // comes from the system.
  auto r = dispatch("run", R"({"command":"echo hi"})");
  EXPECT_TRUE(r.text.starts_with("run: spawn failed: ")) << r.text;
  EXPECT_EQ(r.exit, -1);
  r = dispatch("missing", "{}");
  EXPECT_TRUE(r.text.starts_with("missing: spawn failed: ")) << r.text;
  EXPECT_EQ(r.exit, -1);
}

TEST_F(DispatchTest, RunPassesOutputExitBytesAndTime) {
  // A nonzero exit is an ordinary result: 3 comes through unchanged, with the 6 bytes of
  // "hello\n".
  auto r = run("printf 'hello\\n'; sleep 0.1; exit 3");
  EXPECT_EQ(r.text, "hello\n");
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.bytes, 6u);
  EXPECT_GE(r.ms, 100u);
  EXPECT_FALSE(r.timed_out);
}

TEST_F(DispatchTest, RunTimeLimitFieldOrConfiguredOne) {
  // The field's 1 second must win over the configured 30; the number in the timeout text shows
  // which limit was applied.
  auto r = run("sleep 20", R"(,"timeout_seconds":1)");
  EXPECT_EQ(r.exit, 124);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.text.find("[таймаут 1s:") != std::string::npos) << r.text;
  config_.timeout_seconds = 1;
  // A negative limit is treated as missing, so the configured second, set just above, ends the
  // sleep.
  r = run("sleep 20", R"(,"timeout_seconds":-3)");
  EXPECT_TRUE(r.text.find("[таймаут 1s:") != std::string::npos) << r.text;
}

TEST_F(DispatchTest, OnlyRunReducesItsOutput) {
  config_.reduce_output = true;
  add_tool("twice", "echo same; echo same\n");
  // Two equal lines fold into one with a count for run, while the registry tool prints the same
  // lines under the same setting and keeps both.
  EXPECT_EQ(run("echo same; echo same").text, "same\n  [×2]");
  EXPECT_EQ(dispatch("twice", "{}").text, "same\nsame\n");
}

TEST_F(DispatchTest, BuiltInRunShadowsARegistryToolOfThatName) {
  add_tool("run", "echo registry\n");
  // The name run is tested before the registry is searched, so an entry of that name is never
  // reached.
  EXPECT_EQ(run("echo builtin").text, "builtin\n");
}

TEST_F(DispatchTest, CdInARunCommandPersistsAcrossCalls) {
  EXPECT_EQ(run("pwd").text, (root_ / "work").string() + "\n");
  // Each command gets a shell of its own, whose directory ends with it. The next `pwd` can print
  // sub only because dispatch stored the target.
  EXPECT_EQ(run("cd sub && pwd").text, (root_ / "work/sub").string() + "\n");
  EXPECT_EQ(run("pwd").text, (root_ / "work/sub").string() + "\n");
  EXPECT_EQ(run("printf '%s' \"$BRELK_CWD\"").text, (root_ / "work/sub").string());
  // A target that is no directory leaves the session where it was.
  run("cd nowhere");
  EXPECT_EQ(session_cwd(log_->path()), root_ / "work/sub");
  run("cd ..; cd ..");
  // The shell itself went up twice, but the session moves one level, from work/sub to work: a
  // single scanned target is resolved against the directory held before the command.
  EXPECT_EQ(session_cwd(log_->path()), root_ / "work");
}

TEST_F(DispatchTest, RunCwdFieldRunsThereAndBecomesTheSessionDirectory) {
  // The relative `cwd` is resolved against work; both the process's directory and BRELK_CWD must
  // show the result.
  auto r = run("pwd; printf '%s' \"$BRELK_CWD\"", R"(,"cwd":"sub")");
  std::string sub = (root_ / "work/sub").string();
  EXPECT_EQ(r.text, sub + "\n" + sub);
  EXPECT_EQ(session_cwd(log_->path()), root_ / "work/sub");

  // The field wins over a cd in the command.
  run("cd sub", ",\"cwd\":" + to_json_text(boost::json::string(root_.string())));
  // There is no sub under the root, so the `cd` itself fails. The session still moves to the root,
  // because the field is stored whatever the exit code.
  EXPECT_EQ(session_cwd(log_->path()), root_);
}

TEST_F(DispatchTest, BrelkCwdPerRoute) {
  // The contract maps the `path` field to the first argument, so "p" arrives as $1 just as it does
  // through the generic `args`.
  const char* schema = R"({"type":"object","properties":{"path":{"type":"string"}},
      "x-brelk":{"argv":[{"field":"path"}]}})";
  // Prints the first argument, the actual directory and BRELK_CWD, so one line of output shows
  // where they differ.
  std::string report = "printf '%s|%s|%s' \"$1\" \"$(pwd)\" \"$BRELK_CWD\"\n";
  add_tool("contract", report, schema);
  add_tool("generic", report);
  std::string work = (root_ / "work").string();
  std::string sub = (root_ / "work/sub").string();

  EXPECT_EQ(dispatch("contract", R"({"path":"p","cwd":"sub"})").text, "p|" + sub + "|" + sub);
  EXPECT_EQ(dispatch("contract", R"({"path":"p"})").text, "p|" + work + "|" + work);
  // The one case where the last two parts differ: the process runs in sub, while BRELK_CWD goes on
  // naming the session directory.
  EXPECT_EQ(dispatch("generic", R"({"args":["p"],"cwd":"sub"})").text, "p|" + sub + "|" + work);
  EXPECT_EQ(dispatch("generic", R"({"args":"p"})").text, "p|" + work + "|" + work);
  // Registry tools never move the session.
  EXPECT_EQ(session_cwd(log_->path()), root_ / "work");
}

TEST_F(DispatchTest, GenericToolGetsArgumentsStdinAndTheToolEnvironment) {
  // Brackets around each argument show where it begins and ends, so "x y" is visibly one argument.
  // `cat` finishes only when stdin is closed, so the test would stall if the tool's input were
  // left open.
  add_tool("echoargs",
           "for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '\\n'; cat; printf '\\n%s|%s'"
           " \"$BRELK_SESSION\" \"$PATH\"\n");
  auto r = dispatch("echoargs", R"({"args":["x y",1,true,null,{"k":2}],"stdin":"input text"})");
  EXPECT_EQ(r.text, "[x y][1][true][null][{\"k\":2}]\ninput text\ns1|/usr/bin:/bin");
  EXPECT_EQ(r.exit, 0);
}

TEST_F(DispatchTest, KillNoteOnASignalDeath) {
  const std::string note =
      "[процесс убит сигналом (exit -1): команда не завершилась сама — убийца снаружи или\n"
      "   обёртка совпала с собственным шаблоном]";
  // $$ is the shell's own pid, so the shell dies by signal without printing anything and the note
  // becomes the whole text.
  auto r = run("kill -KILL $$");
  EXPECT_EQ(r.text, note);
  EXPECT_EQ(r.exit, -1);
  EXPECT_EQ(r.bytes, 0u);
  // The pgrep matters only as text in the command, which is enough to add the hint. The output
  // printed before the signal is kept: "before\n", one more newline, then the note.
  r = run("echo before; pgrep -f nothing-matches-this >/dev/null; kill -KILL $$");
  EXPECT_EQ(r.text, "before\n\n" + note + kSelfKillHint);
  EXPECT_EQ(r.exit, -1);
}

TEST_F(DispatchTest, AttachmentDirectoryExistsBeforeTheToolStarts) {
  // The length is explicit because the data contains NUL bytes, at which a plain literal would be
  // cut short. The width of 2 and height of 3 expected below come from it.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x03", 24);
  ASSERT_TRUE(write_file(root_ / "work/pic.png", png).ok());
  add_tool("shot",
           "test -d \"$BRELK_ATTACH_DIR\" && cp pic.png \"$BRELK_ATTACH_DIR/\" && "
           "printf '%s' \"$BRELK_ATTACH_DIR\"\n");
  // Both routes must provide the directory. The id holds a slash, so the expected name is the
  // escaped call%2F7 rather than a nested directory.
  for (const std::string name : {"run", "shot"}) {
    SCOPED_TRACE(name);
    auto r =
        name == "run"
            ? dispatch(
                  "run",
                  R"({"command":"test -d \"$BRELK_ATTACH_DIR\" && cp pic.png \"$BRELK_ATTACH_DIR/\""})",
                  "call/7")
            : dispatch("shot", "{}", "call/7");
    // The command begins with `test -d`, so a directory that did not exist when the tool started
    // shows up as a nonzero exit.
    EXPECT_EQ(r.exit, 0) << r.text;
    ASSERT_EQ(r.parts.size(), 1u) << r.text;
    EXPECT_EQ(r.parts[0].kind, "image");
    EXPECT_EQ(r.parts[0].width, 2u);
    EXPECT_EQ(r.parts[0].height, 3u);
    EXPECT_EQ(fs::path(r.parts[0].path).parent_path(), call_attach_dir(output_dir_, "call/7"));
  }
}

TEST_F(DispatchTest, WithAttachmentsOffNoDirectoryIsHandedOver) {
  config_.attachments = false;
  // The form ${NAME-none} gives "none" only when the variable is unset; an empty value would print
  // nothing and fail the comparison.
  EXPECT_EQ(run("printf '%s' \"${BRELK_ATTACH_DIR-none}\"").text, "none");
  EXPECT_FALSE(path_exists(output_dir_ / "attach"));
}

TEST_F(DispatchTest, CtxRunsInProcessAndWinsOverARegistryTool) {
  add_tool("ctx", "echo registry\n");
  // Text that is not JSON becomes an empty object, which has no action and so counts as commit.
  for (const char* args : {"{}", "not json", R"({"action":"commit"})"}) {
    SCOPED_TRACE(args);
    auto r = dispatch("ctx", args);
    EXPECT_EQ(r.text, kCtxCommitReply);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.bytes, 252u);
    EXPECT_EQ(r.ms, 0u);
  }
  // An error from ctx has the same shape as a refusal by dispatch, so the shared check applies to
  // it.
  expect_refusal(dispatch("ctx", R"({"action":"Status"})"), "ctx: неизвестное действие Status");
  auto status = dispatch("ctx", R"({"action":"status"})");
  EXPECT_TRUE(status.text.starts_with("Зеркало: " + (output_dir_ / "LIVE_CONTEXT.json").string()))
      << status.text;
  // No attachment directory for an in-process tool.
  EXPECT_FALSE(path_exists(output_dir_ / "attach"));
}

}  // namespace
}  // namespace brelk
