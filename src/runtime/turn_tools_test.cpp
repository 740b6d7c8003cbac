/*
 * Tests the text helpers as plain functions and run_turn_tool_calls from end to end over a real
 * session log. A fixture gathers sink events, output lines and dispatcher notes in one trace, so
 * that tests can compare their order, and reads results back from the log instead of from memory.
 * Dispatched calls start real `sh` processes. Client-side calls meet small broker lambdas that
 * refuse, stay silent, close the slot, answer from another thread or cancel the run.
 */
#include "runtime/turn_tools.h"

#include <iostream>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "base/text.h"
#include "log/log_read.h"
#include "tests/support/temp_dir.h"
#include "tools/dispatch.h"

namespace brelk {
namespace {

namespace asio = boost::asio;

TEST(CallDisplayText, CommandArgsAndWhiteSpace) {
  // Arguments pass through parse_call_arguments first, as a dispatcher would get them. Text that
  // is not JSON and a top-level array must therefore give an empty display, and a `command` that
  // is not text must give way to `args`.
  struct Case {
    std::string_view arguments;
    std::string_view display;
  } cases[] = {
      {R"({"command":"  ls    -la  "})", "ls -la"},
      {R"({"args":["x", 1, true]})", "x 1 true"},
      // Non-text elements in the core's compact JSON: shortest numbers, keys in byte order.
      {R"({"args":[1.5, 100.0, {"b":1,"a":[0.25]}]})", R"(1.5 100.0 {"a":[0.25],"b":1})"},
      {R"({"args":"a\tb\n c"})", "a b c"},
      {R"({"command":5,"args":["y"]})", "y"},
      {R"({"other":1})", ""},
      {"not json", ""},
      {R"(["command"])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_display_text(parse_call_arguments(c.arguments)), c.display) << c.arguments;
  }

  // The ellipsis comes on top of the limit: 130 letters give 120 letters and then "…".
  std::string long_command = R"({"command":")" + std::string(130, 'a') + R"("})";
  EXPECT_EQ(call_display_text(parse_call_arguments(long_command)), std::string(120, 'a') + "…");
}

TEST(ToolHeaderLine, PlainAndStyled) {
  ExecResult r;
  r.exit = 0;
  r.bytes = 12;
  r.ms = 34;
  EXPECT_EQ(tool_header_line("run", "ls", r, false), "[run] ls → exit=0 12 Б 34 мс");
  EXPECT_EQ(tool_header_line("run", "ls", r, true), "\x1b[36m[run] ls → exit=0 12 Б 34 мс\x1b[0m");
  // The non-zero exit and the timeout flag are set together, and the style goes from cyan (36) to
  // red (31). An empty display still leaves the two spaces around it.
  r.exit = 124;
  r.timed_out = true;
  EXPECT_EQ(tool_header_line("run", "", r, true),
            "\x1b[31m[run]  → exit=124 12 Б 34 мс (таймаут)\x1b[0m");
}

TEST(ToolOutputPreview, FifteenNonBlankLinesAndTheRestCounted) {
  std::string text;
  // A round adds one text line ending in CRLF, one empty line and one of spaces. The 20 rounds
  // make 60 lines, 20 of them non-blank, so 15 are shown and 5 counted.
  for (int i = 1; i <= 20; ++i) text += "line" + std::to_string(i) + "\r\n\n   \n";
  auto preview = tool_output_preview(text, false);
  ASSERT_TRUE(preview);
  std::string expected;
  for (int i = 1; i <= 15; ++i)
    expected += (i > 1 ? "\n" : "") + std::string("  line") + std::to_string(i);
  expected += "\n  … ещё 5 строк";
  EXPECT_EQ(*preview, expected);

  EXPECT_FALSE(tool_output_preview(" \n\t\n", false));
  EXPECT_EQ(*tool_output_preview("x", true), "\x1b[2m  x\x1b[0m");

  // The cut to 300 applies to the line itself; the two-space indent is added afterwards.
  std::string long_line(1000, 'z');
  EXPECT_EQ(*tool_output_preview(long_line, false), "  " + truncate_middle(long_line, 300));
}

TEST(ToolOutputPreview, AToolsControlCharactersAreShownNotObeyed) {
  // The dim and reset codes of the preview itself are the only real escapes expected. ESC and BEL
  // from the tool come out as the visible text `\x1b` and `\x07`, while a tab passes through.
  EXPECT_EQ(*tool_output_preview("\x1b[31mred\x1b[0m\tcol\n\x1b[2J\x1b[Hgone\x07", true),
            "\x1b[2m  \\x1b[31mred\\x1b[0m\tcol\n  \\x1b[2J\\x1b[Hgone\\x07\x1b[0m");
}

TEST(AttachmentLine, Format) {
  Part p{"image", "/a/b.png", "image/png", 99, 3, 4};
  EXPECT_EQ(attachment_line(p), "  [вложение] image 3x4 99 Б — /a/b.png");
}

// A run's inputs over a real log in a temp dir; everything the calls print
// and report is kept in `trace`, in order.
struct Fixture {
  // Members are destroyed in reverse order, so the log goes before the directory it lives in.
  TempDir dir;
  std::unique_ptr<SessionLog> log;
  std::vector<std::string> trace;
  // Guards `trace` inside add(). Tests read `trace` without it, once run() has returned.
  std::mutex mutex;
  OutputSink output{[this](std::string_view line) { add("out:" + std::string(line)); }};
  RunInputs inputs;

  Fixture() {
    auto opened = open_session_log(dir.path(), "s1", "", std::nullopt);
    // gtest's ASSERT macros cannot be used in a constructor, so a failed open is thrown and fails
    // the test that way.
    if (!opened) throw std::runtime_error(opened.error().message());
    log = std::move(*opened);
    // `inputs` holds plain pointers to the fixture's own members and the callbacks capture `this`,
    // so a Fixture has to stay where it was built; the mutex rules out copies and moves.
    inputs.log = log.get();
    inputs.output = &output;
    inputs.events = [this](AgentEvent e) {
      if (auto* s = std::get_if<event::ToolStarted>(&e)) add("started:" + s->call_id);
      if (auto* c = std::get_if<event::ToolCompleted>(&e))
        add("completed:" + c->call_id + ":" + c->preview);
    };
  }
  void add(std::string s) {
    std::lock_guard lock(mutex);
    trace.push_back(std::move(s));
  }
  // Loads the records afresh on every call, so a result shows up once it is in the log.
  // shell_dispatcher relies on this in the middle of a run.
  std::vector<Rec::ToolResult> results() {
    std::vector<Rec::ToolResult> out;
    auto records = load_session_records(*log, std::cerr);
    for (auto& r : *records) {
      if (auto* t = r.get_if<Rec::ToolResult>()) out.push_back(*t);
    }
    return out;
  }
  // Drives the coroutine on the calling thread. io.run() has to come before get(), which would
  // otherwise wait for a coroutine nobody resumes. A new io_context per call lets one fixture do
  // several runs.
  Status run(const std::vector<Call>& calls, const ToolDispatcher& dispatch) {
    asio::io_context io;
    auto future = asio::co_spawn(io, run_turn_tool_calls(calls, inputs, dispatch), asio::use_future);
    io.run();
    return future.get();
  }
};

// Runs each call as a real shell command; first notes how many results the
// log already holds, so the order of recording is visible.
ToolDispatcher shell_dispatcher(Fixture& f) {
  // The closure holds a reference, so the fixture must outlive it, and the closure itself must
  // live until the coroutine ends. at() and as_string() throw unless the arguments hold a text
  // `command`.
  return [&f](const Call& call, const boost::json::value& args) -> asio::awaitable<ExecResult> {
    f.add("dispatch:" + call.id + ":recorded=" + std::to_string(f.results().size()));
    auto request = shell_exec_request({"sh", "-c"}, std::string(args.at("command").as_string()), 10,
                                      4000);
    auto r = co_await run_process(std::move(request));
    // A dispatcher has no way to return an error, so a process that could not be run becomes a
    // default result.
    co_return r ? std::move(*r) : ExecResult{};
  };
}

TEST(RunTurnToolCalls, ThreeCallsInOrderWithEventsHeadersAndRecords) {
  Fixture f;
  std::vector<Call> calls{{"c1", "run", R"({"command":"echo one"})"},
                          {"c2", "run", R"({"command":"echo two; exit 3"})"},
                          {"c3", "run", R"({"command":"true"})"}};
  ASSERT_TRUE(f.run(calls, shell_dispatcher(f)));

  std::vector<std::string> kinds;
  // What follows the arrow in a header includes the elapsed time, which varies between runs, so it
  // is cut off. Entries without an arrow stay whole, because substr takes npos as "to the end".
  for (const auto& t : f.trace) kinds.push_back(t.substr(0, t.find(" → ")));
  // `recorded=` goes 0, 1, 2: a call's result is in the log before the next call is dispatched.
  // `true` prints nothing, so c3 has a header but no preview.
  std::vector<std::string> expected{"started:c1",
                                    "dispatch:c1:recorded=0",
                                    "completed:c1:one\n",
                                    "out:[run] echo one",
                                    "out:  one",
                                    "started:c2",
                                    "dispatch:c2:recorded=1",
                                    "completed:c2:two\n",
                                    "out:[run] echo two; exit 3",
                                    "out:  two",
                                    "started:c3",
                                    "dispatch:c3:recorded=2",
                                    "completed:c3:",
                                    "out:[run] true"};
  EXPECT_EQ(kinds, expected);

  auto results = f.results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1].call_id, "c2");
  EXPECT_EQ(results[1].tool, "run");
  // The record keeps the raw JSON arguments as a single element, not the words of the shell
  // command.
  EXPECT_EQ(results[1].argv, std::vector<std::string>{R"({"command":"echo two; exit 3"})"});
  EXPECT_EQ(results[1].exit, 3);
  EXPECT_EQ(results[1].body.text, "two\n");
}

ToolDispatcher never_dispatch() {
  return [](const Call&, const boost::json::value&) -> asio::awaitable<ExecResult> {
    // The failure is noted without stopping the coroutine, which still returns a result so that
    // the run can end normally.
    ADD_FAILURE() << "a client-side call reached the dispatcher";
    co_return ExecResult{};
  };
}

TEST(RunTurnToolCalls, ClientSideCallsWithoutBrokerClosedOrSilent) {
  // One fixture serves four runs and its log keeps growing, so back() is the result of the latest
  // run.
  Fixture f;
  f.inputs.client_tools = {boost::json::parse(R"({"type":"function","function":{"name":"pick"}})")};
  std::vector<Call> calls{{"c1", "pick", "{}"}};

  ASSERT_TRUE(f.run(calls, never_dispatch()));
  EXPECT_EQ(f.results().back().body.text, "surface tool executor unavailable");
  EXPECT_EQ(f.results().back().exit, -1);

  // A broker that returns false has not taken the request, which gives a different text from
  // having no broker.
  f.inputs.broker = [](SurfaceToolRequest) { return false; };
  ASSERT_TRUE(f.run(calls, never_dispatch()));
  EXPECT_EQ(f.results().back().body.text, "surface tool broker unavailable");

  // Holding on to the slot keeps it open and unanswered, so the deadline has to end the wait. The
  // expected text is fixed and does not follow the 100 ms set here.
  std::shared_ptr<SurfaceToolReplySlot> kept;
  f.inputs.broker = [&kept](SurfaceToolRequest r) {
    kept = r.reply;
    return true;
  };
  f.inputs.surface_tool_deadline = std::chrono::milliseconds(100);
  ASSERT_TRUE(f.run(calls, never_dispatch()));
  EXPECT_EQ(f.results().back().body.text, "surface tool timed out after 60s");
  EXPECT_FALSE(kept->send({"late", 0}));  // the waiter gave up

  f.inputs.broker = [](SurfaceToolRequest r) {
    r.reply->close();
    return true;
  };
  ASSERT_TRUE(f.run(calls, never_dispatch()));
  EXPECT_EQ(f.results().back().body.text, "surface tool response expired");
}

TEST(RunTurnToolCalls, ClientSideReplyFromAnotherThreadWinsOverARegistryName) {
  Fixture f;
  f.inputs.client_tools = {boost::json::parse(R"({"type":"function","function":{"name":"run"}})")};
  std::thread broker_thread;
  // The client definition carries the name `run`, and never_dispatch proves that the dispatcher is
  // passed over. The lambda copies the request, so the reply slot stays alive in the thread after
  // the broker has returned.
  f.inputs.broker = [&broker_thread](SurfaceToolRequest r) {
    broker_thread = std::thread([r] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      r.reply->send({"from the client " + r.call_id + " " + r.args, 7});
    });
    return true;
  };
  ASSERT_TRUE(f.run({{"c9", "run", R"({"command":"ls"})"}}, never_dispatch()));
  broker_thread.join();
  auto r = f.results().back();
  EXPECT_EQ(r.body.text, R"(from the client c9 {"command":"ls"})");
  EXPECT_EQ(r.exit, 7);
  // A client's reply supplies text and exit code; size and time stay zero.
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.ms, 0u);
}

