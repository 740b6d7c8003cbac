// `run`, `run --detach` and `run-child` through the real program against the
// scripted model server, with real tool processes.
#include "cli/run_command.h"

#include <iostream>

#include <algorithm>
#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "log/children.h"
#include "log/log_read.h"
#include "log/mailbox.h"
#include "log/session_id.h"
#include "platform/directory.h"
#include "platform/lock_file.h"
#include "runtime/context_pressure.h"
#include "tests/support/command_home.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/run_home.h"
#include "tests/support/running_child.h"
#include "tests/support/serve_process.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::CommandHome;
using testing::kinds;
using testing::last_done;
using testing::ModelServer;
using testing::RunHome;

// The program prints an error in debug-quoted form. Quoting the expected text with the same
// function lets the tests state plain messages, whatever escapes they need.
std::string error_line(std::string_view message) { return "Error: " + debug_quoted(message) + "\n"; }

// The first run uses two replies, one with three tool calls and one with the answer; the third
// reply serves a later run on the same session.
TEST(RunCommand, ThreeCallTaskRecordsEveryStepAndPrintsTheAnswer) {
  ModelServer server(R"([
    {"kind": "tool_calls", "calls": [
      {"name": "run", "arguments": {"command": "echo  first"}},
      {"name": "run", "arguments": {"command": "echo second; exit 3"}},
      {"name": "nosuchtool", "arguments": {}}]},
    {"kind": "text", "content": "Всё сделано.\n"},
    {"kind": "text", "content": "И ещё раз."}
  ])");
  RunHome home(server);
  ChildResult r = home.run("run", {"--new", "сделай", "три", "вызова"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = home.only_session();
  // Equality and not a search: a run that succeeds writes nothing but its header line to standard
  // error.
  EXPECT_EQ(r.err, fmt::format("[brelk] {} → {} (test-model)\n", id, server.base_url()));
  // The doubled space of the command is shown as one in the account. The size is that of the
  // tool's output, so "first" and its newline make 6 bytes, and "second" makes 7.
  EXPECT_TRUE(r.out.starts_with("[brelk] ход 1: ↑10 (кеш 0) ↓5\n[run] echo first → exit=0 6 Б "))
      << r.out;
  EXPECT_NE(r.out.find("\n  first\n[run] echo second; exit 3 → exit=3 7 Б "), std::string::npos)
      << r.out;
  // A tool name nobody knows does not end the run. It is answered with exit -1 and an explanation,
  // which goes back to the model like any other result.
  EXPECT_NE(
      r.out.find("\n  second\n[nosuchtool]  → exit=-1 0 Б 0 мс\n  неизвестный инструмент: nosuchtool"),
      std::string::npos)
      << r.out;
  // The answer brings its own newline and no second one is added before the usage line.
  EXPECT_TRUE(r.out.ends_with("Всё сделано.\n[brelk] ход 2: ↑10 (кеш 0) ↓5\n")) << r.out;

  auto records = home.records(id);
  // The task comes before the system record because the command records it before the agent
  // session starts. The three results follow the usage of the turn that asked for them.
  EXPECT_EQ(kinds(records),
            (std::vector<std::string>{"meta", "user", "system", "assistant", "usage", "tool_result",
                                      "tool_result", "tool_result", "assistant", "usage", "done"}));
  EXPECT_EQ(records[1].get_if<Rec::User>()->text, "сделай три вызова");
  EXPECT_EQ(records[1].get_if<Rec::User>()->source, "cli");
  const auto* first = records[3].get_if<Rec::Assistant>();
  ASSERT_EQ(first->tool_calls.size(), 3u);
  EXPECT_FALSE(first->text);
  std::vector<std::string> result_ids;
  // Records 5 to 7 are the three results. Their call ids must stand in the order of the calls, so
  // that each answer can be matched to its question.
  for (int i = 5; i < 8; ++i) result_ids.push_back(records[i].get_if<Rec::ToolResult>()->call_id);
  EXPECT_EQ(result_ids, (std::vector<std::string>{first->tool_calls[0].id, first->tool_calls[1].id,
                                                  first->tool_calls[2].id}));
  // A command that fails is an ordinary result: its code 3 is recorded and the run goes on to the
  // next call.
  EXPECT_EQ(records[6].get_if<Rec::ToolResult>()->exit, 3);
  EXPECT_GT(records[4].get_if<Rec::Usage>()->est_tok, 0u);
  EXPECT_EQ(records[8].get_if<Rec::Assistant>()->text, "Всё сделано.\n");
  EXPECT_EQ(last_done(records)->status, "ok");
  EXPECT_EQ(last_done(records)->turns, 2u);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto second = requests[1].json_body();
  auto& messages = second.at("messages").as_array();
  std::size_t tool_messages = 0;
  // Each comparison adds 0 or 1, so the sum is the number of tool messages in the second request.
  for (auto& m : messages) tool_messages += m.at("role") == "tool";
  EXPECT_EQ(tool_messages, 3u);
  EXPECT_EQ(second.at("tools").as_array().size(), 2u);  // run and ctx

  // A second run on the session counts every answer of the log.
  r = home.run("run", {"--session", id, "ещё"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  records = home.records(id);
  std::size_t systems = 0;
  for (const auto& rec : records) systems += rec.get_if<Rec::System>() != nullptr;
  // The continued session keeps the system record of its first run and gets no second one.
  EXPECT_EQ(systems, 1u);
  // Two answers from the first run and one from the second make three.
  EXPECT_EQ(last_done(records)->turns, 3u);
}

// The shell leaves `sleep 600` behind and exits with 5. The call has to end with the shell,
// although the job it started lives on.
TEST(RunCommand, AToolThatStartsABackgroundJobReturnsAndTheJobOutlivesTheRun) {
  TempDir scratch;
  const fs::path pid_file = scratch.path() / "pid";
  // The replies are built as JSON values and serialized, so the quotes inside the command are
  // escaped properly.
  boost::json::array replies{
      {{"kind", "tool_calls"},
       {"calls",
        {{{"name", "run"},
          {"arguments",
           {{"command", "sleep 600 & echo $! > '" + pid_file.string() + "'; echo запущен; exit 5"}}}}}}},
      {{"kind", "text"}, {"content", "фон работает"}}};
  ModelServer server(boost::json::serialize(replies));
  // A tool time-out far past the bound below: only the end of the shell can
  // have ended the call.
  RunHome home(server, "timeout_seconds = 500\n");
  ChildResult r = home.run("run", {"--new", "запусти в фоне"});
  // `atol` yields 0 for text that is no number. The checks for a value above 0 matter, because
  // `kill` with pid 0 would signal the test's own process group.
  const long background = std::atol(CommandHome::text(pid_file).c_str());
  // Signal 0 delivers nothing; `kill` then only tells whether the process exists.
  const bool alive = background > 0 && ::kill(static_cast<pid_t>(background), 0) == 0;
  // The job is ended before the first assertion, so a failing test does not leave it running for
  // ten minutes.
  if (background > 0) ::kill(static_cast<pid_t>(background), SIGKILL);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(alive);
  const Rec::ToolResult* result = nullptr;
  const auto records = home.records(home.only_session());
  for (const auto& rec : records) {
    // The pointer leads into `records`, which is therefore a named variable that lives to the end
    // of the test.
    if (auto* t = rec.get_if<Rec::ToolResult>()) result = t;
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit, 5);
  // The bound of 120 seconds lies well below both the 500 of the tool's time-out and the 600 of
  // the sleep, so neither of them can have ended the call.
  EXPECT_LT(result->ms, 120'000u);
  EXPECT_EQ(last_done(records)->status, "ok");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("запущен"), std::string::npos) << requests[1].body;
}

// The second reply holds only white space and counts as empty as well. It names no finish reason,
// which the final error has to say.
TEST(RunCommand, TwoEmptyRepliesEndTheRunWithTheExactError) {
  ModelServer server(R"([
    {"kind": "text", "content": ""},
    {"kind": "text", "content": " \n ", "finish_reason": null}
  ])");
  RunHome home(server);
  ChildResult r = home.run("run", {"--new", "молчи"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with(error_line(
      "пустой ответ модели дважды подряд (ход 2, провайдер не сообщил finish_reason) — прерываю, работа не сделана")))
      << r.err;
  // Only the first empty reply is followed by a new request, and the notice names the reason that
  // reply came with.
  EXPECT_NE(r.out.find("[brelk] пустой ответ модели (finish_reason=stop), повтор запроса\n"),
            std::string::npos)
      << r.out;
  auto records = home.records(home.only_session());
  // Empty replies leave their usage in the log but no assistant record.
  EXPECT_EQ(kinds(records),
            (std::vector<std::string>{"meta", "user", "system", "usage", "usage", "done"}));
  EXPECT_EQ(last_done(records)->status, "error");
  // Turns are counted by recorded answers. There are none, so the count is 0 although the error
  // speaks of turn 2.
  EXPECT_EQ(last_done(records)->turns, 0u);
}

// Only two empty replies in a row end a run. The useful reply between them starts the count anew,
// so all four scripted replies are asked for.
TEST(RunCommand, EmptyUsefulEmptyGoesOn) {
  ModelServer server(R"([
    {"kind": "text", "content": ""},
    {"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "true"}}]},
    {"kind": "text", "content": ""},
    {"kind": "text", "content": "ok"}
  ])");
  RunHome home(server);
  ChildResult r = home.run("run", {"--new", "x"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(last_done(home.records(home.only_session()))->status, "ok");
}

// With a limit of one turn, the first reply uses it up and one more request asks for a summary.
// The scripted model tries to call a tool even then, and that call must be neither run nor
// recorded.
TEST(RunCommand, TurnLimitSendsOneRequestWithoutToolsAndEndsWithLimit) {
  ModelServer server(R"([
    {"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "echo a"}}]},
    {"kind": "tool_calls", "content": "Итог: почти.", "calls": [{"name": "run", "arguments": {"command": "echo b"}}]}
  ])");
  RunHome home(server, "max_turns = 1\n");
  ChildResult r = home.run("run", {"--new", "работай"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("\"tools\":[{"), std::string::npos);
  // The list is sent empty and not left out, so the model has nothing to call while it writes the
  // summary.
  EXPECT_NE(requests[1].body.find("\"tools\":[]"), std::string::npos) << requests[1].body;
  EXPECT_NE(r.out.find("[brelk] лимит 1 ходов: запрошен промежуточный итог\n"), std::string::npos)
      << r.out;

  auto records = home.records(home.only_session());
  EXPECT_EQ(kinds(records),
            (std::vector<std::string>{"meta", "user", "system", "assistant", "usage", "tool_result",
                                      "user", "assistant", "usage", "done"}));
  EXPECT_EQ(records[6].get_if<Rec::User>()->source, "limit");
  EXPECT_EQ(records[6].get_if<Rec::User>()->text, kLimitSummaryRequest);
  const auto* summary = records[7].get_if<Rec::Assistant>();
  EXPECT_EQ(summary->text, "Итог: почти.");
  // The text of the second reply is kept while its tool call is dropped, so the log has no call
  // that lacks a result.
  EXPECT_TRUE(summary->tool_calls.empty());
  EXPECT_EQ(last_done(records)->status, "limit");
  // The summary counts as a turn too: one with tools plus one without. Reaching the limit is still
  // a success for the exit code.
  EXPECT_EQ(last_done(records)->turns, 2u);
}

TEST(RunCommand, NoWindowSendsNothing) {
  ModelServer server(R"([{"kind": "text", "content": "never"}])");
  RunHome home(server, "ctx_window = 0\n");
  ChildResult r = home.run("run", {"--new", "x"});
  EXPECT_EQ(r.exit_code, 1);
  // The header line may precede the error, so the comparison starts at "Error:".
  EXPECT_EQ(r.err.substr(r.err.find("Error:")), error_line(kPhysicalWindowError));
  EXPECT_TRUE(server.requests().empty());
  // The task was already recorded when the run was refused, so the log still has to be closed with
  // a `done`.
  EXPECT_EQ(last_done(home.records(home.only_session()))->status, "error");
}

// A budget of 50 is exceeded by the very first request. With `keep_results = 0` not even the
// newest results are spared, so both tool outputs of the first turn can be collapsed before the
// second request.
TEST(RunCommand, ContextPressureAsksForCleanupAndCollapsesOldResults) {
  ModelServer server(R"([
    {"kind": "tool_calls", "calls": [
      {"name": "run", "arguments": {"command": "echo one"}},
      {"name": "run", "arguments": {"command": "echo two"}}], "usage": null},
    {"kind": "text", "content": "ok", "usage": null}
  ])");
  // Without usage figures the estimates stay uncalibrated.
  RunHome home(server, "context_budget = 50\ncontext_target = 10\nkeep_results = 0\n");
  ChildResult r = home.run("run", {"--new", "x"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = home.only_session();
  const fs::path mirror = home.sessions() / (id + ".out") / "LIVE_CONTEXT.json";
  EXPECT_TRUE(fs::exists(mirror));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto first = requests[0].json_body().at("messages").as_array();
  ASSERT_GE(first.size(), 3u);
  // The message after the first one tells the model about managing its context and names the
  // mirror file, whose path must be the one found on disk above.
  EXPECT_EQ(first[1].at("role"), "system");
  EXPECT_TRUE(std::string(first[1].at("content").as_string())
                  .starts_with("Ты управляешь своим рабочим контекстом. Зеркало следующего ввода: " +
                               mirror.string()));
  std::size_t collapsed = 0;
  auto second = requests[1].json_body();
  for (auto& m : second.at("messages").as_array()) {
    if (m.at("role") == "tool" && std::string(m.at("content").as_string())
                                      .starts_with("[результат вырезан уборкой контекста: run, ")) {
      ++collapsed;
    }
  }
  // Both results are replaced in the request by a short note. This agrees with the `elided` figure
  // of the ctx record and with the notice in the account below.
  EXPECT_EQ(collapsed, 2u);

  auto records = home.records(id);
  std::vector<std::string> sources;
  const Rec::Ctx* ctx = nullptr;
  for (const auto& rec : records) {
    if (auto* u = rec.get_if<Rec::User>()) sources.push_back(u->source);
    if (auto* c = rec.get_if<Rec::Ctx>()) ctx = c;
  }
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0], "cli");
  // The prefix has 16 characters, and the threshold follows it as a decimal number; the substring
  // taken further down relies on that length.
  EXPECT_TRUE(sources[1].starts_with("context-cleanup:"));
  // The log must hold a ctx record before its fields are read; the loop above keeps the last one
  // it meets.
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->action, "auto");
  EXPECT_EQ(ctx->elided, 2u);
  EXPECT_NE(r.out.find("[brelk] автоэлизия: схлопнуто результатов тулов: 2\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" (бюджет 50, ctx есть)\n"), std::string::npos) << r.out;
  // The threshold written is above the estimate it was raised at.
  const std::uint64_t threshold = std::stoull(sources[1].substr(16));
  EXPECT_GT(threshold, 50u);
}

TEST(RunCommand, MissingKeyAndMissingTaskFailBeforeTheModel) {
  ModelServer server(R"([])");
  RunHome home(server);
  // The home has no key file to fall back on, so the error names both places that were searched.
  // The variable stays erased for the rest of the test.
  home.options.env.erase("BRELK_API_KEY");
  ChildResult r = home.run("run", {"--new", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, error_line(fmt::format("ключ не найден: ни $BRELK_API_KEY, ни BRELK_API_KEY в {}",
                                          home.dotenv().string())));
  EXPECT_EQ(r.out, "");

  // The words are joined by spaces and then trimmed, so no words and blank words are alike. The
  // key is still missing here, yet the error is about the text: the task is checked before the
  // key, and before a detached child is started.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"  ", "\t"}, {"--detach", " "}}) {
    r = home.run("run", args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, error_line("нужен текст запроса"));
  }
  EXPECT_TRUE(server.requests().empty());
}

// Every file and directory under `dir`, relative to it, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(entry.path(), dir).string());
  }
  // Directories are walked in no set order, so only sorted lists can be compared between two
  // moments.
  std::sort(out.begin(), out.end());
  return out;
}

// Each bad id is tried in four ways: as the session of a run, of a detached run and of run-child,
// and as the parent of a new run. Eight ids make 32 launches, and not one may leave a file.
TEST(RunCommand, AnIdThatIsNotAPlainNameIsRefusedAndNothingIsWritten) {
  ModelServer server(R"([])");
  RunHome home(server);
  // The absolute id points into this second directory, so a log written there would be noticed as
  // well as one in the home.
  TempDir outside;
  const auto before = tree(home.dir());
  const std::string absolute = (outside.path() / "x").string();
  // A hex escape takes in all the hex digits after it, so the last entry is the letter `a`
  // followed by the single control character 0x1b.
  for (const std::string& bad :
       {std::string("../x"), absolute, std::string(""), std::string(".."), std::string("."),
        std::string("a/b"), std::string("a\\b"), std::string("a\x01b")}) {
    // `args` is a copy, because its first word, the command, is removed before the rest is passed
    // on. The run-child launch has no task in its environment, and still the id is what it
    // complains about, so that check comes first.
    for (std::vector<std::string> args : {std::vector<std::string>{"run", "--session", bad, "задача"},
                                          {"run", "--detach", "--session", bad, "задача"},
                                          {"run", "--new", "--parent", bad, "задача"},
                                          {"run-child", "--session", bad}}) {
      const std::string command = args.front();
      args.erase(args.begin());
      ChildResult r = home.run(command, args);
      EXPECT_EQ(r.exit_code, 1) << bad;
      // The expected text is taken from the check itself, so the command has to pass its message
      // on unchanged for each id.
      EXPECT_EQ(r.err, error_line(check_session_id(bad).error().message())) << bad;
      EXPECT_EQ(r.out, "") << bad;
    }
  }
  // Both lists hold relative paths, so a lock file or an empty directory left behind would show up
  // just as a transcript would.
  EXPECT_EQ(tree(home.dir()), before);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(server.requests().empty());
}

// Waits until the session's log satisfies `done`, or gives up after a while.
template <class Pred>
bool wait_for_log(const RunHome& home, const std::string& id, Pred pred) {
  // A thousand attempts with 20 milliseconds between them give at least 20 seconds. The log is
  // read afresh each time, since another process is writing it.
  for (int i = 0; i < 1000; ++i) {
    if (pred(home.records(id))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Until whoever still holds the session's lock lets it go.
bool wait_for_lock_released(const RunHome& home, const std::string& id) {
  for (int i = 0; i < 1000; ++i) {
    auto lock = LockFile::open(home.sessions() / (id + ".lock"));
    // Taking the lock is the test for its being free. The lock object is local to the loop body,
    // so it is gone on return, before the next run wants the same lock.
    if (lock && lock->try_lock_exclusive()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The reply is held back for 20 seconds, so the kill lands while the run is waiting for the model.
TEST(RunCommand, KilledDuringAModelCallTheNextRunResumes) {
  ModelServer stalled(R"([{"kind": "text", "content": "late", "head_delay_ms": 20000}])");
  RunHome home(stalled);
  {
    testing::RunningChild run({testing::brelk_exe(), "run", "--new", "первая"}, home.options.env);
    // By the time the request arrives, the run has recorded its task and the system text. Killing
    // it earlier could leave a shorter log than the one expected below.
    stalled.wait_for_requests(1);
    run.kill_and_wait(SIGKILL);
  }
  const std::string id = home.only_session();
  // No answer and no `done`: SIGKILL gives the run no chance to close its log.
  EXPECT_EQ(kinds(home.records(id)), (std::vector<std::string>{"meta", "user", "system"}));

  ModelServer server(R"([{"kind": "text", "content": "Продолжаю."}])");
  // The home now points to a second server that answers at once; the session's files stay as they
  // are.
  home.configure(server);
  ChildResult r = home.run("run", {"--session", id, "вторая"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto records = home.records(id);
  // The interrupted log is carried on in place. The new task goes right after the old records, and
  // the system text is not written again.
  EXPECT_EQ(kinds(records),
            (std::vector<std::string>{"meta", "user", "system", "user", "assistant", "usage", "done"}));
  auto body = server.requests().at(0).body;
  // The unanswered first task must still reach the model together with the second.
  EXPECT_NE(body.find("первая"), std::string::npos);
  EXPECT_NE(body.find("вторая"), std::string::npos);
}

TEST(RunCommand, KilledDuringAToolCallTheNextRunAnswersTheOpenCall) {
  ModelServer first(
      R"([{"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "sleep 3"}}]}])");
  RunHome home(first);
  {
    testing::RunningChild run({testing::brelk_exe(), "run", "--new", "спи"}, home.options.env);
    first.wait_for_requests(1);
    // The call is under way once the reply is recorded.
    std::string id;
    // The session gets its id inside the child process, so the test has to find it by looking for
    // the first transcript, for about five seconds at most.
    for (int i = 0; i < 500 && id.empty(); ++i) {
      auto ids = list_session_ids(home.sessions());
      if (!ids.empty()) id = ids[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Five records are meta, user, system, assistant and usage. From then on the tool call stands
    // in the log without a result, which is the state this test needs.
    ASSERT_TRUE(wait_for_log(home, id, [](const std::vector<Rec>& r) { return r.size() >= 5; }));
    run.kill_and_wait(SIGKILL);
  }
  const std::string id = home.only_session();
  EXPECT_EQ(kinds(home.records(id)),
            (std::vector<std::string>{"meta", "user", "system", "assistant", "usage"}));
  // Killed while starting the tool, the run leaves a half-started child that
  // holds a copy of the lock until it reaches exec, after the run is reaped.
  ASSERT_TRUE(wait_for_lock_released(home, id));

  ModelServer server(R"([{"kind": "text", "content": "Дальше."}])");
  home.configure(server);
  ChildResult r = home.run("run", {"--session", id, "проснись"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto messages = server.requests().at(0).json_body().at("messages").as_array();
  bool placeholder = false;
  for (auto& m : messages) {
    if (m.at("role") == "tool" && m.at("content") == "[вызов не завершён: ход прерван]")
      placeholder = true;
  }
  EXPECT_TRUE(placeholder) << boost::json::serialize(messages);
  EXPECT_EQ(last_done(home.records(id))->status, "ok");
}

TEST(RunCommand, DetachedChildOutlivesItsStartersGroupAndReportsToTheParent) {
  // The delay keeps the child busy while its starter's group is killed, so it is shown to survive
  // the kill and not merely to have ended before it.
  ModelServer server(R"([{"kind": "text", "content": "Ответ ребёнка", "head_delay_ms": 1500}])");
  RunHome home(server);
  const fs::path out = home.dir() / "detach.out";
  // The shell leads a session of its own and kills its whole group right
  // after starting the child.
  const std::string script = fmt::format(
      "'{}' run --detach --new --parent P1 'задача' 'ребёнка' >'{}'; kill -KILL 0", testing::brelk_exe(),
      out.string());
  // `setsid` gives the shell a session and process group of its own, so `kill -KILL 0` does not
  // reach the test. `-w` makes it wait and pass the result on, which is non-zero because the shell
  // kills itself.
  ChildResult r = testing::run_child({"/usr/bin/setsid", "-w", "/bin/sh", "-c", script}, home.options);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("[brelk] подагент "), std::string::npos) << r.err;

  auto printed = CommandHome::text(out);
  ASSERT_TRUE(printed.ends_with("\n")) << printed;
  const std::string id = printed.substr(0, printed.size() - 1);
  // The first newline is also the last character, so the id is the only thing on standard output
  // and a script can take it as it is.
  EXPECT_EQ(printed.find('\n'), printed.size() - 1);
  // The starter writes this file under the parent's mailbox before it prints the id, so with the
  // id known the file must be there.
  auto pid_file = read_file(home.mail() / "P1" / "children" / id);
  ASSERT_TRUE(pid_file) << id;
  EXPECT_NE(r.err.find(fmt::format("[brelk] подагент {}: pid {}\n", id, *pid_file)), std::string::npos);

  ASSERT_TRUE(wait_for_log(home, id, [](const std::vector<Rec>& r) { return last_done(r) != nullptr; }));
  auto records = home.records(id);
  // A sub-agent's log has a `started` record before its task. It carries the pid, which must be
  // the one the starter registered and printed.
  EXPECT_EQ(kinds(records), (std::vector<std::string>{"meta", "started", "user", "system", "assistant",
                                                      "usage", "done"}));
  EXPECT_EQ(records[0].get_if<Rec::Meta>()->parent, "P1");
  EXPECT_EQ(std::to_string(records[1].get_if<Rec::Started>()->pid), *pid_file);
  EXPECT_EQ(records[2].get_if<Rec::User>()->text, "задача ребёнка");
  EXPECT_EQ(records[2].get_if<Rec::User>()->source, "agent");
  EXPECT_EQ(last_done(records)->status, "ok");

  // The report is delivered before the `done` record is written. Having waited for `done`, the
  // test can look into the mailbox without waiting again.
  auto inbox = list_directory(home.mail() / "P1" / "new");
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  auto msg = parse_msg(*read_file(home.mail() / "P1" / "new" / (*inbox)[0]));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->from, id);
  EXPECT_EQ(msg->kind, "report");
  EXPECT_EQ(msg->text, fmt::format("подагент {} завершился (ok):\nОтвет ребёнка", id));
}

TEST(RunCommand, DetachedStartLeavesTheChildsTranscriptBeforePrintingItsId) {
  // The child cannot reach a model, so it ends at once; the transcript with
  // its parent was there before the id was printed all the same.
  TempDir scratch;
  CommandHome home;
  ASSERT_TRUE(write_file(home.file(),
                         fmt::format("sessions_dir = \"{}\"\nmail_dir = \"{}\"\n",
                                     (scratch.path() / "s").string(), (scratch.path() / "m").string())));
  // The parent is given only by the environment, not by `--parent`. The starter has to use it both
  // for the meta record and for the pid file.
  home.options.env["BRELK_PARENT"] = "P-env";
  ChildResult r = home.run("run", {"--detach", "--new", "задача"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The output is the id and one newline, which is cut off here.
  const std::string id = r.out.substr(0, r.out.size() - 1);
  auto records = read_log_lines(scratch.path() / "s" / (id + ".jsonl"), std::cerr);
  ASSERT_TRUE(records);
  // Only the first record is examined, since the child may still be adding others while the log is
  // read.
  ASSERT_FALSE(records->empty());
  ASSERT_NE((*records)[0].get_if<Rec::Meta>(), nullptr);
  EXPECT_EQ((*records)[0].get_if<Rec::Meta>()->parent, "P-env");
  // Registered with that parent, so the parent's wait finds it.
  EXPECT_TRUE(read_child_pid_file(scratch.path() / "m", "P-env", id).has_value());
}

// Two servers keep the conversations apart: the parent has three replies and its sub-agent two.
// The parent starts the child through its run tool, ends its turn, waits, and gets a last turn
// once the report has come in.
TEST(RunCommand, ParentWaitsForItsSubAgentAndTakesUpItsReport) {
  TempDir scratch;
  const fs::path child_config = scratch.path() / "child.toml";
  // `$BRELK_SESSION` is left for the tool's shell to expand, so the child learns the parent's id
  // without the test knowing it. The configuration is set for this one command only.
  const std::string start = fmt::format(
      "BRELK_CONFIG='{}' '{}' run --detach --new --parent \"$BRELK_SESSION\" 'дочерняя задача'",
      child_config.string(), testing::brelk_exe());
  boost::json::array replies{
      {{"kind", "tool_calls"}, {"calls", {{{"name", "run"}, {"arguments", {{"command", start}}}}}}},
      {{"kind", "text"}, {"content", "жду ребёнка"}},
      {{"kind", "text"}, {"content", "ребёнок ответил"}}};
  ModelServer server(boost::json::serialize(replies));
  RunHome home(server);
  // The sub-agent answers only once the parent has ended its turn and is
  // about to wait; the pattern is quoted in two parts so that the child's
  // own record of this command does not match it.
  const std::string hold = fmt::format(
      "until grep -qs 'жду ребён''ка' '{}'/*.jsonl; do sleep 0.05; done", home.sessions().string());
  // The first reply makes the child run the waiting loop, and the second is its answer, so the
  // report cannot come before the parent has finished its turn.
  boost::json::array child_replies{
      {{"kind", "tool_calls"}, {"calls", {{{"name", "run"}, {"arguments", {{"command", hold}}}}}}},
      {{"kind", "text"}, {"content", "Ответ ребёнка"}}};
  ModelServer child_server(boost::json::serialize(child_replies));
  // The sub-agent's configuration differs only in the model server.
  std::string text = CommandHome::text(home.file());
  // The address has to occur in the configuration text: `replace` throws if `find` comes back with
  // nothing.
  text.replace(text.find(server.base_url()), server.base_url().size(), child_server.base_url());
  ASSERT_TRUE(write_file(child_config, text));

  ChildResult r = home.run("run", {"--new", "поручи ребёнку"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The note shows that the parent did wait. A child that had already finished would have let the
  // run go on without it.
  EXPECT_NE(r.out.find("[brelk] жду подагентов: работает 1\n"), std::string::npos) << r.out;
  // Turn 3 is the one the report brought about; the parent's own task had been answered by turn 2.
  EXPECT_TRUE(r.out.ends_with("ребёнок ответил\n[brelk] ход 3: ↑10 (кеш 0) ↓5\n")) << r.out;
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(child_server.requests().size(), 2u);

  auto ids = list_session_ids(home.sessions());
  ASSERT_EQ(ids.size(), 2u);
  std::string parent_id, child_id;
  // The two sessions are told apart by their meta record: the one without a parent is the parent,
  // and the conditional expression chooses which variable is assigned.
  for (const auto& id : ids)
    (home.records(id)[0].get_if<Rec::Meta>()->parent.empty() ? parent_id : child_id) = id;
  const Rec::Steer* report = nullptr;
  const auto parent_records = home.records(parent_id);
  for (const auto& rec : parent_records) {
    if (auto* s = rec.get_if<Rec::Steer>()) report = s;
  }
  // The report reaches the parent's log as a steer record that names the child as sender, not as a
  // user record.
  ASSERT_TRUE(report);
  EXPECT_EQ(report->from, child_id);
  EXPECT_EQ(report->via, "report");
  EXPECT_EQ(report->text, fmt::format("подагент {} завершился (ok):\nОтвет ребёнка", child_id));
  // The third request is the first one that can hold the child's answer, since the second was sent
  // before the report came.
  EXPECT_NE(server.requests()[2].body.find("Ответ ребёнка"), std::string::npos);
}

// Both are missing at first, and the task is what the error names. Only when it is set does the
// missing session come up.
TEST(RunChild, NeedsATaskThenASession) {
  ModelServer server(R"([])");
  RunHome home(server);
  ChildResult r = home.run("run-child", {});
  EXPECT_EQ(r.err, error_line("run-child: пустая задача (BRELK_PROMPT)"));
  home.options.env["BRELK_PROMPT"] = "дело";
  r = home.run("run-child", {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, error_line("run-child: нужен --session"));
}

// Two empty replies make the run fail without an answer. The parent still has to get a report,
// with the status "error" and a phrase in place of the text.
TEST(RunChild, ParentFromTheEnvironmentGetsAReportWithoutFinalText) {
  ModelServer server(R"([{"kind": "text", "content": ""}, {"kind": "text", "content": ""}])");
  // A sub-agent uses this model in place of the main one, so both the request and the usage record
  // must name it.
  RunHome home(server, "subagent_model = \"sub-model\"\n");
  home.options.env["BRELK_PROMPT"] = "дело";
  home.options.env["BRELK_PARENT"] = "PARENT";
  // The session id is given by hand and has no log yet, so run-child has to create one, as the
  // leading meta record below shows.
  ChildResult r = home.run("run-child", {"--session", "kid"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(server.requests().at(0).json_body().at("model"), "sub-model");
  auto records = home.records("kid");
  EXPECT_EQ(kinds(records),
            (std::vector<std::string>{"meta", "started", "user", "system", "usage", "usage", "done"}));
  EXPECT_EQ(records[4].get_if<Rec::Usage>()->model, "sub-model");
  auto inbox = list_directory(home.mail() / "PARENT" / "new");
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  auto msg = parse_msg(*read_file(home.mail() / "PARENT" / "new" / (*inbox)[0]));
  EXPECT_EQ(msg->text, "подагент kid завершился (error), финального текста нет");
}

TEST(RunCommand, AnAnswerTableIsDrawnInBoxCharacters) {
  // The list holds the pieces in which the answer is streamed. The cuts fall inside the separator
  // row and inside the last table row, so a table must be put together from incomplete lines.
  ModelServer server(
      R"([{"kind": "text", "content": ["Итог:\n| файл | строк |\n|:--", "|--:|\n| a.cpp | 7 |\n| b.h", " | 120 |\nвсё"]}])");
  RunHome home(server);
  ChildResult r = home.run("run", {"--new", "посчитай"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Widths count characters and not bytes: "файл" is padded by one to match the five of "a.cpp".
  // The `--:` column is set to the right, and the text after the table follows as usual.
  EXPECT_NE(r.out.find("Итог:\n"
                       "┌───────┬───────┐\n"
                       "│ файл  │ строк │\n"
                       "├───────┼───────┤\n"
                       "│ a.cpp │     7 │\n"
                       "│ b.h   │   120 │\n"
                       "└───────┴───────┘\n"
                       "всё\n"),
            std::string::npos)
      << r.out;
}

// Ctrl+C (SIGINT to the whole foreground group), SIGTERM or SIGHUP during a
// tool stop the run like a stop request: the tool's own process group is
// killed, `done` is written, and brelk ends by that signal. The same for a
// sub-agent's run-child.
TEST(RunCommand, ASignalDuringAToolCancelsTheRunAndKillsTheToolsGroup) {
  // run-child names its session and takes the task from BRELK_PROMPT, which is set for both
  // launches below.
  const std::vector<std::vector<std::string>> launches = {{"run", "--new", "спи"},
                                                          {"run-child", "--session", "c1"}};
  struct Case {
    std::vector<std::string> launch;
    int sig;
  };
  std::vector<Case> cases;
  // Two launches and three signals make six cases, each with a server, a home and a scratch
  // directory of its own.
  for (const auto& launch : launches) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) cases.push_back({launch, sig});
  }
  for (const auto& [launch, sig] : cases) {
    SCOPED_TRACE(launch.front());
    TempDir scratch;
    const fs::path pid_file = scratch.path() / "tool.pid";
    // The pid is written to a temporary name and then moved, so the test never reads a
    // half-written file. `exec` lets `sleep` keep the shell's pid, so the number in the file is
    // that of the process that must go.
    const std::string command = fmt::format("echo $$ > '{}'.tmp && mv '{}'.tmp '{}' && exec sleep 60",
                                            pid_file.string(), pid_file.string(), pid_file.string());
    boost::json::object args{{"command", command}};
    // Doubled braces are literal ones for `fmt`. The arguments are inserted already serialized,
    // which keeps the command's quotes valid inside the JSON.
    ModelServer server(
        fmt::format(R"([{{"kind": "tool_calls", "calls": [{{"name": "run", "arguments": {}}}]}}])",
                    boost::json::serialize(args)));
    RunHome home(server);
    home.options.env["BRELK_PROMPT"] = "спи";
    // brelk leads a process group of its own, as in a terminal; the shell
    // gives its standard error to a file and becomes brelk.
    const fs::path err_file = scratch.path() / "err.txt";
    // The words after the script become `$0` and `$@`, that is the program and its arguments.
    // `setsid` and the shell's `exec` keep the pid, so `run.pid()` is brelk and also the number of
    // its process group.
    std::vector<std::string> argv = {"/usr/bin/setsid", "/bin/sh", "-c",
                                     fmt::format("exec \"$0\" \"$@\" 2>'{}'", err_file.string()),
                                     testing::brelk_exe()};
    argv.insert(argv.end(), launch.begin(), launch.end());
    testing::RunningChild run(argv, home.options.env);
    std::optional<std::string> tool_pid;
    // The file appears only once the tool is running, so the signal is sure to come during a tool
    // call. The loop waits about ten seconds for it.
    for (int i = 0; i < 1000 && !tool_pid; ++i) {
      if (auto text = read_file(pid_file))
        tool_pid = *text;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(tool_pid) << sig;
    // A negative pid addresses the whole group, as a terminal does for Ctrl+C. The other two
    // signals go to brelk alone, so there it has to end the tool by itself.
    ASSERT_EQ(::kill(sig == SIGINT ? -run.pid() : run.pid(), sig), 0);
    const int status = run.wait();
    // The process must have ended by the signal and not with an exit code, so that whoever started
    // it can see that it was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    // The tool would sleep for 60 seconds, so its early disappearance shows that it was killed
    // together with the run.
    EXPECT_TRUE(testing::wait_process_gone(std::stol(*tool_pid))) << sig;
    const auto records = home.records(home.only_session());
    const Rec::Done* done = last_done(records);
    // Although brelk dies by the signal, the log must already be closed, so the `done` record has
    // to be written first.
    ASSERT_NE(done, nullptr) << sig;
    // A stopped run closes as a stop request's does.
    EXPECT_EQ(done->status, "error") << sig;
    // And says so, naming the session to go on with, instead of a bare "^C".
    const std::string how = sig == SIGINT ? "Ctrl+C" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    auto err_text = read_file(err_file);
    const std::string said = err_text ? *err_text : std::string();
    EXPECT_NE(said.find("\n[brelk] ход остановлен (" + how + "), сессия " + home.only_session() + "\n"),
              std::string::npos)
        << said;
  }
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

// The child runs detached and sends its events to the server over HTTP. They are checked from two
// sides: the stream of the child's own session and the stream of updates for all sessions.
TEST(RunCommand, DetachedChildUnderAServerReachesItsSessionStream) {
  ModelServer server(R"([
    {"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "echo hi"}}]},
    {"kind": "text", "content": ["Гото", "во"]}
  ])");
  RunHome home(server);
  testing::ServeOptions serve_options;
  serve_options.env = home.options.env;
  // The server uses the same configuration as the child, so both work on the same sessions
  // directory.
  serve_options.env["BRELK_CONFIG"] = home.file().string();
  testing::ServeProcess serve(serve_options);
  ASSERT_GT(serve.port(), 0) << serve.stderr_text();

  // Following every session's updates from before the child starts.
  testing::RawConnection updates(serve.port());
  updates.send("GET /v1/events HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + serve.token() +
               "\r\n\r\n");
  // Waiting for the end of the response headers makes sure that the stream is open before the
  // child starts; its announcement could be missed otherwise.
  ASSERT_TRUE(updates.read_until("\r\n\r\n")) << updates.received();

  // These two variables tell the child where to mirror its events and how to authorise itself.
  // They are set after the server has started, so only the child gets them.
  home.options.env["BRELK_SURFACE_URL"] = "http://127.0.0.1:" + std::to_string(serve.port());
  home.options.env["BRELK_SURFACE_TOKEN"] = serve.token();
  ChildResult r = testing::run_child(
      {testing::brelk_exe(), "run", "--detach", "--new", "--parent", "P1", "задача"}, home.options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = r.out.substr(0, r.out.find('\n'));
  // Waiting for `done` makes sure the run is over, but not that the server has received the last
  // batch, hence the loop below.
  ASSERT_TRUE(wait_for_log(home, id, [](const std::vector<Rec>& r) { return last_done(r) != nullptr; }));

  // The child's first batch registers its session; later ones may still be
  // on the way when its `done` record is there, so the stream is read until
  // the tool's last event has come.
  const std::string last_tool_event = "\"type\":\"tool.completed\"";
  std::string got;
  // Each attempt opens a new connection and asks for the events from the start. `got` stays empty
  // until one of them has seen the tool's last event, so the checks below work on a single
  // unbroken stream.
  for (int attempt = 0; attempt < 300 && got.find(last_tool_event) == std::string::npos; ++attempt) {
    testing::RawConnection c(serve.port());
    c.send("GET /v1/sessions/" + id +
           "/events?after=0 HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + serve.token() +
           "\r\n\r\n");
    if (c.read_until(last_tool_event, 100)) got = c.received();
  }
  ASSERT_NE(got.find("\"type\":\"usage\""), std::string::npos) << serve.stderr_text();
  EXPECT_NE(got.find("\"type\":\"tool.started\""), std::string::npos) << got;
  EXPECT_NE(got.find("\"type\":\"tool.completed\""), std::string::npos) << got;
  // The events come from a process outside the server, and they carry no run id of the server's
  // own.
  EXPECT_NE(got.find("\"run_id\":null"), std::string::npos) << got;
  // Deltas are never replayed; the answer's deltas come after the tool's
  // events and may reach this stream live, so only what precedes is checked.
  const std::string replayed = got.substr(0, got.find('\n', got.find(last_tool_event)));
  EXPECT_EQ(replayed.find("assistant.delta"), std::string::npos) << got;
  // Numbered from 1 in the server, deltas included.
  const auto first_id = got.find("\nid: ");
  ASSERT_NE(first_id, std::string::npos) << got;
  // Seven characters are the line break, `id: 1` and the closing line break, so a first id such as
  // 10 would not pass.
  EXPECT_EQ(got.substr(first_id, 7), "\nid: 1\n") << got;
  // The registration was announced to every client.
  ASSERT_TRUE(updates.read_until("\"id\":\"" + id + "\"", 10000)) << updates.received();
  const std::string& announced = updates.received();
  // The search goes back from the child's id to the nearest `data: `, which is the beginning of
  // the frame that contains it.
  const auto start = announced.rfind("data: ", announced.find("\"id\":\"" + id + "\""));
  ASSERT_NE(start, std::string::npos) << announced;
  // A frame's data is a single line, so the text is cut at the next line break. The type and the
  // parent checked below then belong to this one event and not to a neighbour.
  const std::string frame = announced.substr(start, announced.find('\n', start) - start);
  EXPECT_NE(frame.find("\"type\":\"session.updated\""), std::string::npos) << frame;
  EXPECT_NE(frame.find("\"parent\":\"P1\""), std::string::npos) << frame;
}

}  // namespace
}  // namespace brelk
