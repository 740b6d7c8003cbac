/*
 * Drives whole runs against a scripted model server and checks what each leaves behind: the
 * broadcast events, the session in memory, its database row and the requests the model received. A
 * test scripts the replies as JSON, adds a session, hands `fx.run` an applied message and, where
 * needed, a coroutine that acts on the live run, then reads the results back through the fixture.
 * Two table tests call `note_answer` and `run_end` directly, without a server. Tests that stop a
 * run do it from a second thread, which they join before reading results.
 */
#include "surface/api_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/store/store_test_db.h"
#include "tests/support/surface/run_test_fixture.h"
#include "tests/support/transcript_fixture.h"
#include "tests/support/wait_until.h"

namespace brelk {
namespace {

using namespace brelk::testing;
namespace json = boost::json;

// Derives the other fields from `id`: "m1" gives the command id "c-m1" and the text "m1", so a
// test can tell messages apart by id alone.
Message message(std::string id, MessageState state, std::string run) {
  return Message{.id = id, .command_id = "c-" + id, .text = id, .state = state, .run_id = run};
}

// "<id>:<state>:<run>" of the session's messages, in posting order.
std::vector<std::string> message_states(RunFixture& fx, const std::string& session) {
  std::vector<std::string> out;
  for (const Message& m : room_state(*fx.state, session).messages) {
    // A message without a run ends in a bare colon, so a missing run id still shows in a
    // comparison.
    out.push_back(m.id + ":" + std::string(message_state_name(m.state)) + ":" + m.run_id.value_or(""));
  }
  return out;
}

// First event of that type, or null. The pointer refers into `events`, so callers keep the
// broadcast in a local that outlives it.
const Event* find_type(const std::vector<Event>& events, const std::string& type) {
  for (const Event& e : events) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

TEST(ApiRun, PlainAnswerStreamsAndEndsIdle) {
  // The reply comes in two pieces, so the deltas (one per piece) can be told apart from the joined
  // text in `assistant.completed`.
  ModelServer model(R"([{"kind": "text", "content": ["Прив", "ет"]}])");
  RunFixture fx(model.base_url());
  fx.add_session("s1");
  fx.run(fx.applied("s1", "r1", "здравствуй"));

  const auto events = fx.broadcast("s1");
  EXPECT_EQ(types_of(events),
            (std::vector<std::string>{"run.started", "assistant.delta", "assistant.delta", "usage",
                                      "assistant.completed", "run.finished"}));
  for (const Event& e : events) EXPECT_EQ(e.run_id, "r1") << e.type;
  EXPECT_EQ(fields_of(events[1]), R"({"kind":"content","text":"Прив"})");
  EXPECT_EQ(fields_of(events[4]), R"({"text":"Привет"})");
  EXPECT_EQ(fields_of(events[5]), R"({"error":null,"status":"ok"})");
  // Deltas take sequence numbers like the events the room keeps. The six events here are
  // consecutive, so the room's four have a gap where the two deltas were.
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].seq, events[i - 1].seq + 1);

  // Deltas reached the stream only.
  EXPECT_EQ(types_of(room_state(*fx.state, "s1").events),
            (std::vector<std::string>{"run.started", "usage", "assistant.completed", "run.finished"}));

  const Session session = room_record(*fx.state, "s1");
  EXPECT_EQ(session.state, SessionState::kIdle);
  EXPECT_FALSE(session.run_id);
  // The row is checked besides the record in memory: both have to return to idle and drop the run
  // id.
  EXPECT_EQ(query_rows(*fx.state->connection, "SELECT state, run_id FROM sessions WHERE id='s1'"),
            (std::vector<std::string>{"idle|NULL"}));
  const auto published = fx.published();
  ASSERT_FALSE(published.empty());
  // Only the last publication has to show idle; what the run publishes on the way is left open.
  EXPECT_NE(published.back().find(R"("state":"idle")"), std::string::npos) << published.back();
  EXPECT_FALSE(room_state(*fx.state, "s1").run);
  EXPECT_EQ(room_state(*fx.state, "s1").runs_started, 1u);
  EXPECT_TRUE(room_state(*fx.state, "s1").tool_requests.empty());

