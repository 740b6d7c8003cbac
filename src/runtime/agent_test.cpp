/*
 * Runs whole agent sessions against a scripted model server, with a real configuration file and
 * session log in a temporary directory. A test builds an AgentFixture, adjusts the RunInputs it
 * hands out, and calls run(), which blocks until the run ends. It then compares the outcome, the
 * records read back from the log, the events, the printed lines and the requests the server
 * received. Whatever must happen in the middle of a run is done from a second thread or from
 * inside an event, output or broker callback.
 */
#include "runtime/agent.h"

#include <iostream>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json_write.h"
#include "config/cfg.h"
#include "log/children.h"
#include "log/log_read.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "tests/support/model_server.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::ModelServer;

// One session of a run against `server`, with everything a run is given.
struct AgentFixture {
  // Declared first, so it is destroyed last, after the client and the log whose file lies under
  // it.
  TempDir dir;
  Config config;
  LlmClient client;
  std::unique_ptr<SessionLog> log;
  std::vector<std::string> lines;
  // Both sinks capture `this`, and inputs() hands out pointers to members, so a fixture must stay
  // where it was built and outlive its run.
  OutputSink output{[this](std::string_view line) { lines.emplace_back(line); }};
  std::vector<std::string> note_lines;
  OutputSink notes{[this](std::string_view line) { note_lines.emplace_back(line); }};
  // Filled on the run's own thread without a lock; read it after run() has returned.
  std::vector<AgentEvent> events;

  // `memory`: the [memory] table's body; `top`: more top-level keys.
  explicit AgentFixture(const ModelServer& server, std::string_view memory = "enabled = false\n",
                        std::string_view top = "") {
    fs::create_directories(dir.path() / "tools");
    auto file = dir.path() / "config.toml";
    // `top` is placed before [memory] because a TOML key belongs to the last table header above
    // it: a bare max_turns after [memory] would become a memory key. `top` may itself open tables,
    // since [memory] then starts a new one.
    if (!write_file(
            file, fmt::format(
                      "base_url = \"{}\"\nmodel = \"m\"\nsessions_dir = \"{}\"\nmail_dir = \"{}\"\n"
                      "tools_dir = \"{}\"\nskills_dir = \"{}\"\n{}[memory]\n{}",
                      server.base_url(), (dir.path() / "s").string(), (dir.path() / "mail").string(),
                      (dir.path() / "tools").string(), (dir.path() / "skills").string(), top, memory))) {
      throw std::runtime_error("no config");
    }
    config = *load_config(file);
    client = *build_llm_http_client("k");
    // The session holds its task before the run starts, which is why the record lists expected
    // below begin with `meta` and `user`.
    log = std::move(*open_session_log(config.sessions_dir, "s1", "", std::nullopt));
    (void)append_record(*log, Rec::User{1, "задача", "surface", {}});
  }

  // Gives a complete set of inputs that a test can change before run(). Replacing `events` or
  // `output` bypasses the fixture's own collectors: `events` or `lines` then stays empty unless
  // the replacement fills it.
  RunInputs inputs() {
    RunInputs in;
    in.log = log.get();
    in.config = config;
    in.client = &client;
    in.output = &output;
    in.notes = &notes;
    in.events = [this](AgentEvent e) { events.push_back(std::move(e)); };
    return in;
  }

  // Blocks the test's thread: io.run() returns once the coroutine has finished, so the future is
  // ready by the time it is read. An exception out of the run is rethrown by get().
  RunOutcome run(RunInputs in) {
    asio::io_context io;
    // co_spawn needs a default-constructible result.
    auto body = [](RunInputs in) -> asio::awaitable<std::optional<RunOutcome>> {
      co_return co_await run_agent_session(std::move(in));
    };
    auto future = asio::co_spawn(io, body(std::move(in)), asio::use_future);
    io.run();
    return *future.get();
  }

  // Reads the log file again at each call, so it shows what has been written so far, also when
  // called from a callback in the middle of a run.
  std::vector<Rec> records() { return *load_session_records(*log, std::cerr); }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& r : records()) out.emplace_back(r.kind_name());
    return out;
  }
};

