#include "own_core.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A stand-in core: writes a ready file of the given shape, serves GET with
// a fixed status on 127.0.0.1 and logs what it was asked and how it ended.
constexpr const char* kStandIn = R"PY(#!/usr/bin/python3
import http.server, json, os, signal, sys, threading, time
mode, status = sys.argv[0].rsplit("/", 1)[0] and MODE, STATUS
here = os.path.dirname(os.path.abspath(__file__))
log = open(os.path.join(here, "log"), "a", buffering=1)
log.write("args %s\n" % " ".join(sys.argv[1:]))
ready = os.environ["BRELK_READY_FILE"]
log.write("ready %s %o\n" % (ready, os.stat(os.path.dirname(ready)).st_mode & 0o777))
if mode == "ignore-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
else:
    signal.signal(signal.SIGTERM, lambda *a: (log.write("term\n"), os._exit(0)))
if mode == "exit-with-line":
    sys.stderr.write("[brelk] starting\nError: \"store already locked\"\n \n"); sys.exit(3)
if mode == "exit-silent": sys.exit(4)
if mode == "exit-killed": os.kill(os.getpid(), signal.SIGKILL)
# Far more than a pipe holds, before the ready file and with every answer.
chatter = "x" * 1023 + "\n"
if mode == "chatty": sys.stderr.write(chatter * 1024); sys.stderr.flush()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        log.write("get %s %s\n" % (self.path, self.headers.get("Authorization")))
        if mode == "chatty": sys.stderr.write(chatter * 1024); sys.stderr.flush()
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a): pass
server = http.server.HTTPServer(("127.0.0.1", 0), H)
threading.Thread(target=server.serve_forever, daemon=True).start()
token_file = os.path.join(here, "api.token")
with open(token_file, "w") as f:
    f.write("   \n" if mode == "blank-token" else "  the-token \n")