  const auto records = fx.records("s1");
  const Rec::User* user = nullptr;
  for (const Rec& r : records) {
    // Ends on the last user record. The pointer refers into `records`, which therefore has to stay
    // a named local until the checks are done.
    if (const auto* u = r.get_if<Rec::User>()) user = u;
  }
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->text, "здравствуй");
  EXPECT_EQ(user->source, "surface");
  EXPECT_EQ(model.requests().size(), 1u);
}

TEST(ApiRun, StopDuringTheModelCallIsCancelled) {
  // The delay of 120000 ms, two minutes, keeps the reply pending when the stop comes, so the run
  // ends early only because of the stop.
  ModelServer model(R"([{"kind": "text", "content": ["a", "b"], "delay_ms": 120000}])");
  RunFixture fx(model.base_url());
  fx.add_session("s1");
  std::thread stopper;
  fx.run(fx.applied("s1", "r1", "долгий ответ"), [&](RunHandle handle) -> boost::asio::awaitable<void> {
    // Waiting for the model's request blocks, so it gets a thread of its own and the coroutine
    // returns at once. `handle` is captured by value, because the coroutine's parameter may be
    // gone when the thread uses it.
    stopper = std::thread([&model, handle] {
      model.wait_for_requests(1);
      handle.stop();
    });
    co_return;
  });
  // Has to come before the ASSERT below: its early return would destroy a joinable std::thread,
  // which terminates the process.
  stopper.join();

  const auto events = fx.broadcast("s1");
  const Event* finished = find_type(events, "run.finished");
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(fields_of(*finished), R"({"error":"cancelled","status":"cancelled"})");
  EXPECT_EQ(room_record(*fx.state, "s1").state, SessionState::kIdle);
}

// Polls `done` every few milliseconds without holding up the serving
// thread; false when it never came true within a guard far beyond need.
boost::asio::awaitable<bool> poll_serving(const std::function<bool()>& done) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // 6000 rounds of 10 ms make a guard of about 60 seconds. The condition is checked before each
  // wait, so one that already holds costs no delay.
  for (int i = 0; i < 6000; ++i) {
    if (done()) co_return true;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return false;
}

// "<type>" of each event, "<type> <text>" for a delta.
std::vector<std::string> types_and_texts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    const bool delta = e.type == "assistant.delta";
    out.push_back(delta ? e.type + " " + std::string(e.fields.at("text").as_string()) : e.type);
  }
  return out;
}

TEST(ApiRun, ADeltaWaitsForTheEventsQueuedBeforeItThoughTheSessionIsFree) {
  // Each scripted tool call touches its own file, so the file's existence shows that the call has
  // run without relying on the event stream under test.
  TempDir marks;
  const std::filesystem::path first = marks.path() / "first";
  const std::filesystem::path second = marks.path() / "second";
  // Doubled braces are fmt's escapes for the JSON's own; the two bare pairs take the paths. The
  // first reply is held under the name "first" until the test releases it, so nothing streams
  // before the callback is ready.
  ModelServer model(fmt::format(R"([
    {{"kind": "tool_calls", "hold": "first", "content": ["a", "b"],
      "calls": [{{"name": "run", "arguments": {{"command": "touch {}"}}}}]}},
    {{"kind": "tool_calls", "content": ["x", "y"],
      "calls": [{{"name": "run", "arguments": {{"command": "touch {}"}}}}]}},
    {{"kind": "text", "content": ["z"]}}
  ])",
                                first.string(), second.string()));
  RunFixture fx(model.base_url());
  fx.add_session("s1");
  fx.run(fx.applied("s1", "r1", "вопрос"), [&](RunHandle) -> boost::asio::awaitable<void> {
    // This wait gives the serving thread back between checks, so the run can get as far as its
    // first model request. Only after that may the thread be blocked.
    EXPECT_TRUE(co_await poll_serving([&] { return !model.requests().empty(); }));
    // The wait below holds this thread, the only one the forwarder runs on,
    // until the second tool's run: the forwarder cannot emit, and the
    // session's lock is free, so the events of the first tool stay queued
    // while the second reply's deltas come.
    model.release("first");
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(second); }));
  });

  const auto events = fx.broadcast("s1");
  // The point is that "x" and "y" follow the first `tool.completed`. That event was queued before
  // them but could not be emitted yet when they arrived, so a delta sent straight to the stream
  // would have overtaken it.
  EXPECT_EQ(types_and_texts(events),
            (std::vector<std::string>{
                "run.started", "assistant.delta a", "assistant.delta b", "usage", "tool.started",
                "tool.completed", "assistant.delta x", "assistant.delta y", "usage", "tool.started",
                "tool.completed", "assistant.delta z", "usage", "assistant.completed", "run.finished"}));
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].seq, events[i - 1].seq + 1);
  const Event* finished = find_type(events, "run.finished");
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(fields_of(*finished), R"({"error":null,"status":"ok"})");
}