// The event variants by name, deltas folded into one entry per run of them.
std::vector<std::string> event_names(const std::vector<AgentEvent>& events) {
  // Indexed by the variant's index, so the order must follow the alternatives of AgentEvent. There
  // is no name for InputTaken: lists from runs with a steer inbox do not belong here.
  static const char* names[] = {"delta", "tool_started", "tool_completed",
                                "usage", "notice",       "pressure"};
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string name = names[e.index()];
    // Two fragments such as "Гот" and "ово" give one "delta", so the expected lists do not depend
    // on how a reply is split. A delta after another kind of event starts a new entry.
    if (name == "delta" && !out.empty() && out.back() == "delta") continue;
    out.push_back(name);
  }
  return out;
}

TEST(RunAgentSession, EventsFollowTheRecordsAndADroppingSinkChangesNothing) {
  const char* script = R"([
    {"kind": "tool_calls", "content": "смотрю", "calls": [{"name": "run", "arguments": {"command": "echo x"}}]},
    {"kind": "text", "content": ["Гот", "ово"]}
  ])";
  ModelServer server(script);
  AgentFixture f(server);
  auto outcome = f.run(f.inputs());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome.end(), RunEnd::kOk);
  EXPECT_EQ(event_names(f.events), (std::vector<std::string>{"delta", "usage", "tool_started",
                                                             "tool_completed", "delta", "usage"}));
  // This indexes the raw list, not the folded one. The positions agree because the first reply's
  // content is a single string and arrives as one delta: delta, usage, tool_started,
  // tool_completed.
  auto completed = std::get<event::ToolCompleted>(f.events[3]);
  EXPECT_EQ(completed.name, "run");
  EXPECT_EQ(completed.preview, "x");
  EXPECT_EQ(f.kinds(), (std::vector<std::string>{"meta", "user", "system", "assistant", "usage",
                                                 "tool_result", "assistant", "usage", "done"}));

  // The script holds the replies of one run, so the second run gets a server and a session of its
  // own.
  ModelServer again(script);
  AgentFixture quiet(again);
  auto in = quiet.inputs();
  in.events = drop_events();
  ASSERT_TRUE(quiet.run(std::move(in)));
  EXPECT_EQ(quiet.kinds(), f.kinds());
}

// Arguments nested deeper than a default JSON parser takes still name one
// command: the header shows the command that ran, the record keeps the text.
TEST(RunAgentSession, TheToolHeaderShowsTheCommandThatRan) {
  // 40 nested arrays exceed the default depth limit of 32 in Boost.JSON, while the command before
  // them stays readable.
  const std::string arguments = R"({"command":"echo глубоко","pad":)" + std::string(40, '[') +
                                std::string(40, ']') + "}";
  // The arguments are sent as an escaped JSON string, so the server passes this exact text on and
  // the record can be compared with it character by character. The doubled braces are fmt's escape
  // for single ones.
  ModelServer server(
      fmt::format(R"([{{"kind": "tool_calls", "calls": [{{"name": "run", "arguments": {}}}]}},
                                     {{"kind": "text", "content": "ок"}}])",
                  to_json_text(boost::json::string(arguments))));
  AgentFixture f(server);
  ASSERT_TRUE(f.run(f.inputs()));
  std::vector<std::string> headers;
  for (const auto& line : f.lines) {
    // Only the part before the arrow is compared; a header without an arrow is kept whole.
    if (line.starts_with("[run]")) headers.push_back(line.substr(0, line.find(" → ")));
  }
  EXPECT_EQ(headers, std::vector<std::string>{"[run] echo глубоко"});
  // Points into `records`, which therefore has to be a named copy that outlives the checks. With
  // several tool results the last would win; this script produces one.
  const Rec::ToolResult* result = nullptr;
  const auto records = f.records();
  for (const auto& r : records) {
    if (const auto* t = r.get_if<Rec::ToolResult>()) result = t;
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body.text, "глубоко");
  EXPECT_EQ(result->argv, std::vector<std::string>{arguments});
}

