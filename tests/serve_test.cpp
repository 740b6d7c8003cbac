// The real `brelk serve` on 127.0.0.1: start-up, the data directory lock,
// the stop signals, and what clients see at byte level.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cli/io_threads.h"
#include "store/store_load.h"
#include "store/store_open.h"
#include "store/store_write.h"
#include "tests/support/child.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;

// Starts the server as a child process and checks it from outside: exit codes, stderr text, files,
// the store it leaves and the raw bytes of its replies. Starts expected to fail go through
// run_serve, which waits for the exit, while ServeProcess keeps a server running until it is
// stopped or goes out of scope. The store tests write a database before a start and read it after
// the end, choosing SIGKILL to see only what start-up wrote and SIGTERM to see what an orderly
// stop adds. The ServeWire tests share one server and one web directory.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent directories first and replaces any old content. The stream is a temporary,
// closed by the end of the statement, so a server started next sees the whole text.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// A port nothing listens on right now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system to pick a free one, and getsockname then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// For starts that end by themselves: it returns only when the child has exited. Values in
// extra_env replace those of the isolated environment.
ChildResult run_serve(const fs::path& home, std::vector<std::string> args,
                      std::map<std::string, std::string> extra_env = {}) {
  auto env = isolated_env(home);
  for (auto& [k, v] : extra_env) env[k] = v;
  args.insert(args.begin(), {brelk_exe(), "serve"});
  return run_child(args, {env, "", home});
}

