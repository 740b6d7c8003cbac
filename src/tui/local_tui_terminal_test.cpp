// `tui-local` on a real terminal (tmux): the raw-mode reader, steering and
// cancelling a turn, the commands between turns, and the terminal's mode
// put back however the program ends.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/mailbox.h"
#include "platform/directory.h"
#include "tests/support/complete_file.h"
#include "tests/support/tmux_terminal.h"
#include "tests/support/tui/tui_local_home.h"
#include "tui/local_tui.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ModelServer;
using testing::TmuxTerminal;
using testing::TuiLocalHome;

// An answer streamed slowly enough to act while it streams: its first line
// comes at once, the rest over several seconds.
const std::string kSlowReply = R"({"kind": "text", "delay_ms": 150, "content": ["начало\n",
  "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16", "17", "18", "19",
  "20", "21", "22", "23", "24", "25", "26", "27", "28", "29", "30", "\nконец"]})";

// Begins and then goes quiet for longer than any test runs: only a cancel
// ends it.
const std::string kStalledReply =
    R"({"kind": "text", "content": ["начало\n"], "finish_reason": null, "usage": null, "done": false, "stall_ms": 600000})";

// Polls `ready` until it holds; throws `what` after a generous guard time.
template <class Ready>
void wait_until(Ready ready, const std::string& what) {
  for (int i = 0; i < 400; ++i) {
    if (ready()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error(what);
}

// A waited-for file's content, once it ends with a line feed.

// Waits until session `id`'s transcript holds `count` done records.
void wait_for_done_records(const TuiLocalHome& home, const std::string& id, std::size_t count) {
  const auto done = [](const Rec& r) { return r.get_if<Rec::Done>() != nullptr; };
  wait_until(
      [&] {
        return std::ranges::count_if(home.records(id), done) >= static_cast<std::ptrdiff_t>(count);
      },
      "no done record in " + id);
}

// The program in a terminal, with the terminal's settings taken before it
// starts and after it ends, its pid and its exit code written beside them.
struct TerminalRun {
  TuiLocalHome& home;
  TmuxTerminal terminal;

  TerminalRun(TuiLocalHome& h, const std::string& session)
      : home(h), terminal(command(h, session), h.options.env) {
    terminal.wait_for("сессия " + session);
  }

  static std::string command(const TuiLocalHome& h, const std::string& session) {
    const std::string dir = h.dir().string();
    return fmt::format(
        "cd '{0}' && stty -a > stty.before; sh -c 'echo $$ > brelk.pid; exec \"$0\" tui-local --session {1}' '{2}';"
        " echo $? > brelk.code; stty -a > stty.after; sleep 600",
        dir, session, testing::brelk_exe());
  }

  void line(const std::string& text) const {
    terminal.type(text);
    terminal.press({"Enter"});
  }
  long pid() const { return std::stol(wait_for_complete_file(home.dir() / "brelk.pid")); }
  std::string exit_code() const { return wait_for_complete_file(home.dir() / "brelk.code"); }
  void expect_terminal_restored() const {
    EXPECT_EQ(wait_for_complete_file(home.dir() / "stty.after"),
              wait_for_complete_file(home.dir() / "stty.before"));
  }
};

std::vector<fs::path> mail_files(const TuiLocalHome& home, const std::string& session) {
  std::vector<fs::path> files;
  for (const char* box : {"new", "read"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home.mail() / session / box, ec))
      files.push_back(entry.path());
  }
  return files;
}

TEST(TuiLocalTerminal, ALineDuringATurnIsDeliveredAsSteerNotRun) {
  ModelServer server("[" + kSlowReply + R"(, {"kind": "text", "content": "учёл"}])");
  TuiLocalHome home(server);
  TerminalRun run(home, "5-1");
  run.line("задача");
  run.terminal.wait_for("начало");
  run.line("/quit");
  run.terminal.wait_for("[brelk] steer принят: /quit");
  const auto files = mail_files(home, "5-1");
  ASSERT_EQ(files.size(), 1u);
  auto msg = parse_msg(read_file(files[0]).value());
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->from, "human");
  EXPECT_EQ(msg->kind, "steer");
  EXPECT_EQ(msg->text, "/quit");

  // The run takes the message after its current step and answers it.
  run.terminal.wait_for("учёл");
  run.terminal.press({"C-d"});
  EXPECT_EQ(run.exit_code(), "0\n");
  run.expect_terminal_restored();
  EXPECT_EQ(testing::user_texts(home.records("5-1")).at(0), "задача");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(TuiLocalTerminal, CtrlCCancelsTheTurnWithoutRecordsAndTheNextLineIsANewTurn) {
  ModelServer server("[" + kStalledReply + R"(, {"kind": "text", "content": "второй ответ"}])");
  TuiLocalHome home(server);
  TerminalRun run(home, "5-2");
  run.line("первая");
  run.terminal.wait_for("начало");
  run.terminal.press({"C-c"});
  run.terminal.wait_for("[brelk] ход отменён");
  run.line("вторая");
  run.terminal.wait_for("второй ответ");
  // The answer shows before its turn has ended, and Ctrl+D during a turn
  // cancels it: the turn's own end is its done record.
  wait_for_done_records(home, "5-2", 1);
  run.terminal.press({"C-d"});
  EXPECT_EQ(run.exit_code(), "0\n");
  run.expect_terminal_restored();

  const auto records = home.records("5-2");
  EXPECT_THAT(testing::user_texts(records), ElementsAre("первая", "вторая"));
  std::vector<std::string> after_first;
  for (const Rec& r : records) {
    if (r.get_if<Rec::Assistant>() || r.get_if<Rec::Done>() || r.get_if<Rec::User>()) {
      after_first.emplace_back(r.kind_name());
    }
  }
  EXPECT_THAT(after_first, ElementsAre("user", "user", "assistant", "done"))
      << "the cancelled turn left no answer and no done";
  EXPECT_EQ(run.terminal.screen().find("конец"), std::string::npos);
}

TEST(TuiLocalTerminal, CtrlCBetweenTurnsShowsTheHelpAndCtrlDEnds) {
  ModelServer server("[]");
  TuiLocalHome home(server);
  TerminalRun run(home, "5-3");
  run.terminal.press({"C-c"});
  run.terminal.wait_for("(" + std::string(kLocalTuiHelp) + ")");
  run.line("/help");
  run.terminal.wait_for(std::string(kLocalTuiHelp), 2);
  run.terminal.press({"C-d"});
  EXPECT_EQ(run.exit_code(), "0\n");
  run.expect_terminal_restored();
  EXPECT_TRUE(server.requests().empty());
}

// Every thread's voluntary context switches so far: each wake-up counts one.
long voluntary_switches(long pid) {
  long total = 0;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:"))
        total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

TEST(TuiLocalTerminal, WaitingForInputTheProgramSleeps) {
  ModelServer server("[]");
  TuiLocalHome home(server);
  TerminalRun run(home, "5-6");
  const long pid = run.pid();
  const long before = voluntary_switches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A periodic look at the input would wake it about a hundred times.
  EXPECT_LT(voluntary_switches(pid) - before, 10);
  run.line("/help");
  run.terminal.wait_for(std::string(kLocalTuiHelp));
  run.terminal.press({"C-d"});
  EXPECT_EQ(run.exit_code(), "0\n");
}

TEST(TuiLocalTerminal, SigtermPutsTheTerminalBack) {
  ModelServer server("[]");
  TuiLocalHome home(server);
  TerminalRun run(home, "5-4");
  ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGTERM), 0);
  EXPECT_EQ(run.exit_code(), "143\n");
  run.expect_terminal_restored();
}

