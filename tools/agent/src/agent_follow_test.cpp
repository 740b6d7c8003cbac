// Starting and following sub-agents: `start` against a recording stand-in
// core, `wait`, `status` and `result` on fixture logs and mailboxes.
#include "agent_follow.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_mail.h"
#include "agent_test_home.h"
#include "base/time.h"
#include "platform/directory.h"

namespace brelk::agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentHome;

// A `brelk` first on PATH that records its arguments (one per line, NUL
// separated) and answers as the environment tells it.
struct StandInHome : AgentHome {
  StandInHome() {
    // The replies are printed with a bare %s, so the test decides every byte, including whether a
    // line feed ends them. An unset REPLY_CODE means success.
    put(dir() / "bin" / "brelk",
        "#!/bin/sh\n"
        "printf '%s\\0' \"$@\" >\"$RECORD\"\n"
        "printf '%s' \"$REPLY_OUT\"\n"
        "printf '%s' \"$REPLY_ERR\" >&2\n"
        "exit \"${REPLY_CODE:-0}\"\n");
    // Sets the owner's execute bit, without which the script could not be started through PATH.
    fs::permissions(dir() / "bin" / "brelk", fs::perms::owner_all);
    options.env["PATH"] = (dir() / "bin").string() + ":/usr/bin:/bin";
    options.env["RECORD"] = recorded_path().string();
  }
  fs::path recorded_path() const { return dir() / "argv"; }
  // Gives an empty list when the script never ran. Each run overwrites the record, so only the
  // latest arguments are seen.
  std::vector<std::string> recorded() const {
    std::vector<std::string> out;
    auto text = read_file(recorded_path());
    if (!text) return out;
    std::size_t start = 0;
    // Each NUL closes one argument, so spaces and line feeds inside an argument survive. For run
    // NUL --new NUL the marks are at 3 and 9, giving run and --new; two NULs in a row give an
    // empty argument.
    for (std::size_t nul; (nul = text->find('\0', start)) != std::string::npos; start = nul + 1) {
      out.push_back(text->substr(start, nul - start));
    }
    return out;
  }
};

TEST(AgentStart, RunsTheCoreDetachedAndPrintsTheNewId) {
  StandInHome home;
  // The id comes wrapped in white space to show that it is trimmed, and the standard error text
  // set next must not reach the caller when the core succeeds.
  home.options.env["REPLY_OUT"] = "\n  17-42 \n";
  home.options.env["REPLY_ERR"] = "[brelk] подагент 17-42: pid 9\n";
  home.as("S-1");
  // The option sits between the words on purpose: it is taken out, and the remaining words are
  // joined by one space with their own outer spaces kept.
  auto r = home.run({"start", "  задача", "--timeout", "5", "из слов "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "17-42\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(home.recorded(), (std::vector<std::string>{"run", "--detach", "--new", "--parent", "S-1",
                                                       "  задача из слов "}));

  // Without a session the --parent pair disappears, and without words the task is read from
  // standard input, here stripped of its outer white space.
  home.as("");
  home.options.stdin_text = "\n  задача из stdin\n\n";
  r = home.run({"start"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home.recorded(), (std::vector<std::string>{"run", "--detach", "--new", "задача из stdin"}));
}

