/*
 * Checks the request builders and then run_process from end to end with real programs: the shaped
 * text, byte counts, exit codes, spill files, environment and attachments. A helper runs one
 * request on a fresh io_context and returns the result, and another wraps a script in a shell
 * request. The expected texts are spelled out in full or rebuilt from the input, so a change in
 * the separators, the notices or the cut marker shows up here. Files and directories that the
 * tests need live in a temporary directory per test.
 */
#include "exec/exec.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/siphash.h"
#include "exec/spill.h"
#include "platform/file_reader.h"
#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// The result starts as an error, so a run that never finishes fails the ok() check. The reference
// captures hold because io.run() returns only once the coroutine is done.
Result<ExecResult> run(ExecRequest request) {
  Result<ExecResult> result = Error("not finished");
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result = co_await run_process(std::move(request)); },
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run();
  return result;
}

// "sh" is a bare name, so these requests also pass through the program lookup. 40000 characters
// gives the smallest memory limit, 4 MiB per stream.
ExecRequest sh(const std::string& script, std::uint64_t timeout = 30) {
  return shell_exec_request({"sh", "-c"}, script, timeout, 40000);
}

TEST(ExecRequests, BuildersSetProgramArgumentsAndDefaults) {
  auto tool = tool_exec_request("probe", {"--help"});
  EXPECT_EQ(tool.program, "probe");
  EXPECT_EQ(tool.args, std::vector<std::string>{"--help"});
  EXPECT_TRUE(tool.env.empty());
  EXPECT_FALSE(tool.stdin_data || tool.cwd || tool.path_env || tool.spill_dir || tool.attach_dir);
  EXPECT_EQ(tool.timeout_seconds, 120u);
  EXPECT_EQ(tool.max_chars, 40000u);
  EXPECT_EQ(tool.max_attachment_bytes, 33554432u);
  EXPECT_FALSE(tool.reduce_output);

  // The command must end up as one last argument behind whatever prefix is given, and the empty
  // prefix must give the same request as {"sh", "-c"}.
  struct Case {
    std::vector<std::string> shell;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {{}, "sh", {"-c", "ls -l"}},
      {{"sh", "-c"}, "sh", {"-c", "ls -l"}},
      {{"cmd", "/C"}, "cmd", {"/C", "ls -l"}},
      {{"bash", "-eu", "-c"}, "bash", {"-eu", "-c", "ls -l"}},
  };
  for (const auto& c : cases) {
    // 7 and 99 differ from the defaults 120 and 40000, so a builder that ignored its parameters
    // would fail.
    auto r = shell_exec_request(c.shell, "ls -l", 7, 99);
    EXPECT_EQ(r.program, c.program);
    EXPECT_EQ(r.args, c.args);
    EXPECT_EQ(r.timeout_seconds, 7u);
    EXPECT_EQ(r.max_chars, 99u);
    EXPECT_FALSE(r.reduce_output || r.spill_dir || r.attach_dir);
  }
}

TEST(RunProcess, OutputExitAndBytes) {
  auto r = run(sh("echo hello; echo oops >&2; exit 3"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text, "hello\n\n[stderr]\noops\n");
  // 6 bytes of "hello\n", 10 of the separator "\n[stderr]\n" and 5 of "oops\n". The separator
  // counts as output.
  EXPECT_EQ(r->bytes, 21u);
  EXPECT_EQ(r->exit, 3);
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->parts.empty());
}

TEST(RunProcess, EmptyShellPrefixRunsTheCommandThroughShC) {
  auto r = run(shell_exec_request({}, "echo via; echo sh", 30, 100));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "via\nsh\n");
}

