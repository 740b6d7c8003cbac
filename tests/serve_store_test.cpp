// The store of a real `brelk serve` after it ends: after an orderly stop
// the database file alone holds every session, message and event (a copy of
// it without the write-ahead log loses nothing); after a kill the next start
// still has everything a client was told of; and a store found emptied next
// to transcripts of API sessions is said to be so instead of served silently.
#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "store/store_open.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/session_events.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr int kSessions = 3;

// What a client was told of a session: its message and its events, numbered.
struct Seen {
  std::string text;
  std::vector<std::pair<std::uint64_t, std::string>> events;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json::array replies;
    for (int i = 0; i < kSessions; ++i) {
      replies.push_back(json::object{{"kind", "text"}, {"content", "ответ " + std::to_string(i)}});
    }
    model_ = std::make_unique<ModelServer>(json::serialize(replies));
    write_serve_config(home_.path(), model_->base_url());
  }

  std::unique_ptr<ServeProcess> serve(const fs::path& home) {
    return std::make_unique<ServeProcess>(
        ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home});
  }

  RawResponse call(ServeProcess& s, std::string_view method, const std::string& target,
                   const std::string& body = "") {
    return http_request(s.port(), method, target,
                        {{"Authorization", "Bearer " + s.token()}, {"Content-Type", "application/json"}},
                        body);
  }

  // Sessions made through the API, each with one message answered to its end.
  std::map<std::string, Seen> fill(ServeProcess& s) {
    std::map<std::string, Seen> seen;
    for (int i = 0; i < kSessions; ++i) {
      const std::string n = std::to_string(i);
      auto created = call(s, "POST", "/v1/sessions",
                          R"({"command_id":"1700000000-)" + n + R"(","surface":"web"})");
      EXPECT_EQ(created.status, 201) << created.body;
      const std::string id(json::parse(created.body).at("id").as_string());
      SessionEvents events(s.port(), s.token(), id);
      EXPECT_TRUE(events.wait_head());
      Seen& session = seen[id];
      session.text = "вопрос " + n;
      auto posted = call(s, "POST", "/v1/sessions/" + id + "/messages",
                         R"({"command_id":"1700000100-)" + n + R"(","text":")" + session.text + R"("})");
      EXPECT_EQ(posted.status, 202) << posted.body;
      for (;;) {
        json::value e = events.next();
        if (e.is_null()) {
          ADD_FAILURE() << "the stream of " << id << " ended before its run did";
          break;
        }
        // A delta is for the followers of the moment and is never stored.
        if (e.at("type") != "assistant.delta") {
          session.events.emplace_back(e.at("seq").to_number<std::uint64_t>(),
                                      std::string(e.at("type").as_string()));
        }
        if (e.at("type") == "run.finished") break;
      }
    }
    return seen;
  }

  // Everything a client was told is in the store of `server_dir`.
  static void expect_stored(const fs::path& server_dir, const std::map<std::string, Seen>& seen) {
    auto opened = open_store(server_dir);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const Store& store = opened->store;
    EXPECT_EQ(store.sessions.size(), seen.size());
    for (const auto& [id, session] : seen) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(store.sessions.contains(id));
      ASSERT_TRUE(store.messages.contains(id));
      ASSERT_EQ(store.messages.at(id).size(), 1u);
      EXPECT_EQ(store.messages.at(id)[0].text, session.text);
      ASSERT_TRUE(store.events.contains(id));
      std::vector<std::pair<std::uint64_t, std::string>> stored;
      for (const Event& e : store.events.at(id)) stored.emplace_back(e.seq, e.type);
      ASSERT_GE(stored.size(), session.events.size());
      stored.resize(session.events.size());
      EXPECT_EQ(stored, session.events);
    }
  }

  fs::path server_dir(const fs::path& home) const { return home / "data" / "surface-api"; }

  TempDir home_;
  std::unique_ptr<ModelServer> model_;
};

TEST_F(StoreTest, AfterAnOrderlyStopTheDatabaseFileAloneHoldsEverything) {
  auto s = serve(home_.path());
  const auto seen = fill(*s);
  const int status = s->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << s->stderr_text();

  // A backup that took the database file and nothing beside it.
  TempDir fresh;
  fs::create_directories(server_dir(fresh.path()));
  fs::copy_file(server_dir(home_.path()) / "store.sqlite3", server_dir(fresh.path()) / "store.sqlite3");
  expect_stored(server_dir(fresh.path()), seen);

  // The same file where it was, once a cleanup took everything beside it.
  for (const char* side : {"store.sqlite3-wal", "store.sqlite3-shm"}) {
    fs::remove(server_dir(home_.path()) / side);
  }
  expect_stored(server_dir(home_.path()), seen);
  auto again = serve(home_.path());
  EXPECT_EQ(again->stderr_text().find("хранилище"), std::string::npos) << again->stderr_text();
}

TEST_F(StoreTest, AfterAKillTheNextStartHasEverythingAClientWasToldOf) {
  auto s = serve(home_.path());
  const auto seen = fill(*s);
  const int status = s->stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  s.reset();

  auto again = serve(home_.path());
  for (const auto& [id, session] : seen) {
    auto history = call(*again, "GET", "/v1/sessions/" + id + "/history");
    EXPECT_EQ(history.status, 200) << history.body;
    EXPECT_NE(history.body.find(session.text), std::string::npos) << history.body;
  }
  ASSERT_EQ(again->stop(SIGTERM), 0) << again->stderr_text();
  expect_stored(server_dir(home_.path()), seen);
}

TEST_F(StoreTest, AStoreFoundEmptiedBesideTranscriptsOfApiSessionsIsSaidToBeSo) {
  auto s = serve(home_.path());
  const auto seen = fill(*s);
  ASSERT_EQ(s->stop(SIGTERM), 0) << s->stderr_text();
  s.reset();
  for (const char* name : {"store.sqlite3", "store.sqlite3-wal", "store.sqlite3-shm"}) {
    fs::remove(server_dir(home_.path()) / name);
  }

  auto again = serve(home_.path());
  const std::string err = again->stderr_text();
  const std::string notice = "[brelk] хранилище " +
                             (server_dir(home_.path()) / "store.sqlite3").string() +
                             " пусто, хотя в транскриптах есть сессии API с сообщениями (" +
                             std::to_string(kSessions) + ")";
  EXPECT_NE(err.find(notice), std::string::npos) << err;
  // Serving goes on with the sessions the transcripts give.
  auto listed = call(*again, "GET", "/v1/sessions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  for (const auto& [id, session] : seen) EXPECT_NE(listed.body.find(id), std::string::npos) << id;
  ASSERT_EQ(again->stop(SIGTERM), 0) << again->stderr_text();
  again.reset();

  // The sessions are in the store now: the next start says nothing.
  auto third = serve(home_.path());
  EXPECT_EQ(third->stderr_text().find("хранилище"), std::string::npos) << third->stderr_text();
}

}  // namespace
}  // namespace brelk::testing
