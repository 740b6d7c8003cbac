// A real `brelk serve` killed or its store damaged, then started again:
// the messages its runs had taken into their transcripts come back applied
// however far the store got with them, and only those no run took are
// cancelled, each announced. A store that lost the end of its write-ahead
// log is said to be so in one line, and serving goes on without recording
// twice a command the client retries; a damaged one is said to be so in
// the one line the refused start ends with, nothing written over it. Both
// after an exchange and with a run left going.
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/fs.h"
#include "store/sqlite_db.h"
#include "store/store_open.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/session_events.h"
#include "tests/support/store/store_test_db.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class CrashTest : public ::testing::Test {
 protected:
  void start_model(const json::array& script) {
    model_ = std::make_unique<ModelServer>(json::serialize(script));
    write_serve_config(home_.path(), model_->base_url());
  }
  std::unique_ptr<ServeProcess> serve() {
    return std::make_unique<ServeProcess>(
        ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path()});
  }
  fs::path server_dir() const { return home_.path() / "data" / "surface-api"; }
  fs::path transcript(const std::string& id) const {
    return home_.path() / "data" / "sessions" / (id + ".jsonl");
  }
  static std::string post(ServeProcess& s, const std::string& id, const std::string& command,
                          const std::string& text, int expected = 202) {
    RawResponse r = api_call(s, "POST", "/v1/sessions/" + id + "/messages",
                             R"({"command_id":")" + command + R"(","text":")" + text + R"("})");
    EXPECT_EQ(r.status, expected) << r.body;
    return r.body;
  }
  static std::string message_id(const std::string& reply) {
    return std::string(json::parse(reply).at("message_id").as_string());
  }
  // One message answered to its run's end.
  static void exchange(ServeProcess& s, const std::string& id, const std::string& command,
                       const std::string& text) {
    SessionEvents events(s.port(), s.token(), id);
    ASSERT_TRUE(events.wait_head());
    const json::value run_id = json::parse(post(s, id, command, text)).at("run_id");
    for (;;) {
      json::value finished = events.next("run.finished");
      ASSERT_FALSE(finished.is_null());
      if (finished.at("run_id") != run_id) continue;
      EXPECT_EQ(finished.at("status"), "ok") << json::serialize(finished);
      return;
    }
  }
  std::vector<std::string> rows(const std::string& sql) {
    auto opened = open_store(server_dir());
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return {};
    return query_rows(*opened->connection, sql);
  }

  TempDir home_;
  std::unique_ptr<ModelServer> model_;
};

TEST_F(CrashTest, MessagesARunTookStayAppliedAfterAKillAndOnlyTheRestAreCancelled) {
  json::array script;
  script.push_back(json::parse(R"({"kind": "tool_calls", "hold": "first",
      "calls": [{"name": "run", "id": "call-1", "arguments": {"command": "true"}}]})"));
  script.push_back(json::parse(R"({"kind": "text", "content": "ответ", "hold": "never"})"));
  start_model(script);
  auto s = serve();
  const std::string id = create_web_session(*s, "1700000000-1");
  post(*s, id, "1700000100-1", "первое");
  model_->wait_for_requests(1);
  const std::string second = message_id(post(*s, id, "1700000100-2", "второе"));
  const std::string third = message_id(post(*s, id, "1700000100-3", "третье"));
  // The run takes both into its transcript before it asks the model again.
  model_->release("first");
  model_->wait_for_requests(2);
  const std::string fourth = message_id(post(*s, id, "1700000100-4", "четвёртое"));
  const int status = s->stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  s.reset();

  // A kill between the transcript and the store leaves the taken messages
  // as the store last had them: still waiting, never announced as taken.
  {
    auto opened = open_store(server_dir());
    ASSERT_TRUE(opened) << opened.error().message();
    exec_sql(*opened->connection,
             "UPDATE messages SET state='accepted' WHERE id IN ('" + second + "','" + third + "')");
    exec_sql(
        *opened->connection,
        "DELETE FROM events WHERE kind='message.applied' AND json_extract(fields,'$.message_id') IN ('" +
            second + "','" + third + "')");
  }

  auto again = serve();
  SessionEvents events(again->port(), again->token(), id);
  json::value cancelled = events.next("message.cancelled");
  ASSERT_FALSE(cancelled.is_null());
  EXPECT_EQ(cancelled.at("message_id"), fourth.c_str());
  ASSERT_EQ(again->stop(SIGTERM), 0) << again->stderr_text();

  EXPECT_EQ(rows("SELECT text,state FROM messages ORDER BY seq"),
            (std::vector<std::string>{"первое|applied", "второе|applied", "третье|applied",
                                      "четвёртое|cancelled"}));
  // Announced in the order a run's own end does it: what it took, its end,
  // what it left.
  std::vector<std::string> tail = rows(
      "SELECT kind, json_extract(fields,'$.message_id') FROM events ORDER BY seq DESC LIMIT 4");
  EXPECT_EQ(tail, (std::vector<std::string>{"message.cancelled|" + fourth, "run.finished|NULL",
                                            "message.applied|" + third, "message.applied|" + second}));
  model_->release("never");
}