// The run's notices (here a memory program that fails) reach the screen.
TEST(TuiLocalTerminal, TheRunsNoticesAreShown) {
  ModelServer server(R"([{"kind": "text", "content": "ответ"}])");
  TuiLocalHome home(server);
  const fs::path program = home.dir() / "memory-fails";
  ASSERT_TRUE(write_file(program, "#!/bin/sh\nexit 3\n"));
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(write_file(home.file(), read_file(home.file()).value() + "[memory]\ncmd = '" +
                                          program.string() + "'\n"));
  TerminalRun run(home, "6-6");
  run.line("задача");
  run.terminal.wait_for("[brelk] память недоступна (recall, exit 3)");
  run.terminal.wait_for("ответ");
  run.terminal.wait_for("[brelk] память: retain не прошёл (exit 3)");
  // The turn may still be closing: a typed "/quit" could land in it as a
  // steer. Ctrl+D ends the program during a turn and between turns alike.
  run.terminal.press({"C-d"});
  EXPECT_EQ(run.exit_code(), "0\n");
  run.expect_terminal_restored();
}

TEST(TuiLocalTerminal, CommandsBetweenTurns) {
  ModelServer server("[]");
  TuiLocalHome home(server,
                    "\n# память\n[memory]\n# выключатель\nenabled = true\nrecall = \"session\"\n");
  TerminalRun run(home, "5-5");
  run.line("/memory");
  run.terminal.wait_for("память: вкл · справка раз на сессию · запись хода да");
  run.terminal.wait_for("сменить: /memory on|off (конфиг, действует со следующего хода)");
  run.line("/memory off");
  run.terminal.wait_for("память: выкл");
  const std::string config = read_file(home.file()).value();
  EXPECT_NE(config.find("# настройки для тестов\n"), std::string::npos) << config;
  EXPECT_NE(config.find("# выключатель\nenabled = false\n"), std::string::npos) << config;
  run.line("/reasoning");
  run.terminal.wait_for("рассуждение: показано");
  run.line("/new");
  run.terminal.wait_for("сессия ", 2);
  run.line("/quit");
  EXPECT_EQ(run.exit_code(), "0\n");
  run.expect_terminal_restored();
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace brelk
