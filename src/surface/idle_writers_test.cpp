#include "surface/idle_writers.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/server_state_fixture.h"

namespace brelk {
namespace {

using testing::room_state;
using testing::run_awaitable;
using testing::ServerStateFixture;
using testing::with_room;
using Clock = WriterTable::Clock;
using namespace std::chrono_literals;

std::vector<std::string> ids(const std::vector<std::shared_ptr<LiveSession>>& rooms) {
  std::vector<std::string> out;
  for (const auto& room : rooms) out.push_back(room->id());
  return out;
}

// Least recently used first; a use moves a room to the back.
TEST(WriterTable, RoomsComeOldestFirstAndAUseMovesOneBack) {
  SessionTable sessions;
  WriterTable table;
  const Clock::time_point t0{};
  table.used(sessions.open("a"), t0 + 1s);
  table.used(sessions.open("b"), t0 + 2s);
  table.used(sessions.open("c"), t0 + 3s);
  table.used(sessions.open("a"), t0 + 4s);
  EXPECT_EQ(ids(table.oldest_first()), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ids(table.unused_since(t0 + 3s)), (std::vector<std::string>{"b"}));
  table.forget("c");
  EXPECT_EQ(ids(table.oldest_first()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(table.size(), 2u);
}

struct IdleFixture : ServerStateFixture {
  // A session with its writer open and noted as used at `when`.
  std::shared_ptr<SessionLog> open_writer(const std::string& id, Clock::time_point when) {
    add_session(id);
    auto log = open_session_log(state->config.loaded().sessions_dir, id, "", "web");
    if (!log) throw std::runtime_error(log.error().message());
    std::shared_ptr<SessionLog> writer = std::move(*log);
    with_room(*state, id, [&](LiveSession::State& room) { room.writer = writer; });
    state->writers.used(state->sessions.open(id), when);
    return writer;
  }
  bool has_writer(const std::string& id) { return room_state(*state, id).writer != nullptr; }
  // Whether another open of the transcript gets its lock now.
  bool lock_free(const std::string& id) {
    return static_cast<bool>(
        open_session_log(state->config.loaded().sessions_dir, id, "", std::nullopt));
  }
};

// A writer unused for long enough goes, its lock with it; one used since,
// one whose session runs, one that something else still uses and one that
// a stream follows stay.
TEST(IdleWriters, OnlyWritersOfIdleSessionsUnusedLongEnoughGo) {
  IdleFixture f;
  const Clock::time_point t0 = Clock::now();
  f.open_writer("idle", t0);
  f.open_writer("recent", t0 + 10min);
  f.open_writer("running", t0);
  with_room(*f.state, "running",
            [](LiveSession::State& room) { room.record->state = SessionState::kRunning; });
  std::shared_ptr<SessionLog> in_use = f.open_writer("shared", t0);

  EXPECT_EQ(run_awaitable(let_go_unused_writers(*f.state, t0 + 5min)), 1u);
  EXPECT_FALSE(f.has_writer("idle"));
  EXPECT_TRUE(f.lock_free("idle"));
  for (const char* kept : {"recent", "running", "shared"}) {
    EXPECT_TRUE(f.has_writer(kept)) << kept;
    EXPECT_FALSE(f.lock_free(kept)) << kept;
  }
  EXPECT_EQ(ids(f.state->writers.oldest_first()),
            (std::vector<std::string>{"running", "shared", "recent"}));

  in_use.reset();
  EXPECT_EQ(run_awaitable(let_go_unused_writers(*f.state, t0 + 5min)), 1u);
  EXPECT_FALSE(f.has_writer("shared"));
}

// Short of descriptors, the oldest idle writers go first, as many as asked;
// a post finds its session's writer gone and opens it again.
TEST(IdleWriters, ShortOfDescriptorsTheOldestGoFirstAndComeBackWhenUsed) {
  IdleFixture f;
  const Clock::time_point t0 = Clock::now();
  f.open_writer("c", t0 - 1s);
  f.open_writer("a", t0 - 3s);
  f.open_writer("b", t0 - 2s);
  EXPECT_EQ(run_awaitable(let_go_oldest_writers(*f.state, 2)), 2u);
  EXPECT_FALSE(f.has_writer("a"));
  EXPECT_FALSE(f.has_writer("b"));
  EXPECT_TRUE(f.has_writer("c"));

  std::shared_ptr<LiveSession> room = f.state->sessions.open("a");
  auto again = run_awaitable(session_writer(*f.state, *room));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(f.has_writer("a"));
  EXPECT_EQ(ids(f.state->writers.oldest_first()), (std::vector<std::string>{"c", "a"}));
}

}  // namespace
}  // namespace brelk