// What happens to the store between the server's death and the next start.
enum class Harm {
  kWalCut,            // its write-ahead log cut back to the header, its index file gone
  kIndexPageDamaged,  // the index that keeps command ids unique overwritten
};

struct DamageCase {
  const char* name;
  Harm harm;
  // Killed while a run waits on the model, the store holding it as going;
  // else killed after an exchange ended.
  bool run_going;
};

// Named in a test's listing by its name alone.
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class DamageAtStart : public CrashTest, public ::testing::WithParamInterface<DamageCase> {
 protected:
  fs::path store_file() const { return server_dir() / "store.sqlite3"; }
  fs::path wal_file() const { return server_dir() / "store.sqlite3-wal"; }

  // Rows of the store while the server still uses it, through a connection
  // of the test's own that neither loads nor folds anything.
  std::vector<std::string> live_rows(const std::string& sql) {
    auto conn = StoreConnection::open(store_file());
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return {};
    EXPECT_TRUE((*conn)->call([](SqliteDb& db) { return db.set_busy_timeout(5000); }));
    return query_rows(**conn, sql);
  }

  // The run left going reaches the database file itself, as it would with
  // one of SQLite's own checkpoints; what the server writes afterwards is in
  // the log alone.
  void checkpoint_with_run_going(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (live_rows("SELECT state FROM sessions WHERE id='" + id + "'") !=
           std::vector<std::string>{"running"}) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the run is never stored as going";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<std::string> done = live_rows("PRAGMA wal_checkpoint(FULL)");
    ASSERT_EQ(done.size(), 1u);
    // busy|frames in the log|frames folded
    const std::string& row = done[0];
    ASSERT_EQ(row.substr(0, 2), "0|") << row;
    const std::string frames = row.substr(2);
    ASSERT_EQ(frames.substr(0, frames.find('|')), frames.substr(frames.find('|') + 1)) << row;
  }

  // The index page overwritten in the database file alone: the log is
  // folded into it first (the test's own open and close of the store).
  void damage_index_page(const std::string& id, bool run_going) {
    EXPECT_EQ(rows("SELECT state FROM sessions WHERE id='" + id + "'"),
              std::vector<std::string>{run_going ? "running" : "idle"});
    const std::vector<std::string> found = rows(
        "SELECT m.rootpage FROM sqlite_master m, pragma_index_info(m.name) i "
        "WHERE m.type='index' AND m.tbl_name='messages' AND i.name='command_id'");
    ASSERT_EQ(found.size(), 1u);
    const std::vector<std::string> page_size = rows("PRAGMA page_size");
    ASSERT_EQ(page_size.size(), 1u);
    ASSERT_FALSE(fs::exists(wal_file()));
    std::fstream db(store_file(), std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff size = std::stoll(page_size[0]);
    db.seekp((std::stoll(found[0]) - 1) * size);
    const std::string garbage(static_cast<std::size_t>(size), '\x5a');
    db.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(db.good());
  }
};

TEST_P(DamageAtStart, IsSaidInOneLineAtStart) {
  const DamageCase& c = GetParam();
  json::array script;
  script.push_back(json::object{{"kind", "text"}, {"content", "ответ 1"}});
  if (c.run_going) {
    script.push_back(json::parse(R"({"kind": "tool_calls", "hold": "first",
        "calls": [{"name": "run", "id": "call-1", "arguments": {"command": "true"}}]})"));
    script.push_back(json::parse(R"({"kind": "text", "content": "ответ", "hold": "never"})"));
  } else {
    script.push_back(json::object{{"kind", "text"}, {"content", "ответ 2"}});
  }
  start_model(script);
  auto s = serve();
  const std::string id = create_web_session(*s, "1700000000-1");
  exchange(*s, id, "1700000100-1", "первое");
  // An orderly stop: the database file holds all of that.
  ASSERT_EQ(s->stop(SIGTERM), 0) << s->stderr_text();
  s = serve();
  // The message whose record in the store the harm takes away, if any: the
  // last one the transcript holds.
  std::string command;
  std::string text;
  if (c.run_going) {
    post(*s, id, "1700000100-2", "второе");
    model_->wait_for_requests(2);
    checkpoint_with_run_going(id);
    command = "1700000100-3";
    text = "третье";
    post(*s, id, command, text);
    // The run takes it into its transcript before it asks the model again.
    model_->release("first");
    model_->wait_for_requests(3);
  } else {
    command = "1700000100-2";
    text = "второе";
    exchange(*s, id, command, text);
  }
  const int status = s->stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  s.reset();
  const std::size_t asked = model_->requests().size();
  model_->release("never");

  if (c.harm == Harm::kIndexPageDamaged) {
    ASSERT_NO_FATAL_FAILURE(damage_index_page(id, c.run_going));
    const std::string before = *read_file(store_file());
    auto refused = std::make_unique<ServeProcess>(
        ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path(), .wait_ready = false});
    // It ends by itself; one that serves instead is stopped at the end of the scope.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (refused->running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(refused->running()) << "serves on a damaged store: " << refused->stderr_text();
    const int ended = refused->wait();
    const std::string err = refused->stderr_text();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 1) << ended << " " << err;
    EXPECT_NE(err.find("Error: \"хранилище " + store_file().string() + " повреждено ("),
              std::string::npos)
        << err;
    // SQLite's lines of problems are joined in one line, not quoted with their breaks.
    EXPECT_EQ(err.find("\\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("HTTP/SSE"), std::string::npos) << err;
    // Nothing written over it, the run left going included.
    EXPECT_EQ(*read_file(store_file()), before);
    EXPECT_TRUE(!fs::exists(wal_file()) || fs::file_size(wal_file()) == 0);
    return;
  }

  // Only the log's header is left: what came after the database file's
  // last fold is gone from the store.
  fs::resize_file(wal_file(), 32);
  fs::remove(server_dir() / "store.sqlite3-shm");
  s = serve();
  const std::string err = s->stderr_text();
  EXPECT_NE(err.find("[brelk] в хранилище " + store_file().string() +
                     " нет последних обменов сессий (1): " + id),
            std::string::npos)
      << err;
  RawResponse session = api_call(*s, "GET", "/v1/sessions/" + id);
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_NE(json::parse(session.body).at("state"), "running") << session.body;
  // The client never heard back and sends the same command again.
  const std::string repeat = post(*s, id, command, text, 200);
  EXPECT_EQ(json::parse(repeat).at("state"), "applied") << repeat;
  ASSERT_EQ(s->stop(SIGTERM), 0) << s->stderr_text();
  const std::string lines = *read_file(transcript(id));
  const std::string record = "\"text\":\"" + text + "\"";
  std::size_t times = 0;
  for (auto at = lines.find(record); at != std::string::npos; at = lines.find(record, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << lines;
  EXPECT_EQ(model_->requests().size(), asked);

  // Put back into the store: the next start says nothing.
  s = serve();
  EXPECT_EQ(s->stderr_text().find("хранилище"), std::string::npos) << s->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamageAtStart,
    ::testing::Values(DamageCase{"WalCutAfterAnExchange", Harm::kWalCut, false},
                      DamageCase{"WalCutWithARunGoing", Harm::kWalCut, true},
                      DamageCase{"IndexPageDamagedAfterAnExchange", Harm::kIndexPageDamaged, false},
                      DamageCase{"IndexPageDamagedWithARunGoing", Harm::kIndexPageDamaged, true}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brelk::testing
