/*
 * Calls the post, the stop and the steps between runs directly as awaitables, with no HTTP
 * routing, and compares the reply with the session's memory, its stored rows, its events and its
 * transcript. One fixture has a record that says a run is going and lets the test play that run
 * through a handle; the other puts a model server behind the session, so a run started by a post
 * can go through to its end. Both begin with a record that names kRun but no handle in the room,
 * and a test registers one where it needs a run that can be reached.
 */
#include "surface/message_routes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "surface/session_messages.h"
#include "surface/session_runs.h"
#include "surface/stop_route.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/server_state_fixture.h"
#include "tests/support/store/store_test_db.h"
#include "tests/support/surface/run_test_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;
namespace json = boost::json;

const std::string kSession = "1700000000-1";
// Has lower-case hex letters, which the stop test in capitals relies on: an id of digits alone
// would stay the same when upper-cased.
const std::string kRun = "0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
const std::string kOtherRun = "1b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";

// Sessions whose record says a run is going, with or without a run behind
// it: the states a post or a stop may meet between a run's steps.
struct ActiveSessionFixture : ServerStateFixture {
  explicit ActiveSessionFixture(SessionState session_state = SessionState::kRunning) {
    // Sets only what the record says. The room holds no run handle until register_handle puts one
    // there, so a test can also meet a session that claims a run nobody can signal.
    add_session(kSession, session_state, kRun);
    // Transcript and writer as a create leaves them.
    auto opened = open_session_log(state->config.loaded().sessions_dir, kSession, "",
                                   std::string("web"));
    if (!opened) throw std::runtime_error(opened.error().message());
    with_room(*state, kSession, [&](LiveSession::State& room) { room.writer = std::move(*opened); });
  }

  // The handle returned is a copy, but its cancel flag and inbox are shared pointers. The test
  // therefore sees a stop or a message that reaches the handle in the room, and can drain the
  // inbox as the run would.
  RunHandle register_handle(const std::string& run_id) {
    RunHandle handle;
    handle.run_id = run_id;
    with_room(*state, kSession, [&](LiveSession::State& room) { room.run = handle; });
    return handle;
  }
  LiveSession& room() { return *state->sessions.open(kSession); }

  HttpResponse post(const std::string& command_id, const std::string& text) {
    return run_awaitable(post_message(*state, kSession, SendMessage{command_id, text, {}}));
  }
  HttpResponse stop(const std::string& run_id) {
    return run_awaitable(stop_run(*state, kSession, StopRun{"2-1", run_id}));
  }

  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const Event& e : room_state(*state, kSession).events) out.push_back(e.type);
    return out;
  }
  // Gives each row as "text|state" in the order of the stored sequence, so a comparison covers
  // posting order as well as state.
  std::vector<std::string> stored_states() {
    return query_rows(*state->connection, "SELECT text, state FROM messages ORDER BY seq");
  }
};

TEST(PostMessage, TheRunningRunTakesTheMessage) {
  ActiveSessionFixture f;
  RunHandle handle = f.register_handle(kRun);
  auto r = f.post("1-1", "ещё");
  EXPECT_EQ(r.status, 202);
  auto reply = json::parse(r.body);
  // The whole body is compared as text, which fixes the order of its members too. The message id
  // is made at random, so it is taken from the reply itself.
  EXPECT_EQ(r.body, R"({"message_id":")" + std::string(reply.at("message_id").as_string()) +
                        R"(","run_id":")" + kRun + R"(","state":"accepted"})");
  // Draining stands for the run reading its inbox; the input must carry the id the client was
  // given, since later steps find the message by it.
  auto inputs = handle.steer->drain();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].text, "ещё");
  EXPECT_EQ(inputs[0].id, reply.at("message_id").as_string());
  EXPECT_EQ(f.event_types(), (std::vector<std::string>{"message.accepted"}));
  EXPECT_EQ(f.stored_states(), (std::vector<std::string>{"ещё|accepted"}));
}