TEST(ApiRun, FinalTextNeverComesFromBeforeTheRun) {
  // The first reply only calls a tool and the second is a refusal, so the run produces no answer
  // of its own.
  ModelServer model(R"([
    {"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "true"}}]},
    {"kind": "status", "status": 400, "body": "refused"}
  ])");
  RunFixture fx(model.base_url());
  fx.add_session("s1");
  // These two records precede the run. A final text searched for in the whole transcript would
  // wrongly find the old answer and emit `assistant.completed`.
  ASSERT_TRUE(append_record(*fx.writer("s1"), user("раньше")));
  ASSERT_TRUE(append_record(*fx.writer("s1"), answer("старый ответ")));
  fx.run(fx.applied("s1", "r1", "ещё"));

  const auto events = fx.broadcast("s1");
  EXPECT_EQ(find_type(events, "assistant.completed"), nullptr);
  const Event* finished = find_type(events, "run.finished");
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->fields.at("status"), "error");
  // The error only has to be a string; its wording is left open.
  EXPECT_TRUE(finished->fields.at("error").is_string());
  EXPECT_EQ(room_record(*fx.state, "s1").state, SessionState::kIdle);
}

TEST(ApiRun, FinalTextIsTheNewestAnswerWithoutCallsOfTheRun) {
  const Call call{"c1", "run", "{}"};
  struct Case {
    std::vector<Rec> appended;  // by the run, in order
    // The expected final text, none when no record of the run qualifies.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      // The last record still has calls: the older one of the run answers.
      {{user("q"), answer("первый"), answer("с вызовом", 1, {call})}, "первый"},
      {{user("q"), answer("первый"), answer("второй")}, "второй"},
      {{user("q"), answer(std::nullopt, 1, {call})}, std::nullopt},
      {{user("q")}, std::nullopt},
      // An answer without text is no final text.
      {{user("q"), answer("есть"), answer(std::nullopt)}, "есть"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> text;
    // `text` is carried from record to record and changes only at an answer that has text and no
    // calls. In the first case the user record leaves it empty, the next answer sets it, and the
    // answer with a call leaves it alone.
    for (const Rec& rec : c.appended) note_answer(text, rec);
    EXPECT_EQ(text, c.text);
  }
}

TEST(ApiRun, OutcomeTakesTheForwarderFirstAndCancelledOnlyForAStop) {
  using Kind = ApiRunEnd::Kind;
  struct Case {
    // What the relay task crashed with, if it did; it outranks both results below.
    std::optional<std::string> crash;
    // The result of forwarding the events. An error here hides the agent's outcome, even a
    // cancellation.
    Status forwarded;
    RunOutcome agent;
    ApiRunEnd end;
  };
  // The precedence is crash, forwarding error, agent outcome. In the last row "boom" wins over
  // "disk full" and over an agent that ended ok, and gets the relay prefix. A run that reached its
  // limit still ends as ok.
  const Case cases[] = {
      {std::nullopt, {}, RunOutcome::ok(), {Kind::kOk, std::nullopt}},
      {std::nullopt, {}, RunOutcome::limit(), {Kind::kOk, std::nullopt}},
      {std::nullopt, {}, RunOutcome::failed(Error::cancelled()), {Kind::kCancelled, "cancelled"}},
      // Only a stop is a cancellation, not an error that happens to read like one.
      {std::nullopt, {}, RunOutcome::failed(Error("cancelled")), {Kind::kError, "cancelled"}},
      {std::nullopt,
       {},
       RunOutcome::failed(Error("cancelled by the model")),
       {Kind::kError, "cancelled by the model"}},
      {std::nullopt,
       Error("disk full"),
       RunOutcome::failed(Error::cancelled()),
       {Kind::kError, "disk full"}},
      {"boom", Error("disk full"), RunOutcome::ok(), {Kind::kError, "signal relay task failed: boom"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run_end(c.crash, c.forwarded, c.agent), c.end);
}

TEST(ApiRun, AFailedEmitOfTheRunEndsItAsErrorWithEveryEventStillEmitted) {
  ModelServer model(R"([{"kind": "text", "content": "ответ"}])");
  RunFixture fx(model.base_url());
  fx.add_session("s1");
  // The trigger refuses only rows of kind `usage`, so one emit in the middle of the run fails
  // while the events around it can still be stored.
  exec_sql(*fx.state->connection,
           "CREATE TRIGGER no_usage BEFORE INSERT ON events WHEN NEW.kind = 'usage' "
           "BEGIN SELECT RAISE(FAIL, 'usage refused'); END");
  fx.run(fx.applied("s1", "r1", "вопрос"));

  const auto events = fx.broadcast("s1");
  // `usage` is missing because its insert failed, yet the later events still come: the failure
  // does not stop the forwarding and only decides the status at the end.
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"run.started", "assistant.delta",
                                                        "assistant.completed", "run.finished"}));
  const Event* finished = find_type(events, "run.finished");
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->fields.at("status"), "error");
  EXPECT_NE(std::string(finished->fields.at("error").as_string()).find("usage refused"),
            std::string::npos)
      << fields_of(*finished);
}