TEST(RunTurnToolCalls, CancellationWhileWaitingRecordsCancelled) {
  Fixture f;
  auto flag = std::make_shared<CancelFlag>();
  f.inputs.cancel = flag;
  f.inputs.client_tools = {boost::json::parse(R"({"type":"function","function":{"name":"pick"}})")};
  // The broker accepts the request and raises the flag without answering, so the cancellation has
  // to end the wait. With c2 still to come, a single recorded result shows that the run stopped at
  // c1.
  f.inputs.broker = [flag](SurfaceToolRequest) {
    flag->raise();
    return true;
  };
  auto s = f.run({{"c1", "pick", "{}"}, {"c2", "pick", "{}"}}, never_dispatch());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cancelled");
  auto results = f.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body.text, "cancelled");
  EXPECT_EQ(results[0].exit, -1);
  // A call cancelled while waiting for the client is recorded without its arguments, unlike one
  // cancelled during dispatch.
  EXPECT_TRUE(results[0].argv.empty());
  EXPECT_EQ(f.trace.back(), "completed:c1:cancelled");
}

TEST(RunTurnToolCalls, CancellationDuringDispatchEndsTheCallAsStoppedAndStopsTheProcess) {
  Fixture f;
  auto flag = std::make_shared<CancelFlag>();
  f.inputs.cancel = flag;
  // run() blocks this thread, so the flag is raised from another one; the delay gives the shell
  // time to start.
  std::thread canceller([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag->raise();
  });
  auto s = f.run({{"c1", "run", R"({"command":"sleep 30"})"}}, shell_dispatcher(f));
  // Joined before the ASSERTs: they return on failure, and destroying a joinable std::thread
  // terminates the program.
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cancelled");
  // The call ends as every call does: its completion, with the exit of a
  // death by signal, and its result in the transcript.
  EXPECT_EQ(f.trace.back(), "completed:c1:cancelled");
  auto results = f.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body.text, "cancelled");
  EXPECT_EQ(results[0].exit, -1);
  EXPECT_EQ(results[0].argv, std::vector<std::string>{R"({"command":"sleep 30"})"});
}

}  // namespace
}  // namespace brelk