// A session whose run `kRun` is going as far as its record says, with a
// model server behind it for the runs that start from here.
struct NextRunFixture {
  explicit NextRunFixture(const std::string& replies,
                          SessionState session_state = SessionState::kRunning)
      : model(replies), fx(model.base_url()) {
    fx.add_session(kSession);
    fx.applied(kSession, kRun, "");
    // Changes the record in memory and hands back a copy, which is then written to the store, so
    // both start the test with the same state.
    Session s = with_room(*fx.state, kSession, [&](LiveSession::State& room) {
      room.record->state = session_state;
      return *room.record;
    });
    (void)upsert_session_row(*fx.state->connection, s);
  }

  // Replaces the run the room can reach without touching the record; nullopt leaves the room with
  // no run at all.
  void set_run(std::optional<RunHandle> handle) {
    with_room(*fx.state, kSession, [&](LiveSession::State& room) { room.run = std::move(handle); });
  }
  LiveSession& room() { return *fx.state->sessions.open(kSession); }

  HttpResponse post(const std::string& command_id, const std::string& text) {
    return run_awaitable(post_message(*fx.state, kSession, SendMessage{command_id, text, {}}));
  }
  std::vector<std::string> stored_states() {
    return query_rows(*fx.state->connection, "SELECT text, state FROM messages ORDER BY seq");
  }
  // Lists the transcript's user records as "source:text". The source tells the message that
  // started a run ("surface") from one the run took in beside it ("surface-steer").
  std::vector<std::string> users() {
    std::vector<std::string> out;
    for (const Rec& r : fx.records(kSession)) {
      if (const auto* u = r.get_if<Rec::User>()) out.push_back(u->source + ":" + u->text);
    }
    return out;
  }
  // "<type> <run>" of the session's kept events.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const Event& e : room_state(*fx.state, kSession).events) {
      // Usage events are left out, so the expected lists hold only the steps of messages and runs.
      if (e.type != "usage") out.push_back(e.type + " " + e.run_id.value_or(""));
    }
    return out;
  }

  // Must stay declared before fx: members are initialised in the order of their declaration, and
  // fx is built from this server's address. It is also destroyed after fx.
  ModelServer model;
  RunFixture fx;
};

TEST(PostMessage, AMessageWhoseRunIsGoneStartsTheNextRun) {
  // Stopping with no run registered, and running with the handle of another
  // run: either way no run will read the message, so it starts one.
  for (bool other_handle : {false, true}) {
    NextRunFixture f(R"([{"kind": "text", "content": "отвечаю"}])",
                     other_handle ? SessionState::kRunning : SessionState::kStopping);
    if (other_handle) {
      RunHandle handle;
      handle.run_id = kOtherRun;
      f.set_run(handle);
    }
    // The record still says kRun is going, so the post first records the message as accepted for
    // kRun. Steering then finds no such run, the message starts the next one, and the reply is
    // read again from memory, which is why it says "applied" with a new run id.
    auto r = f.post("1-1", "потеряется?");
    EXPECT_EQ(r.status, 202);
    auto reply = json::parse(r.body).as_object();
    EXPECT_EQ(reply.at("state"), "applied");
    const std::string run_id(reply.at("run_id").as_string());
    EXPECT_NE(run_id, kRun);
    EXPECT_NE(run_id, kOtherRun);
    // Both states of the one message appear: accepted under the old run, then applied under the
    // new one, before that run starts.
    EXPECT_EQ(f.events(),
              (std::vector<std::string>{"message.accepted " + kRun, "message.applied " + run_id,
                                        "run.started " + run_id, "assistant.completed " + run_id,
                                        "run.finished " + run_id}));
    EXPECT_EQ(f.stored_states(), (std::vector<std::string>{"потеряется?|applied"}));
    EXPECT_EQ(f.users(), (std::vector<std::string>{"surface:потеряется?"}));
    EXPECT_EQ(room_record(*f.fx.state, kSession).state, SessionState::kIdle);
    // The repeat reports the same.
    EXPECT_EQ(json::parse(f.post("1-1", "потеряется?").body).at("state"), "applied");
  }
}