TEST(ApiRun, MissingWriterFailsTheRunBeforeItStarts) {
  // The script is empty because the run must fail before it asks the model; the last check of this
  // test confirms that no request came.
  ModelServer model("[]");
  RunFixture fx(model.base_url());
  fx.add_session("s1", /*with_writer=*/false);
  // m4 belongs to another run, r0. It has to keep its state when r1 fails.
  fx.set_messages(
      "s1", {message("m1", MessageState::kApplied, "r1"), message("m4", MessageState::kAccepted, "r0")});
  fx.run(fx.applied("s1", "r1", "не начнётся"));

  const auto events = fx.broadcast("s1");
  // There is no `run.started`, but `run.finished` still comes, so a client that waits for the end
  // of r1 gets one.
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"notice", "run.finished"}));
  EXPECT_EQ(fields_of(events[0]), R"({"text":"session writer missing"})");
  // Unlike the end of a run that did start, this one has no `error` field; the notice before it
  // carries the reason.
  EXPECT_EQ(fields_of(events[1]), R"({"status":"error"})");
  EXPECT_EQ(events[1].seq, events[0].seq + 1);
  EXPECT_EQ(events[0].run_id, "r1");
  EXPECT_EQ(events[1].run_id, "r1");

  const Session session = room_record(*fx.state, "s1");
  // A run that cannot start leaves the session in error, while one that starts and then fails
  // returns it to idle, as in FinalTextNeverComesFromBeforeTheRun.
  EXPECT_EQ(session.state, SessionState::kError);
  EXPECT_FALSE(session.run_id);
  EXPECT_EQ(message_states(fx, "s1"), (std::vector<std::string>{"m1:applied:r1", "m4:accepted:r0"}));
  EXPECT_EQ(query_rows(*fx.state->connection, "SELECT state, run_id FROM sessions WHERE id='s1'"),
            (std::vector<std::string>{"error|NULL"}));
  EXPECT_FALSE(room_state(*fx.state, "s1").run);
  // Every client that follows the global stream sees the session's new state.
  const auto published = fx.published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_NE(published[0].find(R"("state":"error")"), std::string::npos) << published[0];
  EXPECT_TRUE(model.requests().empty());
}

