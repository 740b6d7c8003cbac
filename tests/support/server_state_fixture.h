// A real API server state for tests of handlers without sockets: the SQLite
// store in a temp dir, the sessions directory beside it, a blocking pool.
//
//   ServerStateFixture f;
//   f.add_session("s1", SessionState::kRunning, "r1");
//   HttpResponse r = run_awaitable(post_tool_result(*f.state, ...));
//   EXPECT_EQ(room_state(*f.state, "s1").record->state, SessionState::kIdle);
#ifndef BRELK_TESTS_SUPPORT_SERVER_STATE_FIXTURE_H_
#define BRELK_TESTS_SUPPORT_SERVER_STATE_FIXTURE_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "log/session_paths.h"
#include "store/store_open.h"
#include "store/store_write.h"
#include "surface/server_state.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {

// Calls `fn` with the state of the session's room (made when missing)
// while holding it, as a handler would; returns what `fn` returns.
template <class F>
auto with_room(ServerState& state, const std::string& id, F&& fn) {
  std::shared_ptr<LiveSession> room = state.sessions.open(id);
  auto held = run_awaitable(room->hold());
  return fn(*held);
}

// A copy of what the session's room holds now.
inline LiveSession::State room_state(ServerState& state, const std::string& id) {
  return with_room(state, id, [](const LiveSession::State& s) { return s; });
}

// The session's record as the room holds it now; the test fails on none.
inline Session room_record(ServerState& state, const std::string& id) {
  auto record = room_state(state, id).record;
  if (!record) throw std::runtime_error("no record of " + id);
  return *record;
}

// A server state over a store opened in `dir`, as start-up leaves it
// (without the disk scan and recovery).
inline void open_test_store(ServerState& state, const std::filesystem::path& dir) {
  auto opened = open_store(dir);
  if (!opened) throw std::runtime_error(opened.error().message());
  state.connection = std::move(opened->connection);
  state.commands.load(std::move(opened->store.commands));
  state.sessions.load(std::move(opened->store), {});
}

struct ServerStateFixture {
  TempDir dir;
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();

  ServerStateFixture() {
    Config config;
    config.sessions_dir = (dir.path() / "sessions").string();
    config.mail_dir = (dir.path() / "mail").string();
    config.tools_dir = (dir.path() / "tools").string();
    state->config.reset(std::move(config));
    open_test_store(*state, dir.path() / "surface-api");
    state->blocking = std::make_unique<BlockingPool>(2);
  }
  ~ServerStateFixture() { state->blocking->close(); }

  // A session with its row, in the given state.
  void add_session(const std::string& id, SessionState session_state = SessionState::kIdle,
                   std::optional<std::string> run_id = std::nullopt,
                   std::optional<std::string> parent = std::nullopt) {
    Session s{.id = id,
              .surface = "web",
              .parent = std::move(parent),
              .state = session_state,
              .run_id = std::move(run_id)};
    if (!upsert_session_row(*state->connection, s)) throw std::runtime_error("session row refused");
    with_room(*state, id, [&](LiveSession::State& room) { room.record = s; });
  }

  std::filesystem::path log(const std::string& id) const {
    return transcript_path(state->config.loaded().sessions_dir, id);
  }
};

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_SERVER_STATE_FIXTURE_H_