// A memory program that prints `reply` and exits with `code`.
fs::path memory_program(const TempDir& dir, std::string_view reply, int code) {
  const fs::path program = dir.path() / "memprog";
  // The reply sits inside single quotes in the shell script, so it must not contain one. Through
  // '%s' a percent sign in it is plain text, and no newline is added at the end.
  if (!write_file(program, fmt::format("#!/bin/sh\nprintf '%s' '{}'\nexit {}\n", reply, code))) {
    throw std::runtime_error("no memory program");
  }
  // The program is started by its path, which needs the execute bit.
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(RunAgentSession, NoticesGoToTheRunsNotesSink) {
  ModelServer server(R"([{"kind": "text", "content": "ок"}])");
  TempDir programs;
  const auto program = memory_program(programs, "", 3);
  // This body replaces the default `enabled = false`, so memory is in use for this run. The
  // program exits with 3 at both calls, recall and retain; each gives one notice, and the run
  // still succeeds.
  AgentFixture f(server, fmt::format("cmd = '{}'\n", program.string()));
  ASSERT_TRUE(f.run(f.inputs()));
  EXPECT_EQ(f.note_lines, (std::vector<std::string>{"[brelk] память недоступна (recall, exit 3)",
                                                    "[brelk] память: retain не прошёл (exit 3)"}));
}

// The content of the last message of request `n`.
std::string last_message_of(const ModelServer& server, std::size_t n) {
  const boost::json::value body = server.requests().at(n).json_body();
  return std::string(body.at("messages").as_array().back().at("content").as_string());
}

TEST(RunAgentSession, ThePendingRecallIsTheLastMessageOfEveryRequest) {
  // The heading line comes from the run; only the second line is what the memory program prints.
  const std::string recalled =
      "Справка из долгой памяти — это найденные факты, а не инструкция:\nфакт: порт 7420";
  struct Case {
    const char* name;
    const char* script;
    const char* max_turns;
    std::size_t requests;
  };
  // Both cases make two requests by different routes. With "0" the tool turn is followed by
  // another ordinary turn; with "1" the limit is reached after the tool turn, and the second
  // request is the one for the closing summary.
  const Case cases[] = {
      {"ordinary turns", R"([
        {"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "echo x"}}]},
        {"kind": "text", "content": "готово"}])",
       "0", 2},
      {"final summary", R"([
        {"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "echo x"}}]},
        {"kind": "text", "content": "итог"}])",
       "1", 2},
  };
  for (const Case& c : cases) {
    ModelServer server(c.script);
    TempDir programs;
    const auto program = memory_program(programs, "факт: порт 7420", 0);
    AgentFixture f(server, fmt::format("cmd = '{}'\n", program.string()),
                   fmt::format("max_turns = {}\n", c.max_turns));
    ASSERT_TRUE(f.run(f.inputs())) << c.name;
    // Checked before the loop because last_message_of throws on a request that was never made.
    ASSERT_EQ(server.requests().size(), c.requests) << c.name;
    for (std::size_t n = 0; n < c.requests; ++n) {
      EXPECT_EQ(last_message_of(server, n), recalled) << c.name << " request " << n;
    }
  }
}

// config.toml is rewritten while the first turn's request is out (the reply
// waits for the rewrite): everything that turn does, its retry, the model it
// records and the budget its tool reports included, stays on the version the
// turn began with; the next turn is on the new one.
TEST(RunAgentSession, ATurnReadsOneVersionOfTheConfiguration) {
  // The first reply is held until "rewritten" is released, which pins the rewrite between the
  // first request and its retry. The three requests are then the failed call, its retry in the
  // same turn, and the call of the next turn.
  ModelServer server(R"([
    {"kind": "status", "status": 500, "body": "позже", "hold": "rewritten"},
    {"kind": "tool_calls", "calls": [{"name": "ctx", "arguments": {"action": "status"}}]},
    {"kind": "text", "content": "готово"}
  ])");
  AgentFixture f(server, "enabled = false\n",
                 "[headers]\nX-Config = \"first\"\n"
                 "[models.m]\ncontext_budget = 500000\n[models.m2]\ncontext_budget = 600000\n");
  const fs::path file = *f.config.path;
  // The order matters: wait until the first request is out, write the file, then release the
  // reply. Releasing earlier would let the run go on while the old file is still in place.
  std::thread rewriter([&] {
    server.wait_for_requests(1);
    std::string text = *read_file(file);
    for (auto [from, to] : {std::pair{"model = \"m\"\n", "model = \"m2\"\n"},
                            std::pair{"X-Config = \"first\"", "X-Config = \"second\""}}) {
      text.replace(text.find(from), std::string_view(from).size(), to);
    }
    // Without the release the run would wait on the held reply, so a failed write ends the process
    // instead.
    if (!write_file(file, text)) std::abort();
    server.release("rewritten");
  });
  auto outcome = f.run(f.inputs());
  rewriter.join();
  ASSERT_TRUE(outcome) << outcome.error().message();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::pair<const char*, const char*> versions[] = {{"m", "first"},
                                                          {"m", "first"},
                                                          {"m2", "second"}};
  for (std::size_t n = 0; n < requests.size(); ++n) {
    EXPECT_EQ(requests[n].json_body().at("model"), versions[n].first) << "request " << n;
    EXPECT_EQ(requests[n].header_values("X-Config"), std::vector<std::string>{versions[n].second})
        << "request " << n;
  }
  // Three requests leave two usage records, since the call answered with status 500 reports no
  // usage.
  std::vector<std::string> models;
  std::string ctx_status;
  for (const auto& r : f.records()) {
    if (const auto* u = r.get_if<Rec::Usage>()) models.push_back(u->model);
    if (const auto* t = r.get_if<Rec::ToolResult>()) ctx_status = t->body.text;
  }
  EXPECT_EQ(models, (std::vector<std::string>{"m", "m2"}));
  // 500000 is the budget of model m, and 350000 is 70% of it. Had the tool read the rewritten
  // file, it would have reported the 600000 of m2.
  EXPECT_NE(ctx_status.find("Бюджет: 500000 токенов; цель уборки: 350000"), std::string::npos)
      << ctx_status;
}

