/*
 * Runs event emission, sub-agent refresh and session forgetting against a store and in-memory
 * rooms, then compares what each place ended up with: events kept in the room, rows in the
 * database, numbers sent to a subscriber and the counter the store holds. Most tests go through
 * the fixture's emit, which runs the coroutine to its result on the spot, and subscribe beforehand
 * so that the receiver sees what is sent. The expected counters follow from the block of 256: a
 * first number 1 reserves up to 256, and number 129 raises that to 512.
 */
#include "surface/events.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>

#include "store/store_load.h"
#include "store/store_open.h"
#include "store/store_write.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/server_state_fixture.h"
#include "tests/support/store/store_test_db.h"
#include "tests/support/surface/sent_fields.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;
namespace json = boost::json;

// Takes its arguments by value, so the coroutine's own frame holds the strings and fields across
// each wait. The optional is filled on every return, which lets emit_now dereference it without a
// check.
boost::asio::awaitable<std::optional<Result<Event>>> emit_optional(ServerState& state, std::string id,
                                                                   std::optional<std::string> run_id,
                                                                   std::string type,
                                                                   json::object fields) {
  co_return co_await emit_event(state, std::move(id), std::move(run_id), std::move(type),
                                std::move(fields));
}

Result<Event> emit_now(ServerState& state, const std::string& id, std::optional<std::string> run_id,
                       const std::string& type, json::object fields = {}) {
  return *run_awaitable(emit_optional(state, id, std::move(run_id), type, std::move(fields)));
}

// Emits `count` events for "s", every other one a delta.
boost::asio::awaitable<void> emit_many(ServerState& state, int count, std::atomic<int>& failures) {
  // Starts with a notice at index 0 and alternates, so an odd count gives one more notice than
  // deltas: 25 events are 13 notices and 12 deltas. Failures are only counted, as several of these
  // loops may run on different threads at once; the counter and the state must outlive them all.
  for (int i = 0; i < count; ++i) {
    json::object fields;
    fields["text"] = "x";
    auto r = co_await emit_event(state, "s", std::nullopt, i % 2 ? "assistant.delta" : "notice",
                                 std::move(fields));
    if (!r) ++failures;
  }
}

// Adds shortcuts over one server state. The reference member is bound after the base has been
// constructed, so the state it refers to exists by then.
struct EventsFixture : ServerStateFixture {
  ServerState& server = *state;

  Event emit(const std::string& id, const std::string& type, json::object fields = {},
             std::optional<std::string> run_id = "r1") {
    // A failed emit marks the test as failed but lets it go on with an empty event; tests that
    // expect a failure call emit_now instead and look at the error themselves.
    auto r = emit_now(server, id, std::move(run_id), type, std::move(fields));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Event{};
  }

  std::vector<std::uint64_t> kept_seqs(const std::string& id) {
    std::vector<std::uint64_t> out;
    for (const Event& e : room_state(server, id).events) out.push_back(e.seq);
    return out;
  }

  Broadcast<SentEvent>::Receiver subscribe(const std::string& id) {
    // Opening the session also makes a room for an id that was never added, which the test with
    // the unknown session relies on: emit_event by id only finds rooms and answers not found
    // otherwise.
    return server.sessions.open(id)->subscribe();
  }

  // Moves only the number in memory. Neither the stored counter nor the room's reserve changes, so
  // a test can jump close to the edge of a reserve without emitting everything before it.
  void set_counter(const std::string& id, std::uint64_t counter) {
    with_room(server, id, [&](LiveSession::State& room) { room.counter = counter; });
  }
  // Puts an event straight into the room, past the numbering: the counter stays as it was and
  // nothing is stored or sent.
  void keep(const std::string& id, std::uint64_t seq) {
    with_room(server, id, [&](LiveSession::State& room) {
      room.events.push_back(Event{.seq = seq, .session_id = id, .type = "x"});
    });
  }
};

// Empties the receiver, so a second call lists only what was sent since the first. Entries that
// carry no value are passed over and not counted.
std::vector<std::uint64_t> received_seqs(Broadcast<SentEvent>::Receiver& rx) {
  std::vector<std::uint64_t> out;
  while (auto r = rx.try_recv()) {
    if (r->value) out.push_back(r->value->seq);
  }
  return out;
}