TEST(ApiRun, MessagesQueuedForAFailedRunEachStartTheNextOne) {
  ModelServer model("[]");
  RunFixture fx(model.base_url());
  fx.add_session("s1", /*with_writer=*/false);
  // m4 is accepted like m2 and m3 but belongs to r0 and is not pushed to the inbox, so it must not
  // start a run.
  fx.set_messages("s1", {message("m1", MessageState::kApplied, "r1"),
                         message("m4", MessageState::kAccepted, "r0"),
                         message("m2", MessageState::kAccepted, "r1"),
                         message("m3", MessageState::kAccepted, "r1")});
  fx.run(fx.applied("s1", "r1", "не начнётся"), [](RunHandle handle) -> boost::asio::awaitable<void> {
    // Posted while the run was starting: waiting in its inbox.
    handle.steer->push(SteerInput{"m2", {}, "m2"});
    handle.steer->push(SteerInput{"m3", {}, "m3"});
    co_return;
  });

  // Each one starts a run of its own, in posting order; each of those fails
  // the same way.
  const auto events = fx.broadcast("s1");
  ASSERT_EQ(types_of(events),
            (std::vector<std::string>{"notice", "run.finished", "message.applied", "notice",
                                      "run.finished", "message.applied", "notice", "run.finished"}));
  EXPECT_EQ(events[1].run_id, "r1");
  EXPECT_EQ(events[2].fields.at("message_id"), "m2");
  EXPECT_EQ(events[5].fields.at("message_id"), "m3");
  // The ids of the follow-up runs are not known in advance. They are read from the two
  // `message.applied` events and then matched with the `run.finished` that closes each run, at
  // indexes 4 and 7.
  const std::string run_a = *events[2].run_id;
  const std::string run_b = *events[5].run_id;
  EXPECT_NE(run_a, "r1");
  EXPECT_NE(run_a, run_b);
  EXPECT_EQ(events[4].run_id, run_a);
  EXPECT_EQ(events[7].run_id, run_b);
  // m2 and m3 move from r1 to the runs they started, while m1 stays with the run that failed.
  EXPECT_EQ(message_states(fx, "s1"),
            (std::vector<std::string>{"m1:applied:r1", "m4:accepted:r0", "m2:applied:" + run_a,
                                      "m3:applied:" + run_b}));
  EXPECT_EQ(query_rows(*fx.state->connection,
                       "SELECT id, state FROM messages WHERE session_id='s1' ORDER BY seq"),
            (std::vector<std::string>{"m1|applied", "m4|accepted", "m2|applied", "m3|applied"}));
  EXPECT_EQ(query_rows(*fx.state->connection, "SELECT state, run_id FROM sessions WHERE id='s1'"),
            (std::vector<std::string>{"error|NULL"}));
  EXPECT_FALSE(room_state(*fx.state, "s1").run);
  // Three starts: r1 and one each for m2 and m3. A start that fails counts too.
  EXPECT_EQ(room_state(*fx.state, "s1").runs_started, 3u);
}

TEST(ApiRun, ARunStoppedByShutdownEndsInterruptedAndItsQueueIsCancelled) {
  ModelServer model(R"([{"kind": "text", "content": ["a", "b"], "delay_ms": 120000}])");
  RunFixture fx(model.base_url());
  fx.add_session("s1");
  fx.set_messages(
      "s1", {message("m1", MessageState::kApplied, "r1"), message("m2", MessageState::kAccepted, "r1")});
  std::thread stopper;
  fx.run(fx.applied("s1", "r1", "долгий ответ"), [&](RunHandle handle) -> boost::asio::awaitable<void> {
    stopper = std::thread([&fx, &model, handle] {
      model.wait_for_requests(1);
      // The order matters: the message is queued and the shutdown flag set before the stop, so the
      // run finds both when it ends. With the flag set after the stop, it could end as "cancelled"
      // instead.
      handle.steer->push(SteerInput{"m2", {}, "m2"});
      fx.state->shutting_down = true;
      handle.stop();
    });
    co_return;
  });
  stopper.join();

  const auto events = fx.broadcast("s1");
  // A stop and a shutdown together must still announce the end only once.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Event& e) { return e.type == "run.finished"; }),
            1);
  const Event* finished = find_type(events, "run.finished");
  ASSERT_NE(finished, nullptr);
  // The same stop without the shutdown flag gives "cancelled" with an error, as in
  // StopDuringTheModelCallIsCancelled.
  EXPECT_EQ(fields_of(*finished), R"({"status":"interrupted"})");
  EXPECT_EQ(find_type(events, "message.applied"), nullptr);
  EXPECT_NE(find_type(events, "message.cancelled"), nullptr);
  // The cancelled message keeps the run id it was queued for.
  EXPECT_EQ(message_states(fx, "s1"), (std::vector<std::string>{"m1:applied:r1", "m2:cancelled:r1"}));
  EXPECT_EQ(query_rows(*fx.state->connection, "SELECT state, run_id FROM sessions WHERE id='s1'"),
            (std::vector<std::string>{"interrupted|NULL"}));
  EXPECT_EQ(fx.state->active_runs.count(), 0u);
  // A second request would mean that the queued message had started a run during shutdown.
  EXPECT_EQ(model.requests().size(), 1u);
}

}  // namespace
}  // namespace brelk
