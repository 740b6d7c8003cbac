// The real `brelk serve` with its descriptors running out under it: runs
// whose steps cannot open what they need end, with one "run.finished" and
// an error that says what ran out, and no session stays "running" once the
// load has gone.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "http/descriptor_reserve.h"
#include "platform/descriptor_shortage.h"
#include "store/sqlite_db.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/running_child.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/store/stored_events.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::steady_clock;

struct StoredMessage {
  std::string id;
  std::string state;
  std::optional<std::string> run_id;
};

// Polls `done` until it holds or a generous guard passes; whether it held.
template <class F>
bool wait_for(F done, std::chrono::seconds guard = std::chrono::seconds(180),
              std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto until = steady_clock::now() + guard;
  while (!done()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// A member of an event's fields as text: empty when it is missing or is
// not a string, so that a test fails on it rather than throwing.
std::string text_member(const json::object& fields, std::string_view name) {
  const json::value* v = fields.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The home lives in memory where the machine has it: these tests are about
// descriptors, and a thousand sessions make some sixteen thousand syncs,
// whose time on a disk is what the machine's other writers make it.
fs::path home_base() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : TempDir::default_base();
}

void set_descriptor_limit(pid_t pid, rlim_t soft, rlim_t hard) {
  rlimit limit{soft, hard};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
}

class ServeDescriptorsTest : public ::testing::Test {
 protected:
  void start(const std::string& script) {
    model_ = std::make_unique<ModelServer>(script);
    write_serve_config(home_.path(), model_->base_url());
    serve_ = std::make_unique<ServeProcess>(
        ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path()});
  }

  fs::path store_path() const { return home_.path() / "data" / "surface-api" / "store.sqlite3"; }

  std::string bearer() const { return "Authorization: Bearer " + serve_->token() + "\r\n"; }

  std::vector<StoredEvent> stored_events(const std::string& session) {
    return read_stored_events(store_path(), session);
  }

  std::map<std::string, StoredMessage> stored_messages() {
    std::map<std::string, StoredMessage> out;
    auto db = SqliteDb::open(store_path());
    if (!db) return out;
    (void)(*db)->set_busy_timeout(5000);
    auto stmt = (*db)->prepare("SELECT id, state, run_id FROM messages");
    if (!stmt) return out;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      StoredMessage m{stmt->column_text(0).value(), stmt->column_text(1).value(),
                      stmt->column_optional_text(2).value()};
      out[m.id] = m;
    }
    return out;
  }

  std::string session_state(const std::string& session) {
    RawResponse r = api_call(*serve_, "GET", "/v1/sessions/" + session);
    if (r.status != 200) return "?";
    return std::string(json::parse(r.body).at("state").as_string());
  }

  TempDir home_{home_base()};
  std::unique_ptr<ModelServer> model_;
  std::unique_ptr<ServeProcess> serve_;
};

std::string text_replies(int count) {
  json::array script;
  for (int i = 0; i < count; ++i) {
    script.push_back(json::object{{"kind", "text"}, {"content", json::array{"ответ ", "готов"}}});
  }
  return json::serialize(script);
}

