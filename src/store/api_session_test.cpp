/*
 * Compares both JSON forms with exact text, feeds the direct writer's output back through the
 * stored-record reader, and checks which side wins when a refreshed record meets an active run.
 * Two builders supply a session with the bare minimum and one with every field set.
 */
#include "store/api_session.h"

#include <gtest/gtest.h>

#include "base/json_write.h"

namespace brelk {
namespace {

// The state is left at its default, which both writers show as `idle`.
Session web_session() {
  Session s;
  s.id = "0b6f";
  s.surface = "web";
  return s;
}

TEST(ApiSession, NewWebSessionInBothOrders) {
  EXPECT_EQ(session_json(web_session()),
            R"({"id":"0b6f","surface":"web","state":"idle","run_id":null})");
  EXPECT_EQ(to_json_text(serialize_session(web_session())),
            R"({"id":"0b6f","run_id":null,"state":"idle","surface":"web"})");
}

// All fourteen fields have a value and the numbers differ, so a swapped or forgotten field shows
// up. A new field should be set here too, or the round trip will not cover it.
Session full_session() {
  Session s = web_session();
  s.title = "T";
  s.updated_at = 10;
  s.parent = "p";
  s.model = "m";
  s.state = SessionState::kRunning;
  s.run_id = "r";
  s.context_budget = 100;
  s.context_target = 50;
  s.turns = 3;
  s.done = "ok";
  s.started_at = 1;
  s.done_at = 2;
  return s;
}

TEST(ApiSession, FullRecordKeyOrders) {
  EXPECT_EQ(session_json(full_session()),
            R"({"id":"0b6f","surface":"web","title":"T","updated_at":10,"parent":"p","model":"m",)"
            R"("state":"running","run_id":"r","context_budget":100,"context_target":50,"turns":3,)"
            R"("done":"ok","started_at":1,"done_at":2})");
  EXPECT_EQ(to_json_text(serialize_session(full_session())),
            R"({"context_budget":100,"context_target":50,"done":"ok","done_at":2,"id":"0b6f",)"
            R"("model":"m","parent":"p","run_id":"r","started_at":1,"state":"running",)"
            R"("surface":"web","title":"T","turns":3,"updated_at":10})");
}

TEST(ApiSession, StoredReaderReadsAllFourteenAndNulls) {
  // "k" is a round trip of the full record. "n" has nulls for optional fields and an unknown
  // member `x` with nested content, which the reader must step over.
  const std::string text =
      std::string(R"({"k":)") + session_json(full_session()) +
      R"(,"n":{"id":"b","surface":"s","state":"idle","title":null,"turns":null,"x":[{}]}})";
  JsonReader r(text);
  std::map<std::string, Session> sessions;
  deserialize_stored_session(r, sessions);
  r.finish();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(sessions["k"], full_session());
  EXPECT_FALSE(sessions["n"].title || sessions["n"].turns);

  // An optional field may be absent or null, but a value of another type is an error.
  JsonReader bad(R"({"k":{"id":"b","surface":"s","state":"idle","title":5}})");
  deserialize_stored_session(bad, sessions);
  EXPECT_FALSE(bad.ok());
}

TEST(ApiSession, RefreshKeepsTheStateOfAnActiveRun) {
  Session current = web_session();
  current.parent = "p";
  current.state = SessionState::kStopping;
  current.run_id = "r";
  Session refreshed = web_session();
  refreshed.parent = "p";
  // This state must lose to `stopping`, while the new title must come through.
  refreshed.state = SessionState::kInterrupted;
  refreshed.title = "new";
  Session merged = keep_active_run(current, refreshed);
  EXPECT_EQ(merged.state, SessionState::kStopping);
  EXPECT_EQ(merged.run_id, "r");
  EXPECT_EQ(merged.title, "new");
  // No API run: the index decides; a live child without a run id is no API run.
  current.run_id.reset();
  current.state = SessionState::kRunning;
  EXPECT_FALSE(has_active_api_run(current));
  EXPECT_EQ(keep_active_run(current, refreshed).state, SessionState::kInterrupted);
  // The same running state without a run id counts as an active run once the parent is gone.
  current.parent.reset();
  EXPECT_TRUE(has_active_api_run(current));
}

}  // namespace
}  // namespace brelk
