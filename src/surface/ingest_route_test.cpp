/*
 * Calls the ingest handler directly, with a fresh server state for each handler test, and checks
 * what one posted body leaves behind. `post` builds the request and runs the coroutine to its end,
 * so the effects can be read as soon as it returns. They are looked for in up to three places: the
 * room's events in memory, the rows in the database, and the channels that live clients read. A
 * channel has to be subscribed to before the post whose messages it should show. One test skips
 * the handler and looks at the body reader alone.
 */
#include "surface/ingest_route.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "surface/events.h"
#include "tests/support/api/event_text.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/server_state_fixture.h"
#include "tests/support/store/store_test_db.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;
namespace json = boost::json;

// The id goes both into the path and into the route's parameters, since no router runs here to
// take it out of the path. A null `content_type` leaves the header out altogether, which is how
// the 415 case is made.
HttpResponse post(ServerState& state, const std::string& id, const std::string& body,
                  const char* content_type = "application/json") {
  HttpRequest http{"POST", "/v1/sessions/" + id + "/ingest", {}, body};
  if (content_type) http.headers.push_back({"Content-Type", content_type});
  RouteRequest r{http, {{"id", id}}};
  return run_awaitable(ingest_handler(state, r));
}

// Drains what has arrived without waiting and skips a receive that carries no value. A message is
// taken only once, so a second call on the same receiver shows just what was sent after the first.
std::vector<std::string> updates(Broadcast<json::value>::Receiver& rx) {
  std::vector<std::string> out;
  while (auto r = rx.try_recv()) {
    if (r->value) out.push_back(json::serialize(*r->value));
  }
  return out;
}

// One misfit anywhere refuses the whole body. Both the status and a part of the message are
// compared, because seven of the cases share 422 or differ only in the field they name. A `run_id`
// of null still counts as the field's first appearance, so a string after it is a duplicate.
TEST(IngestBody, RefusesWhatDoesNotFitAsAWhole) {
  ServerStateFixture fx;
  fx.add_session("1-1");
  struct Case {
    const char* body;
    const char* content_type;
    unsigned status;
    const char* says;
  } cases[] = {
      {R"({"events":[]})", nullptr, 415, "Content-Type"},
      {R"({"events":[)", "application/json", 400, "Failed to parse"},
      {R"({})", "application/json", 422, "missing field `events`"},
      {R"({"events":{}})", "application/json", 422, "invalid type"},
      {R"({"events":[{"text":"x"}]})", "application/json", 422, "missing field `type`"},
      {R"({"events":[{"type":5}]})", "application/json", 422, "invalid type"},
      {R"({"events":[{"type":"notice","run_id":7}]})", "application/json", 422, "invalid type"},
      {R"({"events":[],"events":[]})", "application/json", 422, "duplicate field `events`"},
      {R"({"events":[{"type":"notice","type":"usage"}]})", "application/json", 422,
       "duplicate field `type`"},
      {R"({"events":[{"type":"notice","run_id":null,"run_id":"r"}]})", "application/json", 422,
       "duplicate field `run_id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse r = post(*fx.state, "1-1", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
  // Checked once after all the posts: the session exists, so an event let through by any of them
  // would show up here.
  EXPECT_TRUE(room_state(*fx.state, "1-1").events.empty());
}

// The reader lifts `type` and `run_id` out of an event, wherever they stand in it, and leaves the
// rest as its fields. A repeated field is no error there, unlike a repeated `type`: the last value
// wins, so `text` given as a and then b ends as b. The body's own `x` is dropped.
TEST(IngestBody, OtherMembersAreFieldsAndTheBodysOwnAreIgnored) {
  auto events = read_ingest_body(
      R"({"x":1,"events":[{"type":"notice","text":"a","text":"b","extra":{"k":[1]}},)"
      R"({"run_id":"R","type":"usage","in_tok":5}]})");
  ASSERT_TRUE(events.ok()) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].type, "notice");
  EXPECT_EQ((*events)[0].run_id, std::nullopt);
  EXPECT_EQ(json::serialize((*events)[0].fields), R"({"text":"b","extra":{"k":[1]}})");
  EXPECT_EQ((*events)[1].run_id, "R");
  EXPECT_EQ(json::serialize((*events)[1].fields), R"({"in_tok":5})");
}

TEST(Ingest, IdIsCheckedAndNothingToIngestIsAnswered) {
  ServerStateFixture fx;
  EXPECT_EQ(post(*fx.state, "abc", R"({"events":[{"type":"notice"}]})").body,
            R"({"error":{"code":"invalid","message":"invalid session id"}})");
  // The list is empty and the answer is still 400, so the id is checked before the shortcut for
  // nothing to ingest.
  EXPECT_EQ(post(*fx.state, "a..b", R"({"events":[]})").status, 400u);
  // Empty: answered for any well-formed id, known or not.
  HttpResponse empty = post(*fx.state, "123-456", R"({"events":[]})");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"accepted":0})");
  HttpResponse unknown = post(*fx.state, "123-456", R"({"events":[{"type":"notice","text":"x"}]})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":{"code":"not_found","message":"unknown session"}})");
  // A refused post must not leave an empty session behind in the registry under the id it asked
  // for.
  EXPECT_FALSE(fx.state->sessions.find("123-456"));
}