TEST(RunProcess, SignalDeathIsMinusOne) {
  auto r = run(sh("kill -KILL $$"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit, -1);
}

TEST(RunProcess, TimeOutDropsTheOutputAndLeavesTheNotice) {
  auto r = run(sh("echo partial; echo more >&2; sleep 30", 1));
  ASSERT_TRUE(r.ok());
  std::string notice =
      "[таймаут 1s: команда прервана, вывод неполный — не падение. Дроби команду, подними "
      "timeout_seconds для этого вызова или уведи в фон]\n";
  // Neither "partial" nor "more" may appear: the notice stands alone as standard error, behind an
  // empty standard output.
  EXPECT_EQ(r->text, "\n[stderr]\n" + notice);
  // The 10 bytes are the separator. size() counts bytes, so each Cyrillic letter of the notice
  // adds two.
  EXPECT_EQ(r->bytes, 10 + notice.size());
  EXPECT_EQ(r->exit, 124);
  EXPECT_TRUE(r->timed_out);
  EXPECT_GE(r->ms, 1000u);
}

TEST(RunProcess, ZeroTimeoutIsOneSecondButShowsZero) {
  auto r = run(sh("sleep 30", 0));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  // The notice repeats the requested 0, although the run waited one second.
  EXPECT_TRUE(r->text.starts_with("\n[stderr]\n[таймаут 0s: "));
}

TEST(RunProcess, GrandchildHoldingThePipesWhileTheChildWaitsEndsAtTheDeadline) {
  TempDir dir;
  auto pid_file = dir.path() / "pid";
  // The pid goes through a file because a timed-out run drops its output. `wait` keeps the shell
  // alive until the deadline.
  auto r = run(sh("sleep 60 & echo $! > '" + pid_file.string() + "'; wait", 1));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit, 124);
  long grandchild = std::atol(read_file(pid_file)->c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::wait_process_gone(grandchild));
}

TEST(RunProcess, CommandLeavingABackgroundJobReturnsItsOutputAndExitCode) {
  TempDir dir;
  auto pid_file = dir.path() / "pid";
  auto r = run(sh("sleep 600 & echo $! > '" + pid_file.string() + "'; echo built; exit 2", 500));
  long background = std::atol(read_file(pid_file)->c_str());
  ASSERT_GT(background, 0);
  // Signal 0 only probes. The job is probed and killed before the result is checked, so that a
  // failed assertion does not leave it running for ten minutes.
  bool alive = ::kill(static_cast<pid_t>(background), 0) == 0;
  ::kill(static_cast<pid_t>(background), SIGKILL);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit, 2);
  EXPECT_EQ(r->text, "built\n");
  // Far below both the 500 s deadline and the 600 s sleep, so only the shell's own exit can have
  // ended the run.
  EXPECT_LT(r->ms, 120'000u);
  EXPECT_TRUE(alive);
}

TEST(RunProcess, StdinAbsentOrMegabytesRoundTrip) {
  // Without input cat must end at once, or "end" would never be printed.
  auto empty = run(sh("cat; echo end"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "end\n");

  TempDir dir;
  std::string payload;
  for (int i = 0; payload.size() < (6u << 20); ++i) payload += "line " + std::to_string(i) + "\n";
  // Runs cat directly, without a shell. The payload of over 6 MiB passes the 4 MiB held per
  // stream, so the spill has to be built from the overflow file.
  auto req = tool_exec_request("cat", {});
  req.stdin_data = payload;
  req.spill_dir = dir.path();
  auto r = run(std::move(req));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit, 0);
  EXPECT_EQ(r->bytes, payload.size());
  // The spill's name is derived from its content, so the test can compute it from the payload.
  auto spill = dir.path() / spill_file_name(payload);
  EXPECT_TRUE(r->text.ends_with("\n[полный вывод: " + spill.string() + "]"));
  EXPECT_TRUE(*read_file(spill) == payload);
}