// Nothing left to open: whichever step of the run needs a descriptor first
// (its event loop, a context file, the model's socket) fails, and the run
// ends for it, telling what ran out rather than blaming a file or the model.
TEST_F(ServeDescriptorsTest, ARunWithoutDescriptorsEndsOnceSayingSo) {
  start(text_replies(4));
  const std::string session = create_web_session(*serve_, "1-1");
  ASSERT_FALSE(session.empty());
  rlimit before{};
  ASSERT_EQ(::prlimit(serve_->pid(), RLIMIT_NOFILE, nullptr, &before), 0);

  // The connection is the server's before its limit falls.
  RawConnection client(serve_->port());
  client.send("GET /v1/model HTTP/1.1\r\nHost: localhost\r\n" + bearer() + "\r\n");
  ASSERT_TRUE(client.read_until("{\"model\":"));
  // No descriptor number is below a limit of 0: the server can open nothing,
  // whatever it closes meanwhile. A limit at its lowest free number would
  // leave one free as soon as it closed a lower one (the listing it counts
  // its descriptors with, a connection that ended).
  set_descriptor_limit(serve_->pid(), 0, before.rlim_max);
  const std::string body = R"({"command_id":"2-1","text":"привет"})";
  client.send("POST /v1/sessions/" + session + "/messages HTTP/1.1\r\nHost: localhost\r\n" + bearer() +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
  ASSERT_TRUE(client.read_until("\"message_id\"")) << client.received();
  ASSERT_NE(client.received().find("HTTP/1.1 202"), std::string::npos) << client.received();

  std::vector<StoredEvent> events;
  ASSERT_TRUE(wait_for([&] {
    events = stored_events(session);
    for (const auto& e : events) {
      if (e.type == "run.finished") return true;
    }
    return false;
  })) << serve_->stderr_text();
  set_descriptor_limit(serve_->pid(), before.rlim_cur, before.rlim_max);

  std::vector<const StoredEvent*> finished;
  for (const auto& e : events) {
    if (e.type == "run.finished") finished.push_back(&e);
  }
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(text_member(finished[0]->fields, "status"), "error") << json::serialize(finished[0]->fields);
  EXPECT_NE(text_member(finished[0]->fields, "error").find(kDescriptorShortageNote), std::string::npos)
      << json::serialize(finished[0]->fields);
  EXPECT_TRUE(wait_for([&] { return session_state(session) == "idle"; })) << session_state(session);
  EXPECT_TRUE(model_->requests().empty());

  // With descriptors again the session answers as before.
  RawResponse again = api_call(*serve_, "POST", "/v1/sessions/" + session + "/messages",
                               R"({"command_id":"3-1","text":"ещё"})");
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_TRUE(wait_for([&] {
    std::size_t ok = 0;
    for (const auto& e : stored_events(session))
      ok += e.type == "run.finished" && text_member(e.fields, "status") == "ok";
    return ok == 1;
  })) << serve_->stderr_text();
}

// The load of a crowd on a server held to 64 descriptors: clients that
// follow the sessions' streams and clients that post to them. Once it has
// gone, no session is left running, and every message the server
// acknowledged was answered by a run that ended, or cancelled.
TEST_F(ServeDescriptorsTest, UnderACrowdAtSixtyFourDescriptorsNoRunIsLeftGoing) {
  constexpr int kSessions = 8;
  constexpr int kFollowers = 15;
  constexpr int kPosters = 40;
  constexpr int kPostsEach = 8;
  start(text_replies(kPosters * kPostsEach + 16));
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(create_web_session(*serve_, std::to_string(i + 1) + "-1"));
    ASSERT_FALSE(sessions.back().empty());
  }
  set_descriptor_limit(serve_->pid(), 64, 64);

  std::atomic<bool> posting{true};
  std::mutex acked_mutex;
  std::map<std::string, std::string> acked;  // message id → session
  std::vector<std::thread> clients;
  for (int f = 0; f < kFollowers; ++f) {
    clients.emplace_back([&, f] {
      const std::string request = "GET /v1/sessions/" + sessions[f % kSessions] +
                                  "/events?after=0 HTTP/1.1\r\nHost: localhost\r\n" + bearer() + "\r\n";
      while (posting) {
        try {
          RawConnection stream(serve_->port());
          stream.send(request);
          for (int reads = 0; reads < 20 && posting && stream.read_some(200);) ++reads;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
  }
  std::atomic<int> posters_left{kPosters};
  for (int p = 0; p < kPosters; ++p) {
    clients.emplace_back([&, p] {
      for (int i = 0; i < kPostsEach; ++i) {
        const std::string& session = sessions[(p + i) % kSessions];
        const std::string body = R"({"command_id":")" + std::to_string(100 + p) + "-" +
                                 std::to_string(i + 1) + R"(","text":"вопрос )" + std::to_string(p) +
                                 "." + std::to_string(i) + "\"}";
        try {
          RawResponse r = api_call(*serve_, "POST", "/v1/sessions/" + session + "/messages", body);
          if (r.status != 202) continue;
          std::lock_guard lock(acked_mutex);
          acked[std::string(json::parse(r.body).at("message_id").as_string())] = session;
        } catch (const std::exception&) {
          // Refused at the door: nothing was acknowledged.
        }
      }
      if (--posters_left == 0) posting = false;
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_FALSE(acked.empty()) << serve_->stderr_text();

  // The load has gone: every session comes to rest.
  std::map<std::string, std::string> states;
  const bool settled = wait_for([&] {
    for (const auto& s : sessions) states[s] = session_state(s);
    for (const auto& [id, state] : states) {
      if (state != "idle" && state != "error") return false;
    }
    return true;
  });
  std::string seen;
  for (const auto& [id, state] : states) seen += state + " ";
  ASSERT_TRUE(settled) << seen << serve_->stderr_text();

  // Every acknowledged message was taken by a run that ended, or cancelled.
  std::map<std::string, std::set<std::string>> ended_runs;
  std::size_t finished = 0;
  for (const auto& s : sessions) {
    std::map<std::string, int> per_run;
    for (const auto& e : stored_events(s)) {
      if (e.type != "run.finished") continue;
      ++finished;
      ++per_run[e.run_id.value_or("")];
      ended_runs[s].insert(e.run_id.value_or(""));
      if (text_member(e.fields, "status") == "error") {
        EXPECT_NE(text_member(e.fields, "error").find(kDescriptorShortageNote), std::string::npos)
            << json::serialize(e.fields);
      }
    }
    for (const auto& [run, n] : per_run) EXPECT_EQ(n, 1) << "run " << run << " of " << s;
  }
  EXPECT_GT(finished, 0u);
  const auto messages = stored_messages();
  for (const auto& [id, session] : acked) {
    auto m = messages.find(id);
    ASSERT_NE(m, messages.end()) << "message " << id << " acknowledged, not stored";
    if (m->second.state == "cancelled") continue;
    EXPECT_EQ(m->second.state, "applied") << id;
    ASSERT_TRUE(m->second.run_id) << id;
    EXPECT_TRUE(ended_runs[session].count(*m->second.run_id))
        << "run " << *m->second.run_id << " never ended";
  }
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

std::size_t lines_containing(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Sessions done with let their transcripts go: at 128 descriptors a thousand
// sessions created and answered one after another all succeed, and an idle
// server holds no more descriptors after them than the limit leaves it. A
// session whose writer went is opened again on its next post; when another
// process holds its transcript by then, that post is refused as any post to
// a transcript held elsewhere is.
TEST_F(ServeDescriptorsTest, AThousandSessionsOneAfterAnotherFitInOneHundredTwentyEight) {
  constexpr int kSessions = 1000;
  start(text_replies(kSessions + 1));
  set_descriptor_limit(serve_->pid(), 128, 128);
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    const std::string session = create_web_session(*serve_, std::to_string(i + 1) + "-1");
    ASSERT_FALSE(session.empty()) << "session " << i << ": " << serve_->stderr_text();
    RawResponse posted = api_call(*serve_, "POST", "/v1/sessions/" + session + "/messages",
                                  R"({"command_id":")" + std::to_string(i + 1) +
                                      R"(-2","text":"привет"})");
    ASSERT_EQ(posted.status, 202) << "session " << i << ": " << posted.body;
    // Looked at every 20 ms, not more often: on a loaded machine each look
    // is a round trip, and a thousand sessions of them would crowd the run.
    ASSERT_TRUE(wait_for([&] { return session_state(session) == "idle"; }, std::chrono::seconds(180),
                         std::chrono::milliseconds(20)))
        << session_state(session);
    sessions.push_back(session);
  }
  for (const std::string& session : {sessions.front(), sessions[kSessions / 2], sessions.back()}) {
    std::size_t ok = 0;
    for (const auto& e : stored_events(session))
      ok += e.type == "run.finished" && text_member(e.fields, "status") == "ok";
    EXPECT_EQ(ok, 1u) << session;
  }
  // What the reserve keeps free stays free once the server is idle.
  EXPECT_LE(open_descriptors(serve_->pid()), 128u - descriptor_reserve(128)) << serve_->stderr_text();

  const fs::path sessions_dir = home_.path() / "data" / "sessions";
  RunningChild other({std::string(BRELK_BINARY_DIR) + "/brelk-test-log-writer", "hold",
                      sessions_dir.string(), sessions.front()});
  ASSERT_EQ(other.read_line(), "ok") << "the first session's writer was never let go";
  RawResponse held = api_call(*serve_, "POST", "/v1/sessions/" + sessions.front() + "/messages",
                              R"({"command_id":"1-3","text":"ещё"})");
  EXPECT_EQ(held.status, 409) << held.body;
  EXPECT_EQ(json::parse(held.body).at("error").at("code"), "session_owned") << held.body;
  other.kill_and_wait();
  RawResponse again = api_call(*serve_, "POST", "/v1/sessions/" + sessions.front() + "/messages",
                               R"({"command_id":"1-3","text":"ещё"})");
  EXPECT_EQ(again.status, 202) << again.body;
  EXPECT_TRUE(wait_for([&] { return session_state(sessions.front()) == "idle"; }));
}

// With nothing that could come free (no connection that may be closed, no
// idle writer), the server does not wait for descriptors for ever: the
// request is refused in the error envelope, the server's output says why
// in one line, and with descriptors again it answers as before.
TEST_F(ServeDescriptorsTest, WithNothingToLetGoARequestIsRefusedNotLeftWaiting) {
  start("[]");
  rlimit before{};
  ASSERT_EQ(::prlimit(serve_->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  // Only the reserve left above what the server holds now.
  const rlim_t tight = open_descriptors(serve_->pid()) + descriptor_reserve(64);
  ASSERT_LE(tight, 64u);
  set_descriptor_limit(serve_->pid(), tight, before.rlim_max);
  // Room is judged before the next connection is awaited: the one already
  // awaited when the limit fell is taken as before.
  (void)api_call(*serve_, "GET", "/v1/model");
  for (int i = 0; i < 2; ++i) {
    RawResponse r = api_call(*serve_, "GET", "/v1/model");
    ASSERT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(json::parse(r.body).at("error").at("code"), "unavailable") << r.body;
  }
  EXPECT_EQ(lines_containing(serve_->stderr_text(), "кончились файловые дескрипторы"), 1u)
      << serve_->stderr_text();
  set_descriptor_limit(serve_->pid(), before.rlim_cur, before.rlim_max);
  EXPECT_EQ(api_call(*serve_, "GET", "/v1/model").status, 200);
}

}  // namespace
}  // namespace brelk::testing