TEST(PostMessage, InputsARunLeftUnreadStartTheNextRunInPostingOrder) {
  NextRunFixture f(R"([{"kind": "text", "content": "все три"}])");
  RunHandle handle;
  handle.run_id = kRun;
  f.set_run(handle);
  // Each post finds the handle of kRun, so the three messages queue in its inbox and none starts a
  // run.
  ASSERT_EQ(f.post("1-1", "первое").status, 202);
  ASSERT_EQ(f.post("1-2", "второе").status, 202);
  ASSERT_EQ(f.post("1-3", "третье").status, 202);
  // The run ends with all three still in its inbox.
  std::vector<SteerInput> unread = handle.steer->drain();
  ASSERT_EQ(unread.size(), 3u);
  // Plays the end of the run by hand: the handle goes, and the record turns idle and names no run,
  // which leaves the session free for the next one.
  with_room(*f.fx.state, kSession, [](LiveSession::State& room) {
    room.run.reset();
    room.record->state = SessionState::kIdle;
    room.record->run_id.reset();
  });
  run_awaitable(start_next_run(*f.fx.state, f.room(), std::move(unread)));

  const auto messages = room_state(*f.fx.state, kSession).messages;
  ASSERT_EQ(messages.size(), 3u);
  const std::string run_id = messages[0].run_id.value_or("");
  EXPECT_NE(run_id, kRun);
  // The messages were posted for kRun, so all three must have been moved to the new run, not just
  // the one that opens it.
  for (const Message& m : messages) EXPECT_EQ(m.run_id, run_id) << m.text;
  // One run for the three, the first as its message, the others read as it
  // starts and applied as they are.
  EXPECT_EQ(f.stored_states(),
            (std::vector<std::string>{"первое|applied", "второе|applied", "третье|applied"}));
  EXPECT_EQ(f.users(), (std::vector<std::string>{"surface:первое", "surface-steer:второе",
                                                 "surface-steer:третье"}));
  // A single request shows that the two later inputs were read before the model was asked, not
  // answered in turns of their own.
  EXPECT_EQ(f.model.requests().size(), 1u);
  EXPECT_EQ(f.events().back(), "run.finished " + run_id);
  EXPECT_EQ(room_record(*f.fx.state, kSession).state, SessionState::kIdle);
}

TEST(PostMessage, InputsAStoppedRunLeftUnreadStartNothing) {
  // The model server gets an empty list of replies, as no request may reach it here.
  NextRunFixture f("[]");
  RunHandle handle;
  handle.run_id = kRun;
  f.set_run(handle);
  ASSERT_EQ(f.post("1-1", "первое").status, 202);
  ASSERT_EQ(run_awaitable(stop_run(*f.fx.state, kSession, StopRun{"2-1", kRun})).status, 200);
  // Offers the next run whatever the inbox still holds after the stop. The stop has already
  // cancelled the message and left the session stopping, and neither may be undone.
  run_awaitable(start_next_run(*f.fx.state, f.room(), handle.steer->drain()));
  EXPECT_EQ(f.stored_states(), (std::vector<std::string>{"первое|cancelled"}));
  EXPECT_EQ(room_record(*f.fx.state, kSession).state, SessionState::kStopping);
  EXPECT_TRUE(f.model.requests().empty());
}

TEST(PostMessage, InputsAStoppedRunLeftUnreadAreCancelled) {
  ActiveSessionFixture f;
  RunHandle handle = f.register_handle(kRun);
  ASSERT_EQ(f.post("1-1", "первое").status, 202);
  ASSERT_EQ(f.post("1-2", "второе").status, 202);
  std::vector<std::string> unread;
  auto inputs = handle.steer->drain();
  ASSERT_EQ(inputs.size(), 2u);
  // Only the second input is named as unread, as if the run had taken the first; the first must
  // therefore stay accepted.
  unread.push_back(inputs[1].id);
  auto cancelled = run_awaitable(cancel_undelivered_messages(*f.state, f.room(), unread));
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].text, "второе");
  EXPECT_EQ(f.stored_states(), (std::vector<std::string>{"первое|accepted", "второе|cancelled"}));
  EXPECT_EQ(f.event_types().back(), "message.cancelled");
  // Once cancelled it is not cancelled again.
  EXPECT_TRUE(run_awaitable(cancel_undelivered_messages(*f.state, f.room(), unread)).empty());
}