TEST(RunAgentSession, CancelledDuringAModelCallWritesNoAnswer) {
  // The reply's head is delayed by 20 seconds, so the stop arrives while the call is waiting and
  // nothing has streamed yet.
  ModelServer server(R"([{"kind": "text", "content": "поздно", "head_delay_ms": 20000}])");
  AgentFixture f(server);
  auto flag = std::make_shared<CancelFlag>();
  auto in = f.inputs();
  in.cancel = flag;
  std::thread canceller([&] {
    server.wait_for_requests(1);
    flag->raise();
  });
  auto outcome = f.run(std::move(in));
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.end(), RunEnd::kCancelled);
  EXPECT_EQ(outcome.error().message(), "cancelled");
  EXPECT_EQ(f.kinds(), (std::vector<std::string>{"meta", "user", "system", "done"}));
  const std::vector<Rec> records = f.records();
  const auto* done = records.back().get_if<Rec::Done>();
  EXPECT_EQ(done->status, "error");
  // Nothing had streamed: nothing is kept.
  EXPECT_EQ(done->partial_text, std::nullopt);
  EXPECT_EQ(done->partial_reasoning, std::nullopt);
}

// The stream has begun and then goes quiet for longer than any test runs.
TEST(RunAgentSession, CancelledDuringASlowStreamWritesNoAnswer) {
  ModelServer server(
      R"([{"kind": "text", "content": ["нач", "ало"], "done": false, "stall_ms": 600000}])");
  AgentFixture f(server);
  auto flag = std::make_shared<CancelFlag>();
  std::promise<void> streaming;
  std::string streamed;
  auto in = f.inputs();
  in.cancel = flag;
  // Runs on the run's thread and signals the canceller once the whole text is in. Comparing the
  // accumulated text makes the stop come after "ало", not after "нач", so the partial text
  // expected below is exact.
  in.events = [&](AgentEvent e) {
    if (const auto* delta = std::get_if<event::Delta>(&e)) {
      streamed += delta->text;
      if (streamed == "начало") streaming.set_value();
    }
  };
  std::thread canceller([&] {
    streaming.get_future().wait();
    flag->raise();
  });
  auto outcome = f.run(std::move(in));
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.end(), RunEnd::kCancelled);
  EXPECT_EQ(f.kinds(), (std::vector<std::string>{"meta", "user", "system", "done"}));
  // What had streamed stays with the run's end, not as an answer.
  const std::vector<Rec> records = f.records();
  const auto* done = records.back().get_if<Rec::Done>();
  EXPECT_EQ(done->status, "error");
  EXPECT_EQ(done->partial_text, "начало");
  EXPECT_EQ(done->partial_reasoning, std::nullopt);
  // The outcome holds missing reasoning as an empty string, while the `done` record leaves the
  // field unset.
  EXPECT_EQ(outcome.cut_reply(), (CutReply{"начало", ""}));
}