std::vector<std::string> published(Broadcast<json::value>::Receiver& rx) {
  std::vector<std::string> out;
  while (auto r = rx.try_recv()) {
    if (r->value) out.push_back(json::serialize(*r->value));
  }
  return out;
}

// The room's counter comes first, then the largest kept number, then zero; the new event gets one
// more than that. Each session here exercises one of the three sources.
TEST(EmitEvent, NumbersFromCounterElseKeptElseOne) {
  EventsFixture fx;
  fx.add_session("s-new");
  EXPECT_EQ(fx.emit("s-new", "run.started").seq, 1u);
  EXPECT_EQ(fx.emit("s-new", "notice", {{"text", "x"}}).seq, 2u);

  // A counter loaded as 41 wins over a smaller kept event.
  fx.add_session("s-counter");
  fx.set_counter("s-counter", 41);
  fx.keep("s-counter", 7);
  EXPECT_EQ(fx.emit("s-counter", "run.started").seq, 42u);

  // No counter: one past the largest kept number.
  fx.add_session("s-kept");
  // The largest number, 9, is deliberately not the last one added: taking the last would give 6
  // and later collide with the kept 9.
  for (std::uint64_t seq : {3u, 9u, 5u}) fx.keep("s-kept", seq);
  EXPECT_EQ(fx.emit("s-kept", "run.started").seq, 10u);
  EXPECT_EQ(room_state(fx.server, "s-kept").counter, 10u);
}

// Eleven numbers pass through one room after a counter of 4, with the run's start at 5, and a tool
// event closes at 16. The ten deltas between use up 6 to 15, so the kept and stored numbers have a
// gap that live readers do not see.
TEST(EmitEvent, DeltasAreNumberedAndSentButNeverKeptOrStored) {
  EventsFixture fx;
  fx.add_session("s");
  fx.set_counter("s", 4);
  auto rx = fx.subscribe("s");

  EXPECT_EQ(fx.emit("s", "run.started").seq, 5u);
  for (int i = 0; i < 10; ++i) fx.emit("s", "assistant.delta", {{"text", "t"}, {"kind", "content"}});
  EXPECT_EQ(fx.emit("s", "tool.started", {{"name", "sh"}, {"call_id", "c"}, {"args", "{}"}}).seq, 16u);

  std::vector<std::uint64_t> all;
  for (std::uint64_t n = 5; n <= 16; ++n) all.push_back(n);
  EXPECT_EQ(received_seqs(rx), all);
  EXPECT_EQ(fx.kept_seqs("s"), (std::vector<std::uint64_t>{5, 16}));
  // The stored fields are compared as text, with the keys in alphabetical order rather than in the
  // order the tool event was given them.
  EXPECT_EQ(query_rows(*fx.server.connection, "SELECT seq,run_id,kind,fields FROM events ORDER BY seq"),
            (std::vector<std::string>{"5|r1|run.started|{}",
                                      R"(16|r1|tool.started|{"args":"{}","call_id":"c","name":"sh"})"}));
  // The stored counter covers a whole block from the first number given.
  EXPECT_EQ(query_rows(*fx.server.connection, "SELECT session_id,seq FROM event_sequences"),
            (std::vector<std::string>{"s|260"}));
}

// The counter as the store holds it now, 0 when it has none.
std::uint64_t stored_counter(ServerState& state, const std::string& id) {
  // A missing row reads as 0, which cannot be mistaken for a real reserve: numbers start at 1, so
  // a first reserve is at least 256.
  auto rows = query_rows(*state.connection,
                         "SELECT seq FROM event_sequences WHERE session_id='" + id + "'");
  return rows.empty() ? 0 : std::stoull(rows[0]);
}