doc = {"url": "http://127.0.0.1:%d" % server.server_port, "token_file": token_file, "pid": os.getpid()}
if mode == "no-url": del doc["url"]
if mode == "no-token-file": doc["token_file"] = 5
text = json.dumps(doc)
if mode != "silent":
    with open(ready, "w") as f:
        if mode == "halves":
            f.write(text[: len(text) // 2]); f.flush(); time.sleep(0.5)
            text = text[len(text) // 2 :]
        f.write(text)
while True: time.sleep(1)
)PY";

struct StandIn {
  TempDir dir;
  fs::path program;
  explicit StandIn(const std::string& mode, int status = 200) {
    program = dir.path() / "brelk";
    std::string text = kStandIn;
    // MODE and STATUS are no Python names, so this expression must be replaced before the script
    // can run: for "ok" and 204 the line becomes mode, status = "ok", 204. The searched text must
    // match the script exactly; if it is not found, replace throws std::out_of_range.
    text.replace(text.find("sys.argv[0].rsplit(\"/\", 1)[0] and MODE, STATUS"),
                 std::string_view("sys.argv[0].rsplit(\"/\", 1)[0] and MODE, STATUS").size(),
                 fmt::format("\"{}\", {}", mode, status));
    EXPECT_TRUE(write_file(program, text));
    ::chmod(program.c_str(), 0755);
  }
  std::string log() const {
    auto t = read_file(dir.path() / "log");
    return t.ok() ? *t : "";
  }
  // The ready file the core was given, from its log.
  fs::path ready_file() const {
    // The log line reads "ready <path> <octal mode>". "ready " is 6 characters long, so the path
    // starts at at + 6 and runs to the next space, which leaves out a mode such as 700.
    auto l = log();
    auto at = l.find("ready ");
    if (at == std::string::npos) return {};
    auto end = l.find(' ', at + 6);
    return l.substr(at + 6, end - at - 6);
  }
};

// Waits that end when the stand-in answers are long, so a slow start under
// load still passes; a case that waits one out shortens that one.
CoreTimings quick() {
  CoreTimings t;
  t.ready_wait = 60s;
  t.health_wait = 60s;
  t.stop_grace = 1s;
  return t;
}

TEST(OwnCore, HealthyCoreGivesItsUrlAndTrimmedToken) {
  // 204 shows that success is not tied to status 200.
  for (int status : {200, 204}) {
    StandIn core("ok", status);
    OwnCore own(quick());
    auto connection = own.start(core.program);
    ASSERT_TRUE(connection.ok()) << connection.error().message();
    EXPECT_TRUE(connection->base_url.starts_with("http://127.0.0.1:"));
    EXPECT_EQ(connection->token, "the-token");
    auto log = core.log();
    EXPECT_NE(log.find("args serve --listen 127.0.0.1:0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("get /v1/model Bearer the-token\n"), std::string::npos) << log;
    // The ready file lay in a directory only we may enter, and is gone.
    EXPECT_NE(log.find(" 700\n"), std::string::npos) << log;
    // This also proves that a path was found in the log, so the next check cannot pass merely on
    // an empty one.
    EXPECT_TRUE(core.ready_file().filename().string().starts_with("brelk-desktop-ready-"));
    EXPECT_FALSE(path_exists(core.ready_file()));
    own.stop();
    // The script logs "term" in its SIGTERM handler before it exits, and stop() waits for that
    // exit, so the line is already there.
    EXPECT_NE(core.log().find("term\n"), std::string::npos);
    own.stop();  // nothing left to stop
  }
}

TEST(OwnCore, StartUpFailuresAndTheirTexts) {
  struct Case {
    const char* mode;
    int status;
    std::string text;
  } cases[] = {
      {"no-url", 200, "ядро не сообщило url"},
      {"no-token-file", 200, "ядро не сообщило token_file"},
      {"blank-token", 200, "нет api.token"},
      {"ok", 401, "ядро не ответило на /v1/model за 20 с"},
      {"ok", 500, "ядро не ответило на /v1/model за 20 с"},
      {"silent", 200, "ядро не сообщило адрес за 30 с"},
  };
  for (const auto& c : cases) {
    StandIn core(c.mode, c.status);
    CoreTimings t = quick();
    // This mode never writes the ready file, so start() waits out ready_wait in full. The error
    // texts are fixed strings and still name 30 and 20 s under the shortened waits.
    if (std::string(c.mode) == "silent") t.ready_wait = 1500ms;
    // A 401 or 500 never counts as healthy, so polling goes on until health_wait runs out.
    if (c.status != 200) t.health_wait = 1500ms;
    OwnCore own(t);
    auto connection = own.start(core.program);
    ASSERT_FALSE(connection.ok()) << c.mode;
    EXPECT_EQ(connection.error().message(), c.text) << c.mode;
    // A silent core never creates the file, so its absence would prove nothing. In the other modes
    // start() removes it before it looks at the url or token.
    if (std::string(c.mode) != "silent") {
      EXPECT_FALSE(path_exists(core.ready_file())) << c.mode;
    }
    EXPECT_TRUE(own.pid());  // still running until stopped
  }
}

TEST(OwnCore, ACoreThatEndsBeforeItIsReadyFailsTheStartAtOnceWithItsReason) {
  struct Case {
    const char* mode;
    std::string text;
  } cases[] = {
      {"exit-with-line", "ядро завершилось при запуске: Error: \"store already locked\""},
      {"exit-silent", "ядро завершилось при запуске с кодом 4"},
      {"exit-killed", "ядро завершилось при запуске по сигналу"},
  };
  // The first mode ends its output with a blank line, which last_line() skips to reach the error.
  // The others write nothing, so the text comes from the exit code: 4, or -1 for a signal.
  for (const auto& c : cases) {
    StandIn core(c.mode);
    // The wait for the ready file would outlast any test: only the core's
    // end can finish this start.
    CoreTimings t = quick();
    t.ready_wait = std::chrono::hours(1);
    OwnCore own(t);
    auto connection = own.start(core.program);
    ASSERT_FALSE(connection.ok()) << c.mode;
    EXPECT_EQ(connection.error().message(), c.text) << c.mode;
    own.stop();
  }
}

TEST(OwnCore, ACoreThatWritesMuchToItsStandardErrorIsNeverHeldUp) {
  StandIn core("chatty");
  OwnCore own(quick());
  auto connection = own.start(core.program);
  ASSERT_TRUE(connection.ok()) << connection.error().message();
  // Once started, nothing but the drain reads what the core writes.
  auto r = testing::http_request(
      std::stoi(connection->base_url.substr(connection->base_url.rfind(':') + 1)), "GET", "/again");
  EXPECT_EQ(r.status, 200);
  own.stop();
  EXPECT_NE(core.log().find("term\n"), std::string::npos);
}

TEST(OwnCore, TheCoreIsAskedToEndWhenItsStarterIsGone) {
  StandIn core("ok");
  OwnCore own(quick());
  // The thread that started the core ends, as the shell's process would.
  std::thread([&] { ASSERT_TRUE(own.start(core.program).ok()); }).join();
  // A failed ASSERT inside the thread leaves only the lambda, so this check guards the dereference
  // below.
  ASSERT_TRUE(own.pid());
  EXPECT_TRUE(testing::wait_process_gone(*own.pid()));
  EXPECT_NE(core.log().find("term\n"), std::string::npos) << "SIGTERM, which the core handles";
}

// The script pauses 0.5 s between the halves while start() polls about every 100 ms. Half a JSON
// document does not parse, which counts as not ready yet rather than as an error.
TEST(OwnCore, AReadyFileWrittenInTwoStepsIsReadOnALaterAttempt) {
  StandIn core("halves");
  OwnCore own(quick());
  auto connection = own.start(core.program);
  ASSERT_TRUE(connection.ok()) << connection.error().message();
  EXPECT_EQ(connection->token, "the-token");
}

TEST(OwnCore, NoCoreBesideTheShell) {
  TempDir dir;
  OwnCore own(quick());
  auto missing = own.start(dir.path() / "brelk");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "нет ядра рядом с окном: " + (dir.path() / "brelk").string());
  // A directory of the right name is refused like a missing file, before anything is spawned, so
  // pid() stays empty.
  fs::create_directory(dir.path() / "brelk");
  auto directory = own.start(dir.path() / "brelk");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "нет ядра рядом с окном: " + (dir.path() / "brelk").string());
  EXPECT_FALSE(own.pid());
}

TEST(OwnCore, ACoreThatIgnoresTerminationIsKilledAfterTheGrace) {
  StandIn core("ignore-term");
  OwnCore own(quick());
  ASSERT_TRUE(own.start(core.program).ok());
  // Taken before stop(), which empties the held child.
  int pid = *own.pid();
  auto before = std::chrono::steady_clock::now();
  own.stop();
  // The grace is 1 s; the bound sits slightly below it.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms);
  // A killed but unreaped process keeps its /proc entry, so this also checks that stop() waited
  // for the child.
  EXPECT_FALSE(path_exists(fmt::format("/proc/{}", pid)));
  EXPECT_FALSE(own.pid());
}

TEST(OwnCore, ProgramBesideTheExecutable) {
  EXPECT_EQ(core_program_path().filename(), "brelk");
  // Holds for the fallback too, as "./brelk" has the parent ".".
  EXPECT_TRUE(core_program_path().has_parent_path());
}

TEST(OwnCore, TokenFileIsTrimmedAndBlankCountsAsNone) {
  TempDir dir;
  auto file = dir.path() / "api.token";
  ASSERT_TRUE(write_file(file, "\n  abc def \t\n"));
  // Only the ends are trimmed; the inner space stays.
  EXPECT_EQ(read_token_file(file), "abc def");
  ASSERT_TRUE(write_file(file, " \n\t"));
  EXPECT_EQ(read_token_file(file), std::nullopt);
  EXPECT_EQ(read_token_file(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace brelk