TEST(StopRun, CancelsTheStoppedRunsQueuedMessagesOnly) {
  ActiveSessionFixture f;
  RunHandle handle = f.register_handle(kRun);
  // The messages are put in memory only, so the rows read below exist because the stop saved the
  // list. The message of another run sits between two queued ones of kRun, which shows that the
  // stop looks past it and cancels "d" as well as "b".
  with_room(*f.state, kSession, [](LiveSession::State& room) {
    room.messages = {Message{"m1", "1-1", "a", {}, MessageState::kApplied, kRun},
                     Message{"m2", "1-2", "b", {}, MessageState::kAccepted, kRun},
                     Message{"m3", "1-3", "c", {}, MessageState::kAccepted, kOtherRun},
                     Message{"m4", "1-4", "d", {}, MessageState::kAccepted, kRun}};
  });
  // The second round finds the session stopping and the messages cancelled already, and must give
  // the same answer.
  for (int i = 0; i < 2; ++i) {
    auto r = f.stop(kRun);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"id":")" + kSession + R"(","surface":"web","state":"stopping","run_id":")" +
                          kRun + R"("})");
  }
  EXPECT_TRUE(handle.stopped());
  EXPECT_EQ(f.stored_states(),
            (std::vector<std::string>{"a|applied", "b|cancelled", "c|accepted", "d|cancelled"}));
  // A stop emits no session event.
  EXPECT_TRUE(f.event_types().empty());
}

TEST(StopRun, ReachesOnlyTheRunItNames) {
  // The stopped run ended and a newer one is registered already.
  ActiveSessionFixture f;
  // The record still names kRun while the room holds the handle of kOtherRun. The stop is accepted
  // by the record, but the flag of the newer run must stay down.
  RunHandle newer = f.register_handle(kOtherRun);
  EXPECT_EQ(f.stop(kRun).status, 200);
  EXPECT_FALSE(newer.stopped());
  // Byte for byte: the same run in capitals is another text.
  std::string upper = kRun;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits and hyphens stay as they are; only letters change, such as "b" to "B".
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(f.stop(upper).status, 409);
}

TEST(StopRun, AStoreThatRefusesDoesNotChangeTheAnswer) {
  ActiveSessionFixture f;
  RunHandle handle = f.register_handle(kRun);
  // The trigger makes updates of the sessions table fail from here on, while the row already there
  // stays readable.
  auto st = f.state->connection->call([](SqliteDb& db) {
    return db.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'disk refused'); END;");
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(f.stop(kRun).status, 200);
  EXPECT_TRUE(handle.stopped());
  // Memory moves on to stopping although the write failed, so the stored row below still says
  // "running".
  EXPECT_EQ(room_record(*f.state, kSession).state, SessionState::kStopping);
  EXPECT_EQ(query_rows(*f.state->connection, "SELECT state FROM sessions"),
            (std::vector<std::string>{"running"}));
}

TEST(StopRun, ARunRegisteredAfterItsStopIsStoppedThen) {
  ActiveSessionFixture f;
  // The stop came first and found no run to signal.
  EXPECT_EQ(f.stop(kRun).status, 200);
  RunHandle late = f.register_handle(kRun);
  RunHandle other;
  other.run_id = kOtherRun;
  // The handle of another run is tried first: the session is stopping, but for kRun, so this one
  // must be left alone. The late handle of kRun is then stopped by the same call.
  run_awaitable(stop_if_stopping(f.room(), other));
  EXPECT_FALSE(other.stopped());
  run_awaitable(stop_if_stopping(f.room(), late));
  EXPECT_TRUE(late.stopped());
}

}  // namespace
}  // namespace brelk