TEST(EmitEvent, EveryNumberIsCoveredByTheStoredCounterBeforeItIsSent) {
  EventsFixture fx;
  fx.add_session("s");
  auto rx = fx.subscribe("s");
  std::vector<std::uint64_t> counters;
  // Three numbers into the third block, 515, so that both block borders and both raises ahead, at
  // 129 and 385, are crossed.
  const std::uint64_t last = 2 * kEventSequenceBlock + 3;
  for (std::uint64_t n = 1; n <= last; ++n) {
    const bool stored = n == 1 || n == kEventSequenceBlock + 1 || n == last;
    Event e = fx.emit("s", stored ? "notice" : "assistant.delta", {{"text", "t"}});
    ASSERT_EQ(e.seq, n);
    // Read straight after each emit. For a delta past half the reserve, the exact counters
    // expected below hold only if the raise spawned in the background has finished by now as well.
    ASSERT_GE(stored_counter(fx.server, "s"), n);
    counters.push_back(stored_counter(fx.server, "s"));
  }
  // Reserved a block by the first number, then raised a block ahead by
  // the number that passes half the reserve, stored event or delta alike.
  constexpr std::uint64_t half = kEventSequenceBlock / 2;
  // Number 1 reserves up to 256. At 128 exactly 128 numbers remain, which still counts as ample;
  // at 129 only 127 remain and the counter goes to 512. The same step repeats at 384 and 385,
  // giving 768.
  EXPECT_EQ(counters.front(), kEventSequenceBlock);
  EXPECT_EQ(counters[half - 1], kEventSequenceBlock);
  EXPECT_EQ(counters[half], 2 * kEventSequenceBlock);
  // The notice at 257 needs no reserve and hands the store just its own number. The counter must
  // still read 512 afterwards: a stored event may not pull it back.
  EXPECT_EQ(counters[kEventSequenceBlock + half - 1], 2 * kEventSequenceBlock);
  EXPECT_EQ(counters[kEventSequenceBlock + half], 3 * kEventSequenceBlock);
  EXPECT_EQ(counters.back(), 3 * kEventSequenceBlock);
  EXPECT_EQ(received_seqs(rx).size(), last);

  // What a server starting over this store now would number from.
  auto loaded = load_event_sequences(*fx.server.connection);
  ASSERT_TRUE(loaded.ok());
  EXPECT_GE(static_cast<std::uint64_t>(loaded->at("s")), last);
}

// A loaded counter says which numbers may have been given, not which are free to use. With nothing
// reserved, number 301 must first write 301 + 255 = 556; skipping that would leave the store at
// 300 while 301 is already out.
TEST(EmitEvent, ACounterLoadedAtStartIsReservedAgainBeforeTheNextNumber) {
  EventsFixture fx;
  fx.add_session("s");
  // As start-up leaves it: the stored counter loaded, nothing reserved yet.
  exec_sql(*fx.server.connection, "INSERT INTO event_sequences VALUES('s',300)");
  fx.set_counter("s", 300);
  EXPECT_EQ(fx.emit("s", "assistant.delta", {{"text", "t"}}).seq, 301u);
  EXPECT_EQ(stored_counter(fx.server, "s"), 300 + kEventSequenceBlock);
}