TEST(AgentStart, FailuresOfTheCore) {
  StandInHome home;
  struct Case {
    std::string code, out, err, message;
  } cases[] = {
      {"2", "17-1\n", "  bad flag \n\n", "agent start: brelk вернул код 2: bad flag\n"},
      {"1", "", "нужен текст запроса\n", "agent start: brelk вернул код 1: нужен текст запроса\n"},
      {"0", " \n\t", "", "agent start: brelk не вернул id подагента\n"},
  };
  for (const auto& c : cases) {
    home.options.env["REPLY_CODE"] = c.code;
    home.options.env["REPLY_OUT"] = c.out;
    home.options.env["REPLY_ERR"] = c.err;
    auto r = home.run({"start", "задача"});
    EXPECT_EQ(r.exit_code, 1) << c.code;
    EXPECT_EQ(r.out, "") << c.code;
    EXPECT_EQ(r.err, c.message) << c.code;
  }
  // With no brelk to be found on PATH the spawn itself fails, and the message must not claim that
  // the core returned a code.
  home.options.env["PATH"] = (home.dir() / "empty").string();
  auto r = home.run({"start", "задача"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("agent start: ")) << r.err;
  EXPECT_EQ(r.err.find("brelk вернул"), std::string::npos) << r.err;
}

const std::string kDone = R"({"kind":"done","ts":5,"status":"ok","turns":1})";
// The text is pasted into the JSON as it is, so callers escape it themselves: a backslash and n in
// the argument become a line feed once parsed. The empty call list is what lets the record count
// as a final answer.
std::string answer_line(const std::string& text) {
  return R"({"kind":"assistant","ts":4,"text":")" + text + R"(","tool_calls":[]})";
}

TEST(AgentWait, EndsWithTheDoneRecordEvenWhenAQuestionWaits) {
  AgentHome home;
  home.as("me");
  home.write_log("kid", answer_line("итог\\n  с отступом") + "\n" + kDone + "\n");
  // The question is present from the first pass, so exit code 0 proves that the Done record is
  // consulted before the mailbox.
  AgentHome::put(home.mail() / "me" / "new" / "00000000000000000001-x-1.json",
                 serialize_msg(Msg{1, "x", "ask", "?"}));
  auto r = home.run({"wait", "kid"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "подагент kid: ok\nитог\n  с отступом\n");

  // No assistant record here, so the output is the status line alone, and a status other than ok
  // still exits with 0.
  home.write_log("quiet", R"({"kind":"done","ts":5,"status":"limit","turns":9})"
                          "\n");
  r = home.run({"wait", "quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "подагент quiet: limit\n");
}

TEST(AgentWait, AQuestionInTheCallersMailboxEndsItWithFour) {
  AgentHome home;
  home.as("me");
  // An empty but fresh log with no pid file keeps the child counted as alive.
  home.write_log("kid", "");
  const fs::path inbox = home.mail() / "me" / "new";
  // The steer and the report sort ahead of the question, so the loop has to pass over both kinds
  // to find it.
  AgentHome::put(inbox / "00000000000000000001-kid-1.json",
                 serialize_msg(Msg{1, "kid", "steer", "не вопрос"}));
  AgentHome::put(inbox / "00000000000000000002-kid-1.json",
                 serialize_msg(Msg{1, "kid", "report", "отчёт"}));
  AgentHome::put(inbox / "00000000000000000003-kid-1.json",
                 serialize_msg(Msg{1, "kid", "ask", "какой цвет?"}));
  // A timeout of 0 would give 3 on this same pass; getting 4 shows that the question is checked
  // before the deadline.
  auto r = home.run({"wait", "kid", "--timeout", "0"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_EQ(r.out, "в ящике вопрос от kid: какой цвет?\n");
  EXPECT_EQ(
      r.err,
      "agent wait: вышел по вопросу (код 4). Ответить: agent send kid \"...\"; вопрос остался в ящике и доедет "
      "до хода сам\n");
  // All three messages remain, the reported question included: waiting reads the mailbox without
  // consuming it.
  EXPECT_EQ(scan_mailbox(home.mail(), "me").size(), 3u);

  // Steers and reports alone never end the wait; without a session of its
  // own the caller has no mailbox to look at.
  fs::remove(inbox / "00000000000000000003-kid-1.json");
  r = home.run({"wait", "kid", "--timeout", "0"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  home.as("");
  // An empty session name joined into the mailbox path would lead exactly to this directory, so
  // the file catches a scan made without a session.
  AgentHome::put(home.mail() / "new" / "00000000000000000003-kid-1.json",
                 serialize_msg(Msg{1, "kid", "ask", "?"}));
  r = home.run({"wait", "kid", "--timeout", "0"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
}

TEST(AgentWait, TimesOutWithTheSnapshotOrFindsTheChildDead) {
  AgentHome home;
  // The tool result names a tool but is not an assistant record, hence 0 turns, tool run and no
  // detail in brackets in the expected snapshot.
  home.write_log("kid", R"({"kind":"tool_result","ts":)" + std::to_string(unix_now()) +
                            R"(,"tool":"run","argv":[]})"
                            "\n");
  auto r = home.run({"wait", "kid", "--timeout", "0"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("agent wait: kid ещё работает, истёк таймаут 0s (код 3 — не ошибка)\n"
                        "подагент kid: работает\nходов: 0; последний инструмент: run\nзапись в логе: "))
      << r.err;

  // Neither a log nor a pid file exists, so the child counts as dead on the first pass, long
  // before the default timeout.
  r = home.run({"wait", "nobody"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "agent wait: процесс подагента nobody мёртв, а Done в логе нет — он был снят\n");

  // A fresh log does not make up for a recorded process that is gone.
  home.as("me");
  home.write_pid_file("me", "kid", "4294967295");
  r = home.run({"wait", "kid"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "agent wait: процесс подагента kid мёртв, а Done в логе нет — он был снят\n");
}

TEST(AgentWait, ProgressComesNoOftenerThanEveryFiveSeconds) {
  AgentHome home;
  home.write_log("kid", "");
  // Takes five real seconds. The requested 1 is raised to 5, which equals the timeout, so the
  // report and the timeout message fall on the same pass; without the minimum there would be
  // earlier reports and a higher count.
  auto r = home.run({"wait", "kid", "--progress", "1", "--timeout", "5"});
  EXPECT_EQ(r.exit_code, 3);
  std::size_t snapshots = 0;
  for (std::size_t at = 0; (at = r.err.find("подагент kid: работает\n", at)) != std::string::npos; ++at)
    ++snapshots;
  // One progress report at five seconds, one in the timeout message.
  EXPECT_EQ(snapshots, 2u) << r.err;
}

TEST(AgentStatusAndResult, ReadWhatTheLogHoldsNow) {
  AgentHome home;
  // There is no Done record, yet result succeeds and status says the child is working.
  home.write_log("kid", answer_line("уже ответил") + "\n");
  auto r = home.run({"result", "kid"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "уже ответил\n");
  r = home.run({"status", "kid"});
  EXPECT_EQ(r.exit_code, 0);
  // Only the start is compared, because the age that follows is measured against the current time.
  EXPECT_TRUE(
      r.out.starts_with("подагент kid: работает\nходов: 1; последний инструмент: —\nзапись в логе: "))
      << r.out;

  // A finished child without any answer is an error for result, though waiting for it would
  // succeed.
  home.write_log("silent", kDone + "\n");
  r = home.run({"result", "silent"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "agent result: у silent нет финального текста\n");
  r = home.run({"status", "none"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "agent status: нет лога подагента none\n");
  // A directory under the log's name exists as a path but must be treated as no log.
  fs::create_directories(home.sessions() / "dir.jsonl");
  r = home.run({"status", "dir"});
  EXPECT_EQ(r.err, "agent status: нет лога подагента dir\n");
}

}  // namespace
}  // namespace brelk::agent
