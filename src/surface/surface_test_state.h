// Helpers of the surface tests: a server state over a real store in a temp
// dir, with a blocking pool, and sessions registered as a create leaves them.
#ifndef BRELK_SURFACE_SURFACE_TEST_STATE_H_
#define BRELK_SURFACE_SURFACE_TEST_STATE_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "log/session_paths.h"
#include "store/store_open.h"
#include "store/store_write.h"
#include "surface/server_state.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {

struct TestServerState {
  TempDir dir;
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();

  TestServerState() {
    state->config.sessions_dir = (dir.path() / "sessions").string();
    state->config.mail_dir = (dir.path() / "mail").string();
    auto opened = open_store(dir.path() / "surface-api");
    if (!opened) throw std::runtime_error(opened.error().message());
    state->connection = std::move(opened->connection);
    state->store = std::move(opened->store);
    state->blocking = std::make_unique<BlockingPool>(2);
  }
  ~TestServerState() { state->blocking->close(); }

  // A session with its row, as a create leaves it.
  void add_session(const std::string& id, std::optional<std::string> parent = std::nullopt) {
    Session s{.id = id, .surface = "web", .parent = std::move(parent), .state = "idle"};
    ASSERT_TRUE(upsert_session_row(*state->connection, s).ok());
    state->store.sessions[id] = s;
  }

  std::filesystem::path log(const std::string& id) const {
    return transcript_path(state->config.sessions_dir, id);
  }
};

}  // namespace brelk::testing

#endif  // BRELK_SURFACE_SURFACE_TEST_STATE_H_