// A delta is not stored itself, yet it depends on the store when its number lies outside the
// reserve. The trigger refuses inserts, which is how a session's first counter is written.
TEST(EmitEvent, ADeltaWhoseReserveCannotBeWrittenIsNotSent) {
  EventsFixture fx;
  fx.add_session("s");
  auto rx = fx.subscribe("s");
  exec_sql(
      *fx.server.connection,
      "CREATE TRIGGER refuse BEFORE INSERT ON event_sequences BEGIN SELECT RAISE(FAIL,'full'); END");
  auto failed = emit_now(fx.server, "s", "r1", "assistant.delta", {{"text", "t"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("full"), std::string::npos) << failed.error().message();
  EXPECT_TRUE(received_seqs(rx).empty());
  EXPECT_EQ(stored_counter(fx.server, "s"), 0u);

  // The number stays used; the next one is reserved and sent.
  exec_sql(*fx.server.connection, "DROP TRIGGER refuse");
  EXPECT_EQ(fx.emit("s", "assistant.delta", {{"text", "t"}}).seq, 2u);
  EXPECT_EQ(received_seqs(rx), (std::vector<std::uint64_t>{2}));
  // A reserve is counted from the number that asks for it: 2 + 255 = 257, because number 1 was
  // spent on the failed attempt.
  EXPECT_EQ(stored_counter(fx.server, "s"), 1 + kEventSequenceBlock);
}

// The trigger refuses updates only, and is set after the first event has inserted the counter's
// row, so it hits the raise ahead and not the first reserve.
TEST(EmitEvent, ARaiseAheadTheStoreRefusesWaitsForTheReserveToRunOut) {
  EventsFixture fx;
  fx.add_session("s");
  auto rx = fx.subscribe("s");
  fx.emit("s", "notice", {{"text", "t"}});
  ASSERT_EQ(stored_counter(fx.server, "s"), kEventSequenceBlock);
  exec_sql(
      *fx.server.connection,
      "CREATE TRIGGER refuse BEFORE UPDATE ON event_sequences BEGIN SELECT RAISE(FAIL,'full'); END");
  const std::uint64_t half = kEventSequenceBlock / 2;
  // The last of these is number 129, which asks for the raise to 512. The refusal happens in the
  // background, so the delta itself still succeeds and is sent.
  for (std::uint64_t n = 2; n <= half + 1; ++n) fx.emit("s", "assistant.delta", {{"text", "t"}});
  EXPECT_EQ(stored_counter(fx.server, "s"), kEventSequenceBlock);

  // The store takes writes again, but the refused raise is not asked anew
  // while the reserve lasts: the number past it reserves as a first one does.
  exec_sql(*fx.server.connection, "DROP TRIGGER refuse");
  for (std::uint64_t n = half + 2; n <= kEventSequenceBlock; ++n) {
    fx.emit("s", "assistant.delta", {{"text", "t"}});
  }
  // The mark that a raise was asked stays set after the refusal, which keeps numbers 130 to 256
  // from asking again. Number 257 then writes 257 + 255 = 512 itself, and that successful write
  // clears the mark.
  EXPECT_EQ(stored_counter(fx.server, "s"), kEventSequenceBlock);
  EXPECT_EQ(fx.emit("s", "assistant.delta", {{"text", "t"}}).seq, kEventSequenceBlock + 1);
  EXPECT_EQ(stored_counter(fx.server, "s"), 2 * kEventSequenceBlock);
  EXPECT_EQ(received_seqs(rx).size(), kEventSequenceBlock + 1);
}

// "<seq> <text>" of each delta sent.
std::vector<std::string> received_deltas(Broadcast<SentEvent>::Receiver& rx) {
  std::vector<std::string> out;
  while (auto r = rx.try_recv()) {
    if (!r->value) continue;
    EXPECT_EQ(r->value->type, "assistant.delta");
    EXPECT_EQ(r->value->run_id, "r1");
    out.push_back(std::to_string(r->value->seq) + " " +
                  std::string(testing::sent_fields(*r->value).at("text").as_string()));
  }
  return out;
}

// Walks through the reasons for a refusal in turn: no reserve, the lock held elsewhere, and a
// number past the reserve. A refused try must use up no number, or the caller's slower retry would
// leave a gap.
TEST(EmitEvent, ADeltaTriedOffTheServingThreadsGoesOutOnlyWhenNothingNeedsAWait) {
  EventsFixture fx;
  fx.add_session("s");
  std::shared_ptr<LiveSession> room = fx.server.sessions.open("s");
  auto rx = fx.subscribe("s");
  // Not run until later in the test, so work handed to its executor stays pending and its effect
  // can be checked before and after.
  boost::asio::io_context io;
  const auto try_delta = [&](const std::string& text) {
    json::object fields{{"kind", "content"}, {"text", text}};
    const bool sent = try_emit_delta(fx.server, *room, io.get_executor(), "r1", fields);
    // Not sent: left whole, for the caller to emit the slow way.
    if (!sent) {
      EXPECT_EQ(json::serialize(fields), R"({"kind":"content","text":")" + text + "\"}");
    }
    return sent;
  };

  // Nothing reserved yet: the first number waits for the store.
  EXPECT_FALSE(try_delta("a"));
  EXPECT_EQ(stored_counter(fx.server, "s"), 0u);
  ASSERT_EQ(fx.emit("s", "run.started").seq, 1u);
  ASSERT_EQ(received_seqs(rx), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(try_delta("b"));
  {
    // Held just for this scope: the lock has to be free again before the counter is moved and the
    // next delta tried.
    std::optional<LiveSession::Held> held = room->try_hold();
    ASSERT_TRUE(held);
    EXPECT_FALSE(try_delta("c"));
  }
  // Half the reserve used: the raise ahead is left to the executor.
  constexpr std::uint64_t half = kEventSequenceBlock / 2;
  fx.set_counter("s", half);
  EXPECT_TRUE(try_delta("d"));
  EXPECT_EQ(stored_counter(fx.server, "s"), kEventSequenceBlock);
  io.run();
  // Number 129 was sent while the store still read 256; the raise to 512 lands only once the
  // context runs, which also updates the room's reserve for the tries that follow.
  EXPECT_EQ(stored_counter(fx.server, "s"), 2 * kEventSequenceBlock);
  // The number past the reserve waits for a write of its own.
  fx.set_counter("s", 2 * kEventSequenceBlock);
  EXPECT_FALSE(try_delta("e"));
  // The reserve is checked before the counter is moved, so the refused number 513 is still free
  // for the next event.
  EXPECT_EQ(room_state(fx.server, "s").counter, 2 * kEventSequenceBlock);

  EXPECT_EQ(received_deltas(rx), (std::vector<std::string>{"2 b", std::to_string(half + 1) + " d"}));
  EXPECT_EQ(fx.kept_seqs("s"), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(query_rows(*fx.server.connection, "SELECT seq FROM events"),
            (std::vector<std::string>{"1"}));
}

// Near misses in spelling and letter case are ordinary events, kept and stored like the rest. The
// type is compared whole, not by prefix.
TEST(EmitEvent, OnlyTheExactDeltaTypeIsSkipped) {
  EventsFixture fx;
  fx.add_session("s");
  for (const char* type : {"assistant.deltas", "Assistant.delta", "assistant.delt"}) fx.emit("s", type);
  EXPECT_EQ(fx.kept_seqs("s"), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(query_rows(*fx.server.connection, "SELECT count(*) FROM events"),
            (std::vector<std::string>{"3"}));
}

TEST(EmitEvent, AFailedWriteKeepsItsNumberAndTheKeptEventButIsNotSent) {
  EventsFixture fx;
  // No row for the session: the store refuses the event by its foreign key.
  auto rx = fx.subscribe("ghost");
  auto failed = emit_now(fx.server, "ghost", std::nullopt, "notice", {{"text", "a"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("FOREIGN KEY"), std::string::npos) << failed.error().message();
  // The event joins the room before the store is asked, and a failure does not take it out again.
  EXPECT_EQ(fx.kept_seqs("ghost"), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(received_seqs(rx).empty());

  // A delta touches no table, so it goes through and takes the next number.
  auto delta = emit_now(fx.server, "ghost", std::nullopt, "assistant.delta");
  // The failed write reserved nothing, so this delta writes a reserve of its own, 2 + 255 = 257.
  // That counter is accepted without a session row, unlike the event before it.
  ASSERT_TRUE(delta.ok());
  EXPECT_EQ(delta->seq, 2u);
  EXPECT_EQ(received_seqs(rx), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(query_rows(*fx.server.connection, "SELECT count(*) FROM events"),
            (std::vector<std::string>{"0"}));
}

// Eight loops on four threads compete for one room. The room's lock covers numbering, storing and
// sending together, which is what keeps the kept events both unique and in order.
TEST(EmitEvent, ConcurrentEmittersNeverShareANumber) {
  EventsFixture fx;
  fx.add_session("s");
  boost::asio::thread_pool io(4);
  constexpr int kTasks = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kTasks; ++t) {
    boost::asio::co_spawn(io, emit_many(fx.server, kEach, failures), boost::asio::detached);
  }
  // Waits for the emitters and for any raise ahead they left on the pool, so the fixture is still
  // alive for all of that work and the checks below read a settled room.
  io.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(room_state(fx.server, "s").counter, static_cast<std::uint64_t>(kTasks * kEach));
  auto kept = fx.kept_seqs("s");
  // 8 loops with 13 notices each make 104 kept events out of 200 numbers.
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(kTasks * ((kEach + 1) / 2)));
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_EQ(std::adjacent_find(kept.begin(), kept.end()), kept.end());
}

// The transcript ends with a finished run while the record in memory says running. Had the refresh
// gone ahead, the record would differ from its earlier copy.
TEST(RefreshSession, TopLevelSessionIsLeftAlone) {
  EventsFixture fx;
  write_transcript(fx.log("1-1"), {meta("", "Тема"), user("x"), answer("a"), done("ok")});
  Session before{.id = "1-1", .surface = "web", .state = SessionState::kRunning, .run_id = "r"};
  with_room(fx.server, "1-1", [&](LiveSession::State& room) { room.record = before; });
  auto rx = fx.server.global_channel.subscribe();
  run_awaitable(refresh_session(fx.server, "1-1"));
  EXPECT_EQ(room_record(fx.server, "1-1"), before);
  EXPECT_TRUE(published(rx).empty());
  EXPECT_TRUE(query_rows(*fx.server.connection, "SELECT id FROM sessions").empty());
}

// The parent is trimmed before it is judged, so blanks alone end the refresh early. The room is
// opened all the same, but gets no record.
TEST(RefreshSession, BlankParentCountsAsNone) {
  EventsFixture fx;
  write_transcript(fx.log("1-2"), {meta("   "), user("x")});
  auto rx = fx.server.global_channel.subscribe();
  run_awaitable(refresh_session(fx.server, "1-2"));
  EXPECT_FALSE(room_state(fx.server, "1-2").record);
  EXPECT_TRUE(published(rx).empty());
}

TEST(RefreshSession, SubAgentIsAddedWrittenAndPublishedOnlyWhenItsProgressChanges) {
  EventsFixture fx;
  const std::string id = "2-1";
  write_transcript(fx.log(id), {meta("1-1", "Первая", std::nullopt, "m1"), user("x")});
  auto rx = fx.server.global_channel.subscribe();

  run_awaitable(refresh_session(fx.server, id));
  ASSERT_TRUE(room_state(fx.server, id).record);
  // A transcript with a question and no closing entry gives an interrupted session. With no record
  // in memory to compare against, the first refresh always counts as a change and is published.
  EXPECT_EQ(room_record(fx.server, id).state, SessionState::kInterrupted);
  EXPECT_EQ(query_rows(*fx.server.connection, "SELECT id,parent,state FROM sessions"),
            (std::vector<std::string>{"2-1|1-1|interrupted"}));
  auto first = published(rx);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find(R"("type":"session.updated")"), std::string::npos);
  EXPECT_NE(first[0].find(R"("parent":"1-1")"), std::string::npos);

  // Only the model moved: memory and row follow, nobody is told.
  write_transcript(fx.log(id), {meta("1-1", "Вторая", std::nullopt, "m2"), user("x")});
  // Removing the row shows that the second refresh writes it again even though it finds nothing to
  // publish.
  exec_sql(*fx.server.connection, "DELETE FROM sessions");
  with_room(fx.server, id, [](LiveSession::State& room) { room.record->run_id = "run-7"; });
  run_awaitable(refresh_session(fx.server, id));
  const Session s = room_record(fx.server, id);
  EXPECT_EQ(s.model, "m2");
  EXPECT_EQ(s.title, "Первая");  // the current title stays
  EXPECT_EQ(s.run_id, "run-7");
  EXPECT_EQ(query_rows(*fx.server.connection, "SELECT id,run_id FROM sessions"),
            (std::vector<std::string>{"2-1|run-7"}));
  EXPECT_TRUE(published(rx).empty());

  // The child finished: its done and state changed.
  write_transcript(fx.log(id), {meta("1-1"), user("x"), answer("готово"), done("ok")});
  run_awaitable(refresh_session(fx.server, id));
  EXPECT_EQ(room_record(fx.server, id).state, SessionState::kIdle);
  EXPECT_EQ(room_record(fx.server, id).done, "ok");
  EXPECT_EQ(published(rx).size(), 1u);
}

// The finished transcript alone would make the session idle. A stopping run counts as active and
// keeps its state and run id, while the done mark is still taken from the transcript.
TEST(RefreshSession, AnActiveRunKeepsItsState) {
  EventsFixture fx;
  const std::string id = "2-2";
  write_transcript(fx.log(id), {meta("1-1"), user("x"), answer("a"), done("ok")});
  fx.add_session(id, SessionState::kStopping, "r", "1-1");
  run_awaitable(refresh_session(fx.server, id));
  EXPECT_EQ(room_record(fx.server, id).state, SessionState::kStopping);
  EXPECT_EQ(room_record(fx.server, id).run_id, "r");
  EXPECT_EQ(room_record(fx.server, id).done, "ok");
}

// The transcript is finished from the start but the record does not know it yet, so the done mark
// appears at the moment a refresh really runs.
TEST(RefreshSession, EmitRefreshesASubAgentAfterAnyEventButADelta) {
  EventsFixture fx;
  const std::string id = "2-3";
  write_transcript(fx.log(id), {meta("1-1"), user("x"), answer("a"), done("ok")});
  fx.add_session(id, SessionState::kIdle, std::nullopt, "1-1");
  auto global = fx.server.global_channel.subscribe();
  fx.emit(id, "assistant.delta", {{"text", "t"}}, std::nullopt);
  EXPECT_FALSE(room_record(fx.server, id).done);
  EXPECT_TRUE(published(global).empty());
  fx.emit(id, "notice", {{"text", "n"}}, std::nullopt);
  EXPECT_EQ(room_record(fx.server, id).done, "ok");
  EXPECT_EQ(published(global).size(), 1u);
}

TEST(RefreshSession, ASessionTakenInFromDiskIsKnownAsASubAgentByItsTranscript) {
  EventsFixture fx;
  const std::string id = "2-4";
  write_transcript(fx.log(id), {meta("1-1"), user("x"), answer("a"), done("ok")});
  fx.add_session(id);
  // Without a parent in the record, and without the transcript's word for it,
  // nothing is read from disk.
  fx.emit(id, "notice", {{"text", "n"}}, std::nullopt);
  EXPECT_FALSE(room_record(fx.server, id).done);
  // Either a parent in the record or this flag makes the room count as a sub-agent. The refresh it
  // allows then fills the parent into the record.
  with_room(fx.server, id, [](LiveSession::State& room) { room.transcript_names_parent = true; });
  fx.emit(id, "notice", {{"text", "n"}}, std::nullopt);
  EXPECT_EQ(room_record(fx.server, id).done, "ok");
  EXPECT_EQ(room_record(fx.server, id).parent, "1-1");
}

// Fills the room's fields first, so that each empty one afterwards shows it was cleared. The room
// object itself stays, since others may still hold it or wait on its lock.
TEST(ForgetSession, DropsEveryEntryButToolRequestsTheLockAndTheChannel) {
  EventsFixture fx;
  const std::string id = "s";
  fx.add_session(id);
  fx.emit(id, "run.started");
  auto lock = &fx.server.sessions.open(id)->operations();
  with_room(fx.server, id, [](LiveSession::State& room) {
    room.messages = {
        Message{.id = "m", .command_id = "c", .text = "t", .state = MessageState::kApplied}};
    room.tools.emplace();
    room.reviewed_turns = 3;
    room.runs_started = 1;
    room.run = RunHandle{.run_id = "r1"};
    room.tool_requests["s/r1/c"] = json::object{{"status", "completed"}};
  });
  fx.server.commands.put("c", json::object{});
  // Makes the later check meaningful: the run's start reserved numbers. Counter and reserve have
  // to go together, because a reserve left behind would let low numbers out without a store write.
  ASSERT_TRUE(room_state(fx.server, id).reserved);

  run_awaitable(forget_session(fx.server, *fx.server.sessions.open(id)));
  const LiveSession::State room = room_state(fx.server, id);
  EXPECT_FALSE(room.record);
  EXPECT_TRUE(room.events.empty());
  EXPECT_TRUE(room.messages.empty());
  EXPECT_FALSE(room.tools);
  EXPECT_FALSE(room.reviewed_turns);
  EXPECT_FALSE(room.counter);
  EXPECT_FALSE(room.reserved);
  EXPECT_FALSE(room.run);
  EXPECT_EQ(room.runs_started, 0u);
  EXPECT_EQ(room.tool_requests.size(), 1u);
  EXPECT_TRUE(fx.server.commands.contains("c"));
  EXPECT_EQ(&fx.server.sessions.open(id)->operations(), lock);
}

}  // namespace
}  // namespace brelk