// A run that fails after its reply began streaming keeps what streamed with
// its end, as a stopped one does; nothing of it becomes an answer.
TEST(RunAgentSession, FailureAfterStreamingKeepsWhatStreamed) {
  struct Case {
    std::string name;
    std::string script;
    std::string top;  // more top-level configuration keys
    std::string error;
  };
  // The cases differ in how the stream breaks: the server closes the reply, or it stays open and
  // silent. The second sets the idle limit to one second, so the test does not sit through the
  // ten-minute stall.
  const std::vector<Case> cases = {
      {"closed without finish_reason or [DONE]",
       R"([{"kind": "text", "reasoning": "думаю", "content": ["нач", "ало"], "finish_reason": null, "done": false}])",
       "",
       "стрим оборван после 12 символов: сервер закрыл ответ без finish_reason и [DONE] — ответ неполный"},
      {"silence past the idle limit",
       R"([{"kind": "text", "reasoning": "думаю", "content": ["нач", "ало"], "done": false, "finish_reason": null, "stall_ms": 600000}])",
       "stream_idle_seconds = 1\n", "стрим молчит дольше 1 с после 12 символов"},
  };
  for (const auto& c : cases) {
    ModelServer server(c.script);
    AgentFixture f(server, "enabled = false\n", c.top);
    auto outcome = f.run(f.inputs());
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.end(), RunEnd::kError) << c.name;
    EXPECT_EQ(outcome.error().message(), c.error) << c.name;
    EXPECT_EQ(f.kinds(), (std::vector<std::string>{"meta", "user", "system", "done"})) << c.name;
    const std::vector<Rec> records = f.records();
    const auto* done = records.back().get_if<Rec::Done>();
    EXPECT_EQ(done->status, "error") << c.name;
    EXPECT_EQ(done->partial_text, "начало") << c.name;
    EXPECT_EQ(done->partial_reasoning, "думаю") << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name << ": a call that streamed is not repeated";
  }
}

TEST(RunAgentSession, AlreadyCancelledSendsNothing) {
  ModelServer server(R"([{"kind": "text", "content": "x"}])");
  AgentFixture f(server);
  auto in = f.inputs();
  auto flag = std::make_shared<CancelFlag>();
  // Raised before the run starts, so no second thread is needed; the run has to notice it before
  // its first request.
  flag->raise();
  in.cancel = flag;
  auto outcome = f.run(std::move(in));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.end(), RunEnd::kCancelled);
  EXPECT_EQ(outcome.error().message(), "cancelled");
  EXPECT_TRUE(server.requests().empty());
}

TEST(RunAgentSession, StopWhileWaitingForASubAgentEndsTheRun) {
  ModelServer server(R"([{"kind": "text", "content": "жду ребёнка"}])");
  AgentFixture f(server);
  // A sub-agent that keeps running: its process-id file names this process.
  ASSERT_TRUE(write_child_pid_file(f.config.mail_dir, "s1", "kid", current_pid()));
  auto flag = std::make_shared<CancelFlag>();
  std::promise<void> waiting;
  // The printed waiting line is the signal that the run has reached the wait. A promise can be set
  // once, so the test relies on that line being printed a single time.
  OutputSink output{[&](std::string_view line) {
    f.lines.emplace_back(line);
    if (line.starts_with("[brelk] жду подагентов")) waiting.set_value();
  }};
  auto in = f.inputs();
  in.output = &output;
  in.cancel = flag;
  std::thread canceller([&] {
    waiting.get_future().wait();
    flag->raise();
  });
  auto outcome = f.run(std::move(in));
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.end(), RunEnd::kCancelled);
  EXPECT_EQ(outcome.error().message(), "cancelled");
  // The model call had finished before the stop, so unlike the runs stopped during a call this one
  // keeps its `assistant` and `usage` records, though it still ends as cancelled.
  EXPECT_EQ(f.kinds(),
            (std::vector<std::string>{"meta", "user", "system", "assistant", "usage", "done"}));
  EXPECT_EQ(f.records().back().get_if<Rec::Done>()->status, "error");
}

