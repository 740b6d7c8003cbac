// Test helper: a real server state (SQLite store in a temp dir, blocking
// pool, a model client for the scripted model server) for tests of API runs,
// and the plumbing to start runs on it and read what they emitted.
#ifndef BRELK_TESTS_SUPPORT_SURFACE_RUN_TEST_FIXTURE_H_
#define BRELK_TESTS_SUPPORT_SURFACE_RUN_TEST_FIXTURE_H_

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "config/cfg.h"
#include "log/log.h"
#include "log/log_read.h"
#include "log/session_paths.h"
#include "platform/fs.h"
#include "store/store_open.h"
#include "store/store_write.h"
#include "surface/session_runs.h"
#include "tests/support/model_server.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/server_state_fixture.h"
#include "tests/support/surface/sent_fields.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {

struct RunFixture {
  TempDir dir;
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
  // The events sent to each session's streams, from its add_session on.
  std::map<std::string, Broadcast<SentEvent>::Receiver> events;
  Broadcast<boost::json::value>::Receiver updates = state->global_channel.subscribe();

  // `base_url`: the model server's; `top`: more top-level keys of config.toml
  // (self-review off unless they say otherwise).
  explicit RunFixture(const std::string& base_url,
                      const std::string& top = "review_idle_seconds = 0\n") {
    std::filesystem::create_directories(dir.path() / "tools");
    const auto file = dir.path() / "config.toml";
    const std::string text = fmt::format(
        "base_url = \"{}\"\nmodel = \"m\"\nsessions_dir = \"{}\"\nmail_dir = \"{}\"\ntools_dir = \"{}\"\n"
        "skills_dir = \"{}\"\ntickets_dir = \"{}\"\n{}[memory]\nenabled = false\n",
        base_url, sessions().string(), (dir.path() / "mail").string(), (dir.path() / "tools").string(),
        (dir.path() / "skills").string(), (dir.path() / "tickets").string(), top);
    if (!write_file(file, text)) throw std::runtime_error("no config");
    auto config = load_config(file);
    if (!config) throw std::runtime_error(config.error().message());
    state->config.reset(std::move(*config));
    state->model_client = *build_llm_http_client("k");
    open_test_store(*state, dir.path() / "surface-api");
    state->blocking = std::make_unique<BlockingPool>(2);
  }
  ~RunFixture() { state->blocking->close(); }

  std::filesystem::path sessions() const { return dir.path() / "sessions"; }
  std::filesystem::path transcript(const std::string& id) const {
    return transcript_path(sessions(), id);
  }

  // A session as a create leaves it: record, row, transcript and writer;
  // without the writer, its transcript is gone too, so no run can get going.
  void add_session(const std::string& id, bool with_writer = true) {
    Session s{.id = id, .surface = "web", .state = SessionState::kIdle};
    if (!upsert_session_row(*state->connection, s)) throw std::runtime_error("row");
    auto log = open_session_log(sessions(), id, "", "web");
    if (!log) throw std::runtime_error(log.error().message());
    with_room(*state, id, [&](LiveSession::State& room) {
      room.record = s;
      if (with_writer) room.writer = std::move(*log);
    });
    if (!with_writer) {
      log->reset();
      std::filesystem::remove(transcript(id));
    }
    events.emplace(id, state->sessions.open(id)->subscribe());
  }

  // The session's transcript writer.
  std::shared_ptr<SessionLog> writer(const std::string& id) { return room_state(*state, id).writer; }

  void set_messages(const std::string& id, std::vector<Message> messages) {
    with_room(*state, id, [&](LiveSession::State& room) { room.messages = std::move(messages); });
  }

  // The session as a post leaves it for its run: "running" with `run_id`.
  ApiRunStart applied(const std::string& id, const std::string& run_id, std::string text) {
    Session s = with_room(*state, id, [&](LiveSession::State& room) {
      room.record->state = SessionState::kRunning;
      room.record->run_id = run_id;
      return *room.record;
    });
    (void)upsert_session_row(*state->connection, s);
    ApiRunStart start;
    start.session_id = id;
    start.run_id = run_id;
    start.text = std::move(text);
    start.surface = "web";
    return start;
  }

  // What a test does beside a run, given the run's handle.
  using Alongside = std::function<boost::asio::awaitable<void>(RunHandle)>;

  // Starts the run (and `alongside` with it) and serves until everything
  // the run started has ended.
  void run(ApiRunStart start, Alongside alongside = {}) {
    run_awaitable(start_and_watch(*state, std::move(start), std::move(alongside)));
  }

  // The events sent to the session's streams since the last call.
  std::vector<Event> broadcast(const std::string& id) {
    std::vector<Event> out;
    auto& rx = events.at(id);
    while (auto r = rx.try_recv()) {
      if (!r->value) continue;
      Event e = *r->value;
      e.fields = sent_fields(*r->value);
      out.push_back(std::move(e));
    }
    return out;
  }

  // "session.updated" messages so far, as compact JSON.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    while (auto r = updates.try_recv()) {
      if (r->value) out.push_back(boost::json::serialize(*r->value));
    }
    return out;
  }

  std::vector<Rec> records(const std::string& id) {
    std::ostringstream dropped;
    auto r = read_log_lines(transcript(id), dropped);
    return r ? *r : std::vector<Rec>{};
  }

 private:
  static boost::asio::awaitable<void> start_and_watch(ServerState& state, ApiRunStart start,
                                                      Alongside alongside) {
    RunHandle handle = co_await start_api_run(state, std::move(start));
    if (alongside) co_await alongside(std::move(handle));
  }
};

// The types of `events`, in order.
inline std::vector<std::string> types_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.type);
  return out;
}

inline std::string fields_of(const Event& e) { return boost::json::serialize(e.fields); }

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_SURFACE_RUN_TEST_FIXTURE_H_