TEST(Ingest, RegistersATranscriptOnlySubAgentAndTellsClientsOnce) {
  ServerStateFixture fx;
  write_transcript(fx.log("20-1"), {meta("10-1", "Дочерняя"), user("задача")});
  auto global = fx.state->global_channel.subscribe();
  // Opening the session here puts it in the registry with no record yet, so the post still has to
  // register it from the transcript while this receiver is already listening.
  auto events = fx.state->sessions.open("20-1")->subscribe();

  HttpResponse r = post(*fx.state, "20-1",
                        R"({"events":[{"type":"tool.started","name":"sh","call_id":"c","args":"{}"},)"
                        R"({"type":"assistant.delta","text":"t","kind":"content"},)"
                        R"({"type":"notice","text":"x"}]})");
  EXPECT_EQ(r.body, R"({"accepted":3})");
  EXPECT_EQ(room_record(*fx.state, "20-1").parent, "10-1");
  EXPECT_EQ(query_rows(*fx.state->connection, "SELECT id,parent FROM sessions"),
            (std::vector<std::string>{"20-1|10-1"}));
  // Number 2 is absent because the delta takes a sequence number and goes out live but gets no
  // row. A reader of the table has to accept such gaps.
  EXPECT_EQ(query_rows(*fx.state->connection, "SELECT seq,run_id,kind FROM events ORDER BY seq"),
            (std::vector<std::string>{"1|NULL|tool.started", "3|NULL|notice"}));
  std::vector<std::uint64_t> live;
  while (auto e = events.try_recv()) live.push_back(e->value->seq);
  EXPECT_EQ(live, (std::vector<std::uint64_t>{1, 2, 3}));
  // Three events went in, but the global channel carries one message, for the session's
  // registration and not for each event.
  auto told = updates(global);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(R"("id":"20-1")"), std::string::npos);

  // Known now: a second post tells nobody unless the transcript moved on.
  EXPECT_EQ(post(*fx.state, "20-1", R"({"events":[{"type":"notice","text":"y"}]})").body,
            R"({"accepted":1})");
  EXPECT_TRUE(updates(global).empty());
}

TEST(Ingest, ASessionInMemoryWithoutARowGetsOneSoItsEventsAreKept) {
  ServerStateFixture fx;
  // As a listing leaves it: in memory, never written.
  with_room(*fx.state, "30-1", [](LiveSession::State& room) {
    // Only the record in memory is set, so the database has no row for this session when the post
    // arrives.
    room.record = Session{.id = "30-1", .surface = "local", .state = SessionState::kIdle};
  });
  EXPECT_EQ(post(*fx.state, "30-1", R"({"events":[{"type":"notice","text":"x"}]})").body,
            R"({"accepted":1})");
  EXPECT_EQ(query_rows(*fx.state->connection, "SELECT seq,kind FROM events"),
            (std::vector<std::string>{"1|notice"}));
}

// Types that are not mirrored are passed over without an error, so one of three is accepted and
// the rest of the body still counts.
TEST(Ingest, OnlyMirroredTypesAndNoEnvelopeFields) {
  ServerStateFixture fx;
  fx.add_session("40-1");
  HttpResponse r = post(*fx.state, "40-1",
                        R"({"events":[{"type":"run.finished","status":"ok"},)"
                        R"({"type":"message.applied","message_id":"m","text":"t"},)"
                        R"({"type":"usage","run_id":"R","in_tok":5,"seq":99,"session_id":"other"}]})");
  EXPECT_EQ(r.body, R"({"accepted":1})");
  const auto kept = room_state(*fx.state, "40-1").events;
  ASSERT_EQ(kept.size(), 1u);
  const Event& e = kept[0];
  // The two events passed over used up no number. The `seq` of 99 and the foreign `session_id` in
  // the body are dropped too: the server sets both, and only `run_id` is taken from the sender.
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.run_id, "R");
  EXPECT_EQ(event_json(e), R"({"seq":1,"session_id":"40-1","run_id":"R","type":"usage","in_tok":5})");
}

TEST(Ingest, AnEventTheStoreRefusesIsNotCountedAndTheOthersGoOn) {
  ServerStateFixture fx;
  fx.add_session("50-1");
  // The trigger fails just the insert whose fields contain the marker text, so the middle event is
  // refused while its neighbours are stored.
  exec_sql(*fx.state->connection,
           "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.fields LIKE '%boom%' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto events = fx.state->sessions.open("50-1")->subscribe();
  HttpResponse r = post(*fx.state, "50-1",
                        R"({"events":[{"type":"notice","text":"a"},{"type":"notice","text":"boom"},)"
                        R"({"type":"notice","text":"c"}]})");
  EXPECT_EQ(r.body, R"({"accepted":2})");
  // The refused event had already taken number 2, and it is not given to the next one.
  EXPECT_EQ(query_rows(*fx.state->connection, "SELECT seq FROM events ORDER BY seq"),
            (std::vector<std::string>{"1", "3"}));
  std::vector<std::uint64_t> live;
  while (auto e = events.try_recv()) live.push_back(e->value->seq);
  // Live readers see the same gap: an event that could not be stored is not sent to them either.
  EXPECT_EQ(live, (std::vector<std::uint64_t>{1, 3}));
}

}  // namespace
}  // namespace brelk