TEST(RunProcess, HugeOutputKeepsMemoryBoundedAndSpillsEverything) {
  TempDir dir;
  constexpr std::uint64_t kBytes = 300ull << 20;
  auto req = sh("head -c " + std::to_string(kBytes) +
                " /dev/zero | tr '\\0' y; echo tail-marker; "
                "echo warn >&2");
  // The directory does not exist yet, so the run has to create it.
  req.spill_dir = dir.path() / "out";
  auto r = run(std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // 12 is the length of "tail-marker\n". The separator adds 10 and "warn\n" 5, which gives
  // 314,572,827 bytes in all.
  const std::uint64_t out_bytes = kBytes + 12;
  EXPECT_EQ(r->bytes, out_bytes + 10 + 5);
  // The limit is per stream and held_bytes adds both, hence the factor of two.
  EXPECT_LE(r->held_bytes, 2 * output_memory_limit(40000));

  // The spill holds the whole raw output under its content name; nothing else is left.
  SipHash13 hash;
  // The length goes into the hash before the content, and the order matters for the name compared
  // below.
  hash.update_u64_le(r->bytes);
  std::filesystem::path spill;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "out")) {
    ASSERT_TRUE(spill.empty()) << "more than one file";
    spill = e.path();
  }
  ASSERT_FALSE(spill.empty());
  EXPECT_EQ(std::filesystem::file_size(spill), r->bytes);
  std::string last;
  auto reader = FileReader::open(spill);
  ASSERT_TRUE(reader.ok());
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = reader->read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    std::string_view c(buf.data(), *n);
    hash.update(c);
    // Keeps the last 32 bytes across reads. With 32 kept and a new piece of 65,536, the cut starts
    // at 65,536 and leaves 32; as long as the total is under 32 it starts at 0.
    last = (last + std::string(c)).substr(std::max<std::size_t>(last.size() + c.size(), 32) - 32);
  }
  EXPECT_EQ(spill.filename().string(), fmt::format("{:016x}.txt", hash.finish()));
  // Exactly 32 bytes: five letters, 12 of the marker line, 10 of the separator and 5 of "warn\n".
  EXPECT_EQ(last, "yyyyytail-marker\n\n[stderr]\nwarn\n");

  // The text is cut like any long output, with the true end and the spill note.
  EXPECT_TRUE(r->text.starts_with(std::string(30000, 'y') + "\n[... обрезано " +
                                  std::to_string(r->bytes - 40000) + " символов из " +
                                  std::to_string(r->bytes) + " ...]\n"));
  // 40000 characters are kept, 30000 from the start and so 10000 from the end. The marker's count
  // may be worked out from the byte count because this output is plain ASCII.
  EXPECT_TRUE(
      r->text.ends_with("yyytail-marker\n\n[stderr]\nwarn\n\n[полный вывод: " + spill.string() + "]"));
}