TEST(Serve, AnnouncesTheBoundPortAndServesTheModelRoute) {
  ServeProcess serve;
  const std::string ready = serve.ready_text();
  auto object = boost::json::parse(ready).as_object();
  // Compared as one string, so the order of the keys and the absence of any others are checked
  // too. The url has to name the real port, not the 0 asked for.
  EXPECT_EQ(ready, "{\"data_dir\":\"" + serve.data_dir().string() +
                       "\",\"pid\":" + std::to_string(serve.pid()) + ",\"token_file\":\"" +
                       (serve.data_dir() / "api.token").string() +
                       "\",\"url\":\"http://127.0.0.1:" + std::to_string(serve.port()) + "\"}");
  EXPECT_NE(serve.port(), 0);

  const std::string token_text = slurp(serve.data_dir() / "api.token");
  // 64 characters of token and one more after them, which is not part of the token.
  EXPECT_EQ(token_text.size(), 65u);
  struct stat st {};
  ASSERT_EQ(::stat((serve.data_dir() / "api.token").c_str(), &st), 0);
  // The mask leaves only the permission bits of the mode: the owner may read and write, and nobody
  // else may do anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_regular_file(serve.data_dir() / "surface-api" / "server.lock"));

  auto r = http_request(serve.port(), "GET", "/v1/model", bearer(serve.token()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"model\":\"\"}");
  EXPECT_EQ(r.header("content-type"), "application/json");

  // The start-up line names the address bound, the port the system chose.
  EXPECT_NE(serve.stderr_text().find("[brelk] HTTP/SSE 127.0.0.1:" + std::to_string(serve.port()) +
                                     " · data " + serve.data_dir().string() + " · token " +
                                     (serve.data_dir() / "api.token").string() +
                                     " · terminal askpass disabled\n"),
            std::string::npos)
      << serve.stderr_text();

  int status = serve.stop(SIGTERM);
  // A process ended by the signal itself would not count as exited, so this asks that the server
  // caught it and shut down on its own.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The ready file stays.
  EXPECT_EQ(serve.ready_text(), ready);
}

TEST(Serve, SigintStopsItLikeSigterm) {
  ServeProcess serve;
  int status = serve.stop(SIGINT);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The processors the calling thread may run on, which can be fewer than the machine has.
cpu_set_t own_processors() {
  cpu_set_t own;
  CPU_ZERO(&own);
  EXPECT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  return own;
}

// The I/O threads of an idle server (the main one and those named for the
// work) started on the first `processors` this test may use (all of them for
// none), with the environment added. Other threads of the server come and go
// as it starts. Its ready file comes before its event loop runs; an answer
// comes from the loop, which runs once every I/O thread has its name.
std::size_t idle_threads(int processors, std::map<std::string, std::string> env = {}) {
  const cpu_set_t own = own_processors();
  cpu_set_t limited;
  CPU_ZERO(&limited);
  // Takes the lowest-numbered processors out of those allowed, as a mask with none of them would
  // be rejected. With 0 asked for, the loop ends at once and the empty mask is never applied.
  for (int i = 0; i < CPU_SETSIZE && CPU_COUNT(&limited) < processors; ++i)
    if (CPU_ISSET(i, &own)) CPU_SET(i, &limited);
  // The child takes this thread's mask; the test's own is put back at once.
  if (processors) {
    EXPECT_EQ(sched_setaffinity(0, sizeof limited, &limited), 0);
  }
  ServeProcess serve({.env = std::move(env)});
  // Put back before any further check, since a failure in between would leave later tests confined
  // to the smaller set.
  EXPECT_EQ(sched_setaffinity(0, sizeof own, &own), 0);
  EXPECT_EQ(api_call(serve, "GET", "/v1/model").status, 200);
  const fs::path tasks = fs::path("/proc") / std::to_string(serve.pid()) / "task";
  // Begins at 1 for the main thread, which does not carry kIoThreadName. With
  // BRELK_WORKER_THREADS=3 two named threads are added to it, giving 3.
  std::size_t io = 1;
  for (const auto& task : fs::directory_iterator(tasks)) {
    // A thread may end between the listing and this open; its name then stays empty and is not
    // counted. getline also drops the newline that ends comm.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    io += name == kIoThreadName;
  }
  return io;
}

TEST(Serve, WorkerThreadsFollowTheProcessorsItMayRunOn) {
  // Two worker threads, what a two-processor allowance can use and the
  // least there is.
  const std::size_t two_workers = idle_threads(0, {{"BRELK_WORKER_THREADS", "2"}});
  EXPECT_EQ(two_workers, 2u);
  EXPECT_EQ(idle_threads(0, {{"BRELK_WORKER_THREADS", "3"}}), 3u);
  // One processor still gives two threads, the lower bound.
  EXPECT_EQ(idle_threads(1), two_workers);
  const cpu_set_t own = own_processors();
  // With a single processor the mask for two would hold just one, and the last check would only
  // repeat the one above.
  if (CPU_COUNT(&own) < 2) {
    GTEST_SKIP() << "one processor only";
  }
  EXPECT_EQ(idle_threads(2), two_workers);
}

TEST(Serve, ASecondServerOnTheSameDataFailsAndTheFirstKeepsServing) {
  ServeProcess first;
  const fs::path second_ready = first.home() / "second-ready.json";
  // Port 0 rules out a clash over the address, so the lock is what stops the second server. Its
  // ready file has a path of its own, so finding none there says something about this start alone.
  auto second = run_serve(first.home(), {"--listen", "127.0.0.1:0"},
                          {{"BRELK_READY_FILE", second_ready.string()}});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(second.err.starts_with("Error: \"surface store already locked: ") ||
              second.err.find("Error: \"surface store already locked: ") != std::string::npos)
      << second.err;
  EXPECT_FALSE(fs::exists(second_ready));

  auto r = http_request(first.port(), "GET", "/v1/model", bearer(first.token()));
  EXPECT_EQ(r.status, 200);
}

// A lock on a file belongs to the file and not to its name: once the name is deleted, a newcomer
// could create a fresh server.lock and lock that. The second start must be refused all the same.
TEST(Serve, ASecondServerStillFailsOnceTheLockFileIsDeleted) {
  ServeProcess first;
  ASSERT_TRUE(fs::remove(first.data_dir() / "surface-api" / "server.lock"));
  const fs::path second_ready = first.home() / "second-ready.json";
  auto second = run_serve(first.home(), {"--listen", "127.0.0.1:0"},
                          {{"BRELK_READY_FILE", second_ready.string()}});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("Error: \"surface store already locked: "), std::string::npos) << second.err;
  EXPECT_FALSE(fs::exists(second_ready));

  auto r = http_request(first.port(), "GET", "/v1/model", bearer(first.token()));
  EXPECT_EQ(r.status, 200);
}

TEST(Serve, AReadyFileThatCannotBeWrittenEndsStartUp) {
  TempDir home;
  // The directories above the ready file do not exist, so writing it fails. The server must then
  // exit instead of serving without having announced itself.
  auto result = run_serve(home.path(), {"--listen", "127.0.0.1:0"},
                          {{"BRELK_READY_FILE", (home.path() / "no" / "such" / "ready").string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;

  // A blank one is no ready file at all: the server starts and says nothing.
  const int port = free_port();
  ServeProcess blank({.args = {"--listen", "127.0.0.1:" + std::to_string(port)},
                      .env = {{"BRELK_READY_FILE", "   "}},
                      .wait_ready = false});
  RawResponse r;
  // Waits up to about ten seconds, 500 tries 20 ms apart, and stops early on a reply or when the
  // child dies. A refused connection arrives as an exception and means only that the server is not
  // listening yet.
  for (int i = 0; i < 500 && r.status == 0 && blank.running(); ++i) {
    try {
      r = http_request(port, "GET", "/v1/model");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // No token was sent, so 401 is the sign of a server at work.
  EXPECT_EQ(r.status, 401) << blank.stderr_text();
  EXPECT_FALSE(fs::exists(blank.ready_file()));
  int status = blank.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Serve, StartUpRefusalsComeBeforeAnythingIsServed) {
  // Each case is an argument list and a piece of the message it must cause. An IPv4-mapped
  // loopback address does not pass for loopback, and --allow-remote does not open 0.0.0.0. An
  // option without its value and an unknown option must both be named in the error.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--listen", "localhost:7420"}, "--listen localhost:7420: нужен числовой адрес"},
      {{"--listen", "7420"}, "--listen 7420: нужен числовой адрес"},
      {{"--listen", "192.168.1.5:7420"},
       "ядро слушает только loopback (сейчас --listen 192.168.1.5:7420). Для доступа с другого "
       "устройства добавь --allow-remote"},
      {{"--listen", "[::ffff:127.0.0.1]:7420"},
       "ядро слушает только loopback (сейчас --listen [::ffff:127.0.0.1]:7420)"},
      {{"--listen", "0.0.0.0:7420", "--allow-remote"}, "адрес 0.0.0.0 не в приватной сети"},
      {{"--tls-cert", "cert.pem"}, "TLS не поддержан"},
      {{"--tls-key", "key.pem", "--listen", "127.0.0.1:0"}, "TLS не поддержан"},
      {{"--tls-cert"}, "--tls-cert"},
      {{"--verbose"}, "--verbose"},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto result = run_serve(home.path(), c.args);
    EXPECT_EQ(result.exit_code, 1) << c.error;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    // The start-up line contains this text, so its absence shows that the server never got as far
    // as announcing an address.
    EXPECT_EQ(result.err.find("HTTP/SSE"), std::string::npos) << result.err;
  }
  // TLS is refused before the token or any directory is made.
  TempDir home;
  auto result = run_serve(home.path(), {"--tls-cert", "cert.pem"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(fs::exists(home.path() / "data"));
}

TEST(Serve, AnAcceptedRemoteAddressIsWarnedAbout) {
  // 192.168.1.5 is not on this machine: start-up warns, then the bind fails.
  TempDir home;
  auto result = run_serve(home.path(), {"--listen", "192.168.1.5:7420", "--allow-remote"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("[brelk] ВНИМАНИЕ: слушаю 192.168.1.5:7420 — API доступен по сети с "
                            "одним bearer-токеном. Снаружи пускай только приватную сеть "
                            "(tailnet/WireGuard) или TLS.\n"),
            std::string::npos)
      << result.err;
  // The system's own text for a failed bind: the address was accepted by the server's rules and
  // refused only by the machine.
  EXPECT_NE(result.err.find("Cannot assign requested address"), std::string::npos) << result.err;
}

TEST(Serve, TokenFilesAreReusedOrRefusedUnchanged) {
  TempDir home;
  const fs::path token_file = home.path() / "tokens" / "api.token";
  {
    // The block ends this server before the next one starts; both use the same home, whose data
    // lock admits one at a time.
    ServeProcess serve({.args = {"--token-file", token_file.string()}, .home = home.path()});
    EXPECT_EQ(slurp(token_file).size(), 65u);
    EXPECT_EQ(serve.token(), slurp(token_file).substr(0, 64));
  }
  const std::string kept = slurp(token_file);
  {
    ServeProcess again({.args = {"--token-file", token_file.string()}, .home = home.path()});
    // A second start must take the token it finds and not draw a new one, or clients holding the
    // old token would be shut out.
    EXPECT_EQ(slurp(token_file), kept);
  }
  // The first is one character short of the minimum of 32. The second is long enough at 81 but has
  // a newline in the middle.
  for (const std::string& bad :
       {std::string(31, 'x'), std::string(40, 'a') + "\n" + std::string(40, 'b')}) {
    write_file(token_file, bad);
    auto result = run_serve(home.path(),
                            {"--listen", "127.0.0.1:0", "--token-file", token_file.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("API token must have >=32 characters and no whitespace"),
              std::string::npos)
        << result.err;
    // A refused token file is left as it was, not overwritten with a fresh token.
    EXPECT_EQ(slurp(token_file), bad);
  }
}

TEST(Serve, DataDirOptionMovesTheDataPath) {
  TempDir home;
  const fs::path data = home.path() / "elsewhere" / "data";
  ServeProcess serve({.args = {"--data-dir", data.string()}, .home = home.path()});
  // Without --token-file the token follows the data directory, as the lock does.
  EXPECT_TRUE(fs::is_regular_file(data / "api.token"));
  EXPECT_TRUE(fs::is_regular_file(data / "surface-api" / "server.lock"));
  EXPECT_NE(serve.ready_text().find("\"data_dir\":\"" + data.string() + "\""), std::string::npos);
}

// A counter set outright, as a store of an older server may hold it (no
// write of the server lowers one).
void set_counter(StoreConnection& conn, const std::string& session_id, int seq) {
  Status set = conn.call([&](SqliteDb& db) {
    return db.exec("UPDATE event_sequences SET seq=" + std::to_string(seq) + " WHERE session_id='" +
                   session_id + "'");
  });
  ASSERT_TRUE(set) << set.error().message();
}

// A store as a server that ended abruptly leaves it: one session with a run
// going, its events stored up to seq 9 but its counter at 5, and a second,
// idle session whose counter lags behind its events the same way.
void seed_interrupted_store(const fs::path& data_dir) {
  // Writes straight to the database while no server runs; the connection closes when the function
  // returns, before the test starts one.
  auto opened = open_store(data_dir / "surface-api");
  ASSERT_TRUE(opened) << opened.error().message();
  StoreConnection& conn = *opened->connection;
  Session running;
  running.id = "11111111-1111-4111-8111-111111111111";
  running.surface = "web";
  running.state = SessionState::kRunning;
  running.run_id = "22222222-2222-4222-8222-222222222222";
  Session idle;
  idle.id = "33333333-3333-4333-8333-333333333333";
  idle.surface = "web";
  for (const Session* s : {&running, &idle}) {
    ASSERT_TRUE(upsert_session_row(conn, *s));
    for (std::uint64_t seq = 1; seq <= 9; ++seq) {
      Event e;
      e.seq = seq;
      e.session_id = s->id;
      // Empty for the idle session, so its nine notices belong to no run.
      e.run_id = s->run_id;
      e.type = "notice";
      ASSERT_TRUE(store_event(conn, e));
    }
  }
  // Set last, after all events are stored, so that no later write of this function can raise the
  // counters again.
  set_counter(conn, running.id, 5);
  set_counter(conn, idle.id, 5);
}

// The rows and the sequence counters as read from disk, kept after the connection that read them
// is closed.
struct StoredState {
  Store store;
  EventSequences counters;
};

// Throws on failure, because the ASSERT macros work only in functions that return nothing.
StoredState read_store(const fs::path& data_dir) {
  auto opened = open_store(data_dir / "surface-api");
  if (!opened) throw std::runtime_error(opened.error().message());
  auto counters = load_event_sequences(*opened->connection);
  if (!counters) throw std::runtime_error(counters.error().message());
  return {std::move(opened->store), std::move(*counters)};
}

TEST(ServeStore, ARunLeftGoingComesBackInterruptedAtStart) {
  TempDir home;
  seed_interrupted_store(home.path() / "data");
  ServeProcess serve({.home = home.path()});
  // Killed outright: what start-up wrote is all there is.
  serve.stop(SIGKILL);

  StoredState after = read_store(home.path() / "data");
  const Session& s = after.store.sessions.at("11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(s.state, SessionState::kInterrupted);
  EXPECT_FALSE(s.run_id);
  const auto& events = after.store.events.at(s.id);
  // Nine seeded events and the run.finished that start-up added. It takes number 10, after the
  // highest stored event; going by the stale counter of 5 it would have been 6, a number already
  // used.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events.back().seq, 10u);
  EXPECT_EQ(events.back().type, "run.finished");
  // The session has let go of its run by now, but the closing event still names the run it ends.
  EXPECT_EQ(events.back().run_id, "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(boost::json::serialize(events.back().fields), R"({"status":"interrupted"})");
  EXPECT_EQ(after.counters.at(s.id), 10);
  // Start-up also wrote the counters it had raised to the stored events.
  EXPECT_EQ(after.counters.at("33333333-3333-4333-8333-333333333333"), 9);
}

TEST(ServeStore, AStartWithoutActiveRunsWritesNothingAndSigtermSavesTheCounters) {
  TempDir home;
  seed_interrupted_store(home.path() / "data");
  {
    // Recovered once (and killed) so that no run is left going.
    ServeProcess first({.home = home.path()});
    first.stop(SIGKILL);
  }
  {
    auto opened = open_store(home.path() / "data" / "surface-api");
    ASSERT_TRUE(opened);
    // Pushed back below the nine stored events, so that a write of the counters by the next start
    // would show.
    set_counter(*opened->connection, "33333333-3333-4333-8333-333333333333", 4);
  }
  {
    ServeProcess killed({.home = home.path()});
    killed.stop(SIGKILL);
  }
  // Still 4: with no run to close, the start wrote no counters, and the kill gave the server no
  // chance to do it later.
  EXPECT_EQ(read_store(home.path() / "data").counters.at("33333333-3333-4333-8333-333333333333"), 4);

  ServeProcess stopped({.home = home.path()});
  int status = stopped.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << stopped.stderr_text();
  StoredState after = read_store(home.path() / "data");
  // The orderly stop wrote what the killed server could not: the counter raised to the last stored
  // event, 9.
  EXPECT_EQ(after.counters.at("33333333-3333-4333-8333-333333333333"), 9);
  EXPECT_EQ(after.store.sessions.at("11111111-1111-4111-8111-111111111111").state,
            SessionState::kInterrupted);
  // Still ten after two further starts: a run already closed gets no second run.finished.
  EXPECT_EQ(after.store.events.at("11111111-1111-4111-8111-111111111111").size(), 10u);
}

TEST(ServeStore, AStoreThatCannotBeOpenedEndsStartUpAndReleasesTheLock) {
  TempDir home;
  // A directory under the database's name makes opening it fail while the rest of the data
  // directory stays usable.
  fs::create_directories(home.path() / "data" / "surface-api" / "store.sqlite3");
  const fs::path ready = home.path() / "ready.json";
  auto failed = run_serve(home.path(), {"--listen", "127.0.0.1:0"},
                          {{"BRELK_READY_FILE", ready.string()}});
  EXPECT_EQ(failed.exit_code, 1);
  // The failure has to come from the store itself and not be mistaken for another server at work.
  EXPECT_EQ(failed.err.find("surface store already locked"), std::string::npos) << failed.err;
  EXPECT_FALSE(fs::exists(ready));
  fs::remove_all(home.path() / "data" / "surface-api" / "store.sqlite3");
  ServeProcess serve({.home = home.path()});
  EXPECT_EQ(http_request(serve.port(), "GET", "/v1/model", bearer(serve.token())).status, 200);
}

// What the HTTP layer and the authentication see, byte for byte.
class ServeWire : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The files come first, since the server is started with their
  // directory in BRELK_WEB_DIR.
  static void SetUpTestSuite() {
    web_ = new TempDir;
    write_file(web_->path() / "web" / "index.html", "<!doctype html><title>brelk</title>");
    write_file(web_->path() / "web" / "assets" / "app.js", "console.log(1)");
    // The bait for the path tests: it lies one level above the served directory, reachable by
    // "..", and through the link made below.
    write_file(web_->path() / "outside.txt", "secret");
    fs::create_symlink(web_->path() / "outside.txt", web_->path() / "web" / "link-out.txt");
    serve_ = new ServeProcess({.env = {{"BRELK_WEB_DIR", (web_->path() / "web").string()}}});
  }
  static void TearDownTestSuite() {
    // The server goes first, as it is still serving files from the directory.
    delete serve_;
    delete web_;
  }
  // Sends the bytes as given, so that odd spacing, repeated headers and ".." in a path reach the
  // server unaltered.
  static RawResponse raw(const std::string& bytes) { return send_raw(serve_->port(), bytes); }
  static std::string token() { return serve_->token(); }

  static TempDir* web_;
  static ServeProcess* serve_;
};
TempDir* ServeWire::web_ = nullptr;
ServeProcess* ServeWire::serve_ = nullptr;

TEST_F(ServeWire, AuthenticationTable) {
  const std::string t = token();
  // The header's name may be in any case, but the scheme must be exactly "Bearer" with one space.
  // Of two Authorization headers the first decides: a good one followed by a bad one gives 200,
  // the other way round 401.
  struct Case {
    std::string request_line;
    std::string headers;
    int status;
  } cases[] = {
      {"GET /v1/model", "", 401},
      {"GET /v1/model", "Authorization: Bearer " + t + "\r\n", 200},
      {"GET /v1/model", "authorization: Bearer " + t + "\r\n", 200},
      {"GET /v1/model", "Authorization: bearer " + t + "\r\n", 401},
      {"GET /v1/model", "Authorization: Bearer  " + t + "\r\n", 401},
      {"GET /v1/model", "Authorization: Bearer " + t + "x\r\n", 401},
      {"GET /v1/model", "Authorization: Bearer " + t.substr(0, 63) + "\r\n", 401},
      {"GET /v1/model", "Authorization: Bearer " + t + "\r\nAuthorization: Bearer nope\r\n", 200},
      {"GET /v1/model", "Authorization: Bearer nope\r\nAuthorization: Bearer " + t + "\r\n", 401},
      {"GET /v1/model", "Authorization: Bearer " + t + "\xc3\xa9\r\n", 401},
      // The query token counts only on a GET of an event stream.
      {"GET /v1/model?token=" + t, "", 401},
  };
  for (const auto& c : cases) {
    auto r = raw(c.request_line + " HTTP/1.1\r\nHost: localhost\r\n" + c.headers +
                 "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.request_line << " | " << c.headers;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":{\"code\":\"unauthorized\",\"message\":\"Bearer token required\"}}");
      // Without this header a browser would hide the refusal from a page of another origin, which
      // could then not tell it from a network failure.
      EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
  }
}

TEST_F(ServeWire, CrossOriginPreflightAndMethodAnswers) {
  // Sent without a token, because browsers attach no credentials to a preflight; demanding one
  // would shut out every web client of another origin.
  auto preflight = http_request(serve_->port(), "OPTIONS", "/v1/sessions",
                                {{"Origin", "http://example.test"},
                                 {"Access-Control-Request-Method", "POST"},
                                 {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
  EXPECT_EQ(preflight.header("vary"),
            "origin, access-control-request-method, access-control-request-headers");
  EXPECT_FALSE(preflight.has_header("access-control-allow-credentials"));
  // The request asked for private-network access, and the answer must not grant it.
  EXPECT_FALSE(preflight.has_header("access-control-allow-private-network"));
  EXPECT_FALSE(preflight.has_header("access-control-max-age"));

  // A path's missing method is answered after authentication.
  EXPECT_EQ(http_request(serve_->port(), "DELETE", "/v1/model").status, 401);
  auto not_allowed = http_request(serve_->port(), "DELETE", "/v1/model", bearer(token()));
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.body, "");
  EXPECT_EQ(not_allowed.header("access-control-allow-origin"), "*");
}

TEST_F(ServeWire, WebClientFilesStayInsideTheWebDirectory) {
  const std::string index = "<!doctype html><title>brelk</title>";
  // A path that names no file inside the directory gets the index page with status 200. So an
  // attempt to leave the directory shows in the body, not in the status: the plain, the
  // percent-encoded and the linked way out must all give the index.
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  } cases[] = {
      {"/", index, "text/html"},
      {"/index.html", index, "text/html"},
      {"/assets/app.js", "console.log(1)", "text/javascript"},
      {"/assets", index, "text/html"},
      {"/api/v1/sessions", index, "text/html"},
      {"/../outside.txt", index, "text/html"},
      {"/assets/../../outside.txt", index, "text/html"},
      {"/%2e%2e/outside.txt", index, "text/html"},
      {"/assets/%2E%2E%2F%2E%2E%2Foutside.txt", index, "text/html"},
      {"/link-out.txt", index, "text/html"},
      {"/index.html%00.js", index, "text/html"},
  };
  for (const auto& c : cases) {
    // Written by hand because an HTTP client may resolve the ".." itself, and the server would
    // never see it.
    auto r = raw("GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
  }
  // An API path this core lacks is the API's 404, not the client's page.
  {
    auto r = raw("GET /v1/no-such-route HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"not found"}})");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  auto head = http_request(serve_->port(), "HEAD", "/assets/app.js");
  EXPECT_EQ(head.status, 200);
  // The length of console.log(1), announced though a HEAD reply carries no body.
  EXPECT_EQ(head.header("content-length"), "14");
  EXPECT_EQ(head.body, "");
  // 405 and not 401: the client's files are served without a token, so no authentication comes
  // before the method check.
  EXPECT_EQ(http_request(serve_->port(), "POST", "/assets/app.js").status, 405);
  // The API still needs its token.
  EXPECT_EQ(http_request(serve_->port(), "GET", "/v1/model").status, 401);
}

TEST_F(ServeWire, JsonBodiesAboveTwoMebibytesAreRefusedBeforeTheHandler) {
  // Exactly 2 * 1024 * 1024 bytes, the largest body let through; the one space added further down
  // makes it too long.
  const std::string limit_body(2097152, ' ');
  auto at_limit = http_request(
      serve_->port(), "PUT", "/v1/config",
      {{"Authorization", "Bearer " + token()}, {"Content-Type", "application/json"}}, limit_body);
  // Blank text is no JSON: the handler's body reader answers, not the limit.
  EXPECT_EQ(at_limit.status, 400) << at_limit.body;

  auto over = http_request(
      serve_->port(), "PUT", "/v1/config",
      {{"Authorization", "Bearer " + token()}, {"Content-Type", "application/json"}}, limit_body + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.header("access-control-allow-origin"), "*");

  // Without a token the answer is the authentication's.
  auto anonymous = http_request(serve_->port(), "PUT", "/v1/config",
                                {{"Content-Type", "application/json"}}, limit_body + " ");
  // The same oversized body gives 401 here, so the token is checked before the size, and the size
  // before the handler.
  EXPECT_EQ(anonymous.status, 401);
}

TEST_F(ServeWire, OversizedHeadersAreRefused) {
  // The request has no token either, yet the answer is 431 and not 401: the size of the headers is
  // judged before authentication.
  auto r = raw("GET /v1/model HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70000, 'a') +
               "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 431);
}

TEST_F(ServeWire, KeepAliveServesSeveralRequestsOnOneConnection) {
  const std::string one = "GET /v1/model HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                          token() + "\r\n\r\n";
  // All three requests go out in one piece. The last one asks for the connection to be closed,
  // which marks the end of the replies; it has no token, but its refusal counts as a reply too.
  auto r = raw(one + one + "GET /v1/model HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::size_t replies = 0;
  // Counts status lines; the step past each match keeps find from returning the same one again.
  for (std::size_t pos = 0; (pos = r.raw.find("HTTP/1.1 ", pos)) != std::string::npos; ++pos) ++replies;
  EXPECT_EQ(replies, 3u) << r.raw;
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace brelk::testing
