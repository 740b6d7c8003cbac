// A real `brelk serve` killed or its store damaged, then started again:
// the messages its runs had taken into their transcripts come back applied
// however far the store got with them, and only those no run took are
// cancelled, each announced; a store that lost the end of its write-ahead
// log, or has a damaged page, is said to be so in one line before serving,
// and a command the client retries after such a loss is not recorded twice.
#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/fs.h"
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

TEST_F(CrashTest, AWriteAheadLogCutShortIsSaidAtStartAndARetriedCommandIsNotRecordedTwice) {
  json::array script;
  for (const char* text : {"ответ 1", "ответ 2", "ответ 3"}) {
    script.push_back(json::object{{"kind", "text"}, {"content", text}});
  }
  start_model(script);
  auto s = serve();
  const std::string id = create_web_session(*s, "1700000000-1");
  exchange(*s, id, "1700000100-1", "первое");
  // An orderly stop: the database file holds all of that.
  ASSERT_EQ(s->stop(SIGTERM), 0) << s->stderr_text();
  s = serve();
  exchange(*s, id, "1700000100-2", "второе");
  const int status = s->stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  s.reset();
  // Only the log's header is left: the second exchange is gone from the store.
  fs::resize_file(server_dir() / "store.sqlite3-wal", 32);
  fs::remove(server_dir() / "store.sqlite3-shm");

  s = serve();
  const std::string err = s->stderr_text();
  EXPECT_NE(err.find("[brelk] в хранилище " + (server_dir() / "store.sqlite3").string() +
                     " нет последних обменов сессий (1): " + id),
            std::string::npos)
      << err;
  // The client never heard back and sends the same command again.
  const std::string repeat = post(*s, id, "1700000100-2", "второе", 200);
  EXPECT_EQ(json::parse(repeat).at("state"), "applied") << repeat;
  ASSERT_EQ(s->stop(SIGTERM), 0) << s->stderr_text();
  const std::string lines = *read_file(transcript(id));
  std::size_t times = 0;
  for (auto at = lines.find("\"text\":\"второе\""); at != std::string::npos;
       at = lines.find("\"text\":\"второе\"", at + 1)) {
    ++times;
  }
  EXPECT_EQ(times, 1u) << lines;
  EXPECT_EQ(model_->requests().size(), 2u);

  // Put back into the store: the next start says nothing.
  s = serve();
  EXPECT_EQ(s->stderr_text().find("хранилище"), std::string::npos) << s->stderr_text();
}

TEST_F(CrashTest, ADamagedPageIsSaidAtStart) {
  start_model(json::array{json::object{{"kind", "text"}, {"content", "ответ"}}});
  auto s = serve();
  const std::string id = create_web_session(*s, "1700000000-1");
  exchange(*s, id, "1700000100-1", "первое");
  ASSERT_EQ(s->stop(SIGTERM), 0) << s->stderr_text();
  s.reset();

  // The index that keeps command ids unique: the load never reads it, a
  // post does.
  const std::vector<std::string> found = rows(
      "SELECT m.rootpage FROM sqlite_master m, pragma_index_info(m.name) i "
      "WHERE m.type='index' AND m.tbl_name='messages' AND i.name='command_id'");
  ASSERT_EQ(found.size(), 1u);
  const std::vector<std::string> page_size = rows("PRAGMA page_size");
  ASSERT_EQ(page_size.size(), 1u);
  ASSERT_FALSE(fs::exists(server_dir() / "store.sqlite3-wal"));
  {
    std::fstream db(server_dir() / "store.sqlite3", std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff size = std::stoll(page_size[0]);
    db.seekp((std::stoll(found[0]) - 1) * size);
    const std::string garbage(static_cast<std::size_t>(size), '\x5a');
    db.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  s = serve();
  const std::string err = s->stderr_text();
  EXPECT_NE(err.find("[brelk] хранилище " + (server_dir() / "store.sqlite3").string() + " повреждено ("),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace brelk::testing