TEST(RunProcess, CutMarkerOfOutputPastTheMemoryBoundCountsTheWholeStream) {
  // 600000 lines of "abc жжж\n": 6.6 MB, well past the 4 MiB held, 4.8M characters.
  auto req = sh("yes 'abc жжж' | head -n 600000");
  auto r = run(std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A line has 11 bytes but 8 characters, since each Cyrillic letter takes two bytes: 600,000
  // lines make 6,600,000 bytes and 4,800,000 characters.
  EXPECT_EQ(r->bytes, 6600000u);
  std::string head;
  for (int i = 0; i < 3750; ++i) head += "abc жжж\n";  // 30000 characters
  // The count is in characters of the whole stream, including the middle that was not held:
  // 4,800,000 less the 40,000 shown.
  EXPECT_TRUE(r->text.starts_with(head + "\n[... обрезано 4760000 символов из 4800000 ...]\n"))
      << r->text.substr(head.size(), 200);
}

TEST(RunProcess, EnvironmentLayersAndLookup) {
  TempDir dir;
  auto tools = dir.path() / "tools";
  ASSERT_TRUE(make_directories(tools));
  // The script prints the variables it was given, and an unset one shows as nothing between the
  // colons.
  ASSERT_TRUE(
      write_file(tools / "mytool", "#!/bin/sh\necho \"tool:$PATH:$BRELK_ATTACH_DIR:$path:$X\"\n"));
  // The file needs the execute permission to be started as a program.
  std::filesystem::permissions(tools / "mytool", std::filesystem::perms::owner_all);

  auto req = tool_exec_request("mytool", {});
  // The bare name is found only through this PATH, which the child must then see unchanged.
  req.path_env = tools.string() + ":/usr/bin:/bin";
  req.attach_dir = dir.path() / "attach" / "call_1";
  // The request is copied in, so it can be changed and run again below.
  auto r = run(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text, "tool:" + *req.path_env + ":" + req.attach_dir->string() + "::\n");

  // These entries come after PATH and BRELK_ATTACH_DIR and override them. "path" is a variable of
  // its own beside "PATH", and the later X wins. The program is still looked up through path_env,
  // not through this PATH.
  req.env = {{"PATH", "/usr/bin:/bin:" + tools.string()},
             {"BRELK_ATTACH_DIR", "/else"},
             {"path", "lower"},
             {"X", "1"},
             {"X", "2"}};
  r = run(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "tool:/usr/bin:/bin:" + tools.string() + ":/else:lower:2\n");
}

TEST(RunProcess, AttachmentDirectoryExistsBeforeTheToolAndIsCollected) {
  TempDir dir;
  auto attach = dir.path() / "s.out" / "attach" / "call_7";
  // The explicit lengths are needed because the literals contain zero bytes, which would otherwise
  // end them early. Three pieces of 8 make 24 bytes, below the ceiling of 40.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                    std::string("\0\0\0\x05\0\0\0\x03", 8);
  ASSERT_TRUE(write_file(dir.path() / "shot", png));
  // The script first proves that the directory exists before the tool starts. It then leaves one
  // file to keep, one of 50 bytes over the ceiling, and one whose content does not match its image
  // name.
  auto req = sh("test -d \"$BRELK_ATTACH_DIR\" && echo ready; cp '" + (dir.path() / "shot").string() +
                "' \"$BRELK_ATTACH_DIR/shot.png\"; "
                "head -c 50 /dev/zero > \"$BRELK_ATTACH_DIR/big.mp3\"; "
                "echo nope > \"$BRELK_ATTACH_DIR/fake.png\"");
  req.attach_dir = attach;
  req.max_attachment_bytes = 40;
  auto r = run(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text,
            "ready\n\n[вложение отброшено: 50 Б > потолка 40 Б — big.mp3]"
            "\n[вложение не распознано как изображение: fake.png]");
  ASSERT_EQ(r->parts.size(), 1u);
  // Only the real image becomes a part; the two rejected files appear just as notes in the text.
  EXPECT_EQ(r->parts[0], (Part{"image", (attach / "shot.png").string(), "image/png", 24, 5, 3}));
}

TEST(RunProcess, StartFailuresAreSpawnFailed) {
  // This name fails in the lookup, before anything is started.
  auto missing = run(tool_exec_request("no-such-tool-anywhere", {}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "spawn failed: No such file or directory");

  // Here sh is found and the missing working directory stops the start. Both failures carry the
  // same prefix.
  auto req = sh("true");
  req.cwd = "/no/such/dir";
  auto bad_cwd = run(req);
  ASSERT_FALSE(bad_cwd.ok());
  EXPECT_EQ(bad_cwd.error().message(), "spawn failed: No such file or directory");
}

TEST(RunProcess, WorkingDirectoryAndReduction) {
  TempDir dir;
  auto req = sh("pwd; printf 'same\\nsame\\nsame\\n'");
  req.cwd = dir.path();
  req.reduce_output = true;
  auto r = run(req);
  ASSERT_TRUE(r.ok());
  // The temporary directory may be reached through a symbolic link, so the canonical path is
  // compared. Reduction folds the three equal lines into one with a count.
  EXPECT_EQ(r->text, std::filesystem::canonical(dir.path()).string() + "\nsame\n  [×3]");
}

}  // namespace
}  // namespace brelk
