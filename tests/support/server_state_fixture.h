// A real API server state for tests of handlers without sockets: the SQLite
// store in a temp dir, the sessions directory beside it, a blocking pool.
//
//   ServerStateFixture f;
//   f.add_session("s1", SessionState::kRunning, "r1");
//   HttpResponse r = run_awaitable(post_tool_result(*f.state, ...));
#ifndef BRELK_TESTS_SUPPORT_SERVER_STATE_FIXTURE_H_
#define BRELK_TESTS_SUPPORT_SERVER_STATE_FIXTURE_H_

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "store/store_open.h"
#include "store/store_write.h"
#include "surface/server_state.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {

struct ServerStateFixture {
  TempDir dir;
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();

  ServerStateFixture() {
    state->config.sessions_dir = (dir.path() / "sessions").string();
    state->config.mail_dir = (dir.path() / "mail").string();
    state->config.tools_dir = (dir.path() / "tools").string();
    auto opened = open_store(dir.path() / "surface-api");
    if (!opened) throw std::runtime_error(opened.error().message());
    state->connection = std::move(opened->connection);
    state->store = std::move(opened->store);
    state->blocking = std::make_unique<BlockingPool>(2);
  }
  ~ServerStateFixture() { state->blocking->close(); }

  // A session with its row, in the given state.
  void add_session(const std::string& id, SessionState session_state = SessionState::kIdle,
                   std::optional<std::string> run_id = std::nullopt) {
    Session s{.id = id, .surface = "web", .state = session_state, .run_id = std::move(run_id)};
    if (!upsert_session_row(*state->connection, s)) throw std::runtime_error("session row refused");
    state->store.sessions[id] = s;
    state->store.events.try_emplace(id);
  }
};

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_SERVER_STATE_FIXTURE_H_
