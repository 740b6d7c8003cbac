// API runs inside a whole server started as `serve` starts it, on port 0:
// what their tools see of the server, and what the server's stop does to
// tools still running.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "config/cfg.h"
#include "log/log.h"
#include "log/log_read.h"
#include "platform/fs.h"
#include "store/store_write.h"
#include "surface/session_runs.h"
#include "surface/surface_server.h"
#include "tests/support/model_server.h"
#include "tests/support/server_state_fixture.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::ModelServer;
using testing::room_state;
using testing::with_room;

// Runs a whole server inside the test process and looks at what a tool prints and what a stop
// leaves behind. A scripted model first asks for one shell command through the run tool, then
// answers with text. ServedRun writes the config, starts the server and seeds session s1 with run
// r1; serve_with_run starts that run and then serves on the test's io_context. A second thread
// waits for the tool and sends SIGTERM to this very process, and results are read once io.run()
// has returned.
std::string run_call(const std::string& command) {
  boost::json::object args{{"command", command}};
  return fmt::format(R"([{{"kind": "tool_calls", "calls": [{{"name": "run", "arguments": {}}}]}},
                         {{"kind": "text", "content": "готово"}}])",
                     boost::json::serialize(args));
}

// A server on 127.0.0.1:0 over a data directory of its own, with one API
// session ready for a run.
struct ServedRun {
  TempDir dir;
  std::unique_ptr<SurfaceServer> server;
  SocketAddress bound;  // as the server tells it before its ready file

  explicit ServedRun(const ModelServer& model) {
    fs::create_directories(dir.path() / "tools");
    const fs::path file = dir.path() / "config.toml";
    std::ofstream(file) << fmt::format(
        "base_url = \"{}\"\nmodel = \"m\"\nsessions_dir = \"{}\"\nmail_dir = \"{}\"\ntools_dir = \"{}\"\n"
        "skills_dir = \"{}\"\nreview_idle_seconds = 0\n[memory]\nenabled = false\n",
        model.base_url(), (dir.path() / "data" / "sessions").string(), (dir.path() / "mail").string(),
        (dir.path() / "tools").string(), (dir.path() / "skills").string());
    auto config = load_config(file);
    if (!config) throw std::runtime_error(config.error().message());
    ServeInputs inputs{*config, std::string(40, 't'), dir.path() / "api.token",
                       *parse_socket_address("127.0.0.1:0")};
    // The port is known only once port 0 has been bound, so it is taken from this callback. The
    // lambda points at this object, which must therefore stay in place.
    inputs.listening = [this](const SocketAddress& address) { bound = address; };
    auto started = SurfaceServer::start(std::move(inputs));
    if (!started) throw std::runtime_error(started.error().message());
    server = std::move(*started);

    ServerState& state = *server->state();
    // The row in the store and the room in memory get this same record, already running r1: the
    // ids that start() hands to the run.
    Session s{.id = "s1", .surface = "web", .state = SessionState::kRunning, .run_id = "r1"};
    if (!upsert_session_row(*state.connection, s)) throw std::runtime_error("row");
    with_room(state, "s1", [&](LiveSession::State& room) {
      room.record = s;
      room.writer = std::move(*open_session_log(state.config.loaded().sessions_dir, "s1", "", "web"));
    });
  }

  ApiRunStart start() const {
    ApiRunStart start;
    start.session_id = "s1";
    start.run_id = "r1";
    start.text = "запусти";
    start.surface = "web";
    return start;
  }

  // Reads the results back from the transcript on disk. One that cannot be read gives an empty
  // list, so the caller's count check fails.
  std::vector<Rec::ToolResult> tool_results() {
    std::ostringstream dropped;
    auto records = read_log_lines(fs::path(server->state()->config.loaded().sessions_dir) / "s1.jsonl",
                                  dropped);
    std::vector<Rec::ToolResult> out;
    if (!records) return out;
    for (const Rec& r : *records) {
      if (const auto* t = r.get_if<Rec::ToolResult>()) out.push_back(*t);
    }
    return out;
  }
};

// The start is taken by value because the coroutine outlives the expression that makes it; the
// server is only referred to and must live until io.run() returns.
asio::awaitable<void> serve_with_run(SurfaceServer& server, ApiRunStart start) {
  (void)co_await start_api_run(*server.state(), std::move(start));
  (void)co_await server.serve();
}

TEST(ServeRuns, AToolOfAnApiRunReachesTheServerWhereItReallyListens) {
  // The tool's shell expands the variable, and printf %s adds no newline, so the whole result can
  // be compared with the url.
  ModelServer model(run_call("printf %s \"$BRELK_SURFACE_URL\""));
  ServedRun served(model);
  const std::string url = "http://" + served.bound.text();
  ASSERT_NE(served.bound.port, 0);
  // The server is stopped once the tool has answered.
  asio::io_context io;
  asio::co_spawn(io, serve_with_run(*served.server, served.start()), asio::detached);
  std::thread stopper([&model] {
    // The first reply only asks for the call, so a second request means the tool's result is
    // already on its way to the model.
    model.wait_for_requests(2);
    ::kill(::getpid(), SIGTERM);
  });
  io.run();
  stopper.join();

  const auto results = served.tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body.text, url);
}

TEST(ServeRuns, StoppingTheServerEndsToolsStillRunning) {
  TempDir fifo_dir;
  const fs::path fifo = fifo_dir.path() / "pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // exec keeps the shell's pid, so the number written to the fifo is that of the sleep itself.
  ModelServer model(run_call(fmt::format("echo $$ > {}; exec sleep 600", fifo.string())));
  ServedRun served(model);
  std::string tool_pid;
  asio::io_context io;
  asio::co_spawn(io, serve_with_run(*served.server, served.start()), asio::detached);
  // Opening the fifo blocks until the tool opens its end, so nothing is polled. tool_pid is read
  // by the test only after the join.
  std::thread stopper([&] {
    std::ifstream(fifo) >> tool_pid;  // the tool is running from here on
    ::kill(::getpid(), SIGTERM);
  });
  io.run();
  stopper.join();

  ASSERT_FALSE(tool_pid.empty());
  // A killed child that nobody has waited for keeps its /proc entry, so this asks for the tool to
  // be reaped as well as ended.
  EXPECT_FALSE(fs::exists("/proc/" + tool_pid)) << "tool " << tool_pid << " outlived the server";
  // The run closed itself, stopped by shutdown, before the store was written:
  // one end, as recovery would have written it.
  ServerState& state = *served.server->state();
  const LiveSession::State room = room_state(state, "s1");
  const auto& events = room.events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "run.finished");
  EXPECT_EQ(boost::json::serialize(events.back().fields), R"({"status":"interrupted"})");
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Event& e) { return e.type == "run.finished"; }),
            1);
  EXPECT_EQ(room.record->state, SessionState::kInterrupted);
  EXPECT_FALSE(room.record->run_id);
}

}  // namespace
}  // namespace brelk