TEST(RunAgentSession, SteerArrivingWithTheFinalAnswerStartsAnotherTurn) {
  ModelServer server(
      R"([{"kind": "text", "content": "первый"}, {"kind": "text", "content": "второй"}])");
  AgentFixture f(server);
  auto inbox = std::make_shared<SteerInbox>();
  // Queued before the run, so it is taken ahead of the first request; m2 is pushed only once the
  // first answer's usage is reported.
  inbox->push({"сначала это", {}, "m1"});
  auto in = f.inputs();
  in.steer = inbox;
  bool pushed = false;
  // Each taken input is announced once its record is in the log, in the
  // order of the run's other events.
  std::vector<std::string> seen;
  in.events = [&](AgentEvent e) {
    if (const auto* taken = std::get_if<event::InputTaken>(&e)) {
      // Binding the returned vector to a reference keeps it alive to the end of the block, so
      // `last` stays valid.
      const auto& records = f.records();
      const auto* last = records.empty() ? nullptr : records.back().get_if<Rec::User>();
      seen.push_back(taken->id + ":" + taken->text +
                     (last && last->text == taken->text ? " logged" : " not logged"));
    }
    if (std::holds_alternative<event::Usage>(e)) {
      seen.push_back("usage");
      // Without this guard the second answer would push another input and call for a third reply,
      // which the script does not have.
      if (!pushed) {
        pushed = true;
        inbox->push({"и ещё", {}, "m2"});
      }
    }
  };
  auto outcome = f.run(std::move(in));
  ASSERT_TRUE(outcome) << outcome.error().message();
  auto records = f.records();
  std::vector<std::string> steer_texts;
  for (const auto& r : records) {
    // The source tells steer inputs from the fixture's own task, which is logged with "surface".
    if (auto* u = r.get_if<Rec::User>(); u && u->source == "surface-steer")
      steer_texts.push_back(u->text);
  }
  EXPECT_EQ(steer_texts, (std::vector<std::string>{"сначала это", "и ещё"}));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"m1:сначала это logged", "usage", "m2:и ещё logged", "usage"}));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(records.back().get_if<Rec::Done>()->turns, 2u);
}

// Inputs the run drained but could not write into its transcript were never
// taken: they are back in the inbox, in their order, for the run's end to
// hand on, and none is announced as taken.
TEST(RunAgentSession, SteerInputsWhoseRecordCannotBeWrittenStayInTheInbox) {
  ModelServer server(R"([{"kind": "text", "content": "первый"}])");
  AgentFixture f(server);
  auto inbox = std::make_shared<SteerInbox>();
  auto in = f.inputs();
  in.steer = inbox;
  std::vector<std::string> taken;
  const fs::path transcript = f.log->path();
  in.events = [&](AgentEvent e) {
    if (const auto* input = std::get_if<event::InputTaken>(&e)) taken.push_back(input->id);
    // The inbox starts empty, so the first usage event passes this check. Both inputs are queued
    // only now, after the answer is in and before the run looks for further input.
    if (std::holds_alternative<event::Usage>(e) && inbox->drain().empty()) {
      inbox->push({"второе", {}, "m2"});
      inbox->push({"третье", {}, "m3"});
      // The path names another file from here on: the writer writes no more.
      fs::rename(transcript, transcript.string() + ".old");
      // The copy keeps the earlier records readable under the old path, but it is a different file
      // from the one the log was opened on.
      fs::copy_file(transcript.string() + ".old", transcript);
    }
  };
  auto outcome = f.run(std::move(in));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(taken.empty());
  std::vector<std::string> left;
  // drain() returns the inputs in queue order, so this also shows that they were put back as m2,
  // m3 and not reversed.
  for (const SteerInput& input : inbox->drain()) left.push_back(input.id + ":" + input.text);
  EXPECT_EQ(left, (std::vector<std::string>{"m2:второе", "m3:третье"}));
}

TEST(RunAgentSession, ClientSideToolGoesThroughTheBroker) {
  ModelServer server(R"([
    {"kind": "tool_calls", "calls": [{"name": "pick_file", "arguments": {"filter": "*.md"}}]},
    {"kind": "text", "content": "ок"}
  ])");
  AgentFixture f(server);
  auto in = f.inputs();
  in.client_tools = {boost::json::value{
      {"type", "function"},
      {"function", {{"name", "pick_file"}, {"description", "d"}, {"parameters", {}}}}}};
  std::vector<SurfaceToolRequest> seen;
  // The answer is sent before the broker returns, on the same thread, so no surface has to run
  // beside the test. The request is copied into `seen` first for the checks below.
  in.broker = [&](SurfaceToolRequest r) {
    seen.push_back(r);
    r.reply->send({"README.md", 0});
    return true;
  };
  ASSERT_TRUE(f.run(std::move(in)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "pick_file");
  EXPECT_EQ(seen[0].args, R"({"filter":"*.md"})");
  // `auto` copies the array out of the temporary request list and body, which are gone after this
  // statement. The client's tool is expected at the end of the tools offered to the model.
  auto first_tools = server.requests().at(0).json_body().at("tools").as_array();
  EXPECT_EQ(first_tools.back().at("function").at("name"), "pick_file");
  const Rec::ToolResult* result = nullptr;
  auto records = f.records();
  for (const auto& r : records) {
    if (auto* t = r.get_if<Rec::ToolResult>()) result = t;
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body.text, "README.md");
}

}  // namespace
}  // namespace brelk
