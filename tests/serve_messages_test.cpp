// Posting messages and stopping runs on a real `brelk serve` whose runs
// talk to the scripted model server; SQLite store and transcripts in a temp
// dir. A run is held in place by a `run` tool call that waits for a gate
// file the test creates, never by timing.
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "log/log.h"
#include "log/log_read.h"
#include "platform/fs.h"
#include "store/sqlite_db.h"
#include "store/store_open.h"
#include "store/store_write.h"
#include "tests/support/child.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/running_child.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/session_events.h"
#include "tests/support/small_disk.h"
#include "tests/support/store/stored_events.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"
#include "tests/support/wait_until.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A well-formed UUID that no session or run here is expected to have. Its form passes the id
// checks, so a request naming it gets as far as the lookup: 404 as a session id, 409 "run_id is
// not current" as a run id. The malformed ids such as "abc" stop earlier, with 400.
const std::string kUnknown = "0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";

// The text is pasted between the quotes as it stands, without JSON escaping, so a quote, a
// backslash or a newline in it would break the whole script. Replies that need escaping, such as a
// tool call with a shell command, go through json::serialize instead.
std::string text_reply(const std::string& text) {
  return R"({"kind":"text","content":")" + text + R"("})";
}

// A `run` call that returns once `gate` exists, with what `then` prints.
std::string gated_call(const fs::path& gate, const std::string& then = "echo gate") {
  // The shell loop looks for the gate every 0.05 s, so the tool call ends soon after open_gate()
  // and otherwise goes on until the run is stopped. The path stands in single quotes: spaces in it
  // do no harm, a single quote would end the string. What `then` prints after the loop becomes the
  // tool's output.
  json::object args{{"command", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done; " + then}};
  json::object call{{"name", "run"}, {"arguments", args}};
  return json::serialize(json::object{{"kind", "tool_calls"}, {"calls", json::array{call}}});
}

// Joins replies that are JSON already into one array, in the order given: {A, B} becomes [A,B],
// and an empty list becomes [], a script with no reply in it.
std::string script(const std::vector<std::string>& replies) {
  std::string out = "[";
  for (std::size_t i = 0; i < replies.size(); ++i) out += (i ? "," : "") + replies[i];
  return out + "]";
}

// Fixture for a server process, a scripted model server and a home directory of their own for each
// test. A test calls start() before it uses the other helpers, as model_ and serve_ are null until
// then. The helpers look at the result from two sides: call() and what builds on it ask the
// running server, while stored_events(), stored_row(), stored() and transcript() read its files
// directly. Several tests depend on the two disagreeing while the disk refuses writes.
class MessagesTest : public ::testing::Test {
 protected:
  // `extra`: more lines of the server's configuration.
  void start(const std::vector<std::string>& replies, const std::string& extra = "") {
    // The order matters: the model server must exist before its base URL can go into the
    // configuration, and the configuration must be on disk before the server process starts with
    // that home.
    model_ = std::make_unique<ModelServer>(script(replies));
    write_serve_config(home_.path(), model_->base_url(), extra);
    serve_ = std::make_unique<ServeProcess>(options());
  }

  // start() and restart() share these options, so a restarted server comes up on the same home,
  // with the store, transcripts and configuration the previous one left there.
  ServeOptions options() const {
    return ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path()};
  }

  // Asks the server to stop and requires exit status 0 before another one opens the same store.
  // The model server is not restarted, so model_->requests() goes on counting over both server
  // processes. A failed ASSERT leaves this helper but not the calling test, which then goes on
  // with the stopped server.
  void restart() {
    int status = serve_->stop();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << serve_->stderr_text();
    serve_ = std::make_unique<ServeProcess>(options());
  }

  fs::path sessions_dir() const { return home_.path() / "data" / "sessions"; }
  fs::path gate() const { return home_.path() / "gate"; }
  // The waiting loop tests for existence alone, so the content does not matter. The stream is a
  // temporary and is closed at the end of the statement.
  void open_gate() { std::ofstream(gate()) << "open"; }

  RawResponse call(std::string_view method, const std::string& target, const std::string& body = "") {
    return api_call(*serve_, method, target, body);
  }

  std::string create_session(const std::string& command_id, const std::string& extra = "") {
    return create_web_session(*serve_, command_id, extra);
  }

  RawResponse post(const std::string& session, const std::string& command_id, const std::string& text,
                   const std::string& extra = "") {
    json::object body{{"command_id", command_id}, {"text", text}};
    std::string text_body = json::serialize(body);
    // Puts the extra members before the closing brace of the serialized object:
    // {"command_id":"1-2","text":"hi"} with the extra "attachment_ids":[] becomes
    // {"command_id":"1-2","text":"hi","attachment_ids":[]}. They are taken as raw JSON, which lets
    // a test send values of any shape.
    if (!extra.empty()) text_body.insert(text_body.size() - 1, "," + extra);
    return call("POST", "/v1/sessions/" + session + "/messages", text_body);
  }

  // The default command id is the same for every call that does not name one. In
  // StopCancelsTheRunAndItsQueuedMessages the second stop therefore repeats the first one's id,
  // and it is still judged by the run that is current now.
  RawResponse stop(const std::string& session, const std::string& run_id,
                   const std::string& command_id = "2-1") {
    return call("POST", "/v1/sessions/" + session + "/stop",
                R"({"command_id":")" + command_id + R"(","run_id":")" + run_id + R"("})");
  }

  json::object session_record(const std::string& session) {
    auto r = call("GET", "/v1/sessions/" + session);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. After
    // a wrong status the body is still parsed, and a reply that is not a JSON object ends the test
    // with an exception.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).as_object();
  }

  // Waits for the stored events to satisfy `done`; the guard is generous,
  // the wait ends as soon as they do.
  std::vector<StoredEvent> wait_events(
      const std::string& session, const std::function<bool(const std::vector<StoredEvent>&)>& done) {
    std::vector<StoredEvent> events;
    // 1200 rounds of 50 ms give at least a minute before the wait gives up. The failure then lists
    // the event types seen and the server's stderr. ADD_FAILURE does not end the test, so the
    // caller goes on with the events read last and must be ready for one to be missing.
    for (int i = 0; i < 1200; ++i) {
      events = stored_events(session);
      if (done(events)) return events;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string seen;
    for (const auto& e : events) seen += e.type + " ";
    ADD_FAILURE() << "events never arrived; so far: " << seen << "\n" << serve_->stderr_text();
    return events;
  }

  // `runs` is the total of run.finished events in the session, not the number of new ones. After a
  // second message a test has to pass 2: with the default of 1 the first run's event would satisfy
  // the wait at once.
  std::vector<StoredEvent> wait_finished(const std::string& session, std::size_t runs = 1) {
    auto events = wait_events(
        session, [&](const std::vector<StoredEvent>& e) { return count(e, "run.finished") >= runs; });
    // The run's end puts the session back to idle just after its last event.
    for (int i = 0; i < 1200 && session_record(session).at("state") != "idle"; ++i) {
      // This second wait has the same bound of about a minute but ends without a failure of its
      // own, so a test that depends on the idle state checks it again. A session that ends as
      // "interrupted" would use up the whole bound. The events returned were read before this
      // wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return events;
  }

  static std::size_t count(const std::vector<StoredEvent>& events, const std::string& type) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.type == type;
    return n;
  }
  // The pointer leads into the vector passed in and holds as long as that vector lives unchanged,
  // so callers keep the events in a named variable rather than pass a temporary. With no event of
  // the type the result is nullptr.
  static const StoredEvent* first(const std::vector<StoredEvent>& events, const std::string& type) {
    for (const auto& e : events) {
      if (e.type == type) return &e;
    }
    return nullptr;
  }

  // Reads the database file itself, beside the running server, so it shows what has been written
  // there. history_types() asks the server instead and can list events that the store has refused.
  std::vector<StoredEvent> stored_events(const std::string& session) {
    return read_stored_events(home_.path() / "data" / "surface-api" / "store.sqlite3", session);
  }

  // A statement on the live store from outside the server, the way a
  // failing disk would look to it: triggers that refuse writes.
  void exec_on_store(const std::string& sql) {
    auto db = SqliteDb::open(home_.path() / "data" / "surface-api" / "store.sqlite3");
    ASSERT_TRUE(db) << db.error().message();
    // The server may be writing to the same database at this moment. With a busy timeout SQLite
    // waits up to 5 seconds for the lock instead of failing at once.
    ASSERT_TRUE((*db)->set_busy_timeout(5000));
    // A trigger created here becomes part of the database schema, so it acts on the server's
    // connection as well and stays after this connection closes, until a test drops it.
    auto st = (*db)->exec(sql);
    ASSERT_TRUE(st) << st.error().message();
  }

  // The session's row as the store holds it now: "state|run_id".
  std::string stored_row(const std::string& session) {
    auto db = SqliteDb::open(home_.path() / "data" / "surface-api" / "store.sqlite3");
    // Failures come back as text in place of the row, so the comparison in the calling test fails
    // and shows the reason.
    if (!db) return db.error().message();
    (void)(*db)->set_busy_timeout(5000);
    auto stmt = (*db)->prepare("SELECT state, run_id FROM sessions WHERE id=?1");
    if (!stmt || !stmt->bind_text(1, session)) return "no statement";
    auto row = stmt->step();
    if (!row || !*row) return "no row";
    // A NULL run_id is spelled out: a session at rest reads "idle|NULL", one with a run reads
    // "running|" and the run's id.
    return stmt->column_text(0).value() + "|" + stmt->column_optional_text(1).value().value_or("NULL");
  }

  // The types of the events the history route lists for the session.
  std::vector<std::string> history_types(const std::string& session) {
    std::vector<std::string> out;
    auto r = call("GET", "/v1/sessions/" + session + "/history");
    EXPECT_EQ(r.status, 200) << r.body;
    // An error reply has no "events" member, and looking it up would throw, so the list stays
    // empty after the failed expectation.
    if (r.status != 200) return out;
    const json::value history = json::parse(r.body);
    for (const auto& e : history.at("events").as_array()) out.emplace_back(e.at("type").as_string());
    return out;
  }

  // Loads the store from disk into a copy that later writes of the server do not change. If it
  // cannot be opened, the failure is recorded and an empty store is returned. On the result,
  // messages[id] creates an empty list for an unknown session, which is why tests can use it to
  // show that nothing was stored.
  Store stored() {
    auto opened = open_store(home_.path() / "data" / "surface-api");
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(opened->store) : Store{};
  }

  // Reads the session's .jsonl file, not the server's view of it. A file that cannot be read is
  // recorded as a failure and gives an empty list, so callers check the list before they take its
  // last record.
  std::vector<Rec> transcript(const std::string& session) {
    auto records = read_log_lines(sessions_dir() / (session + ".jsonl"), std::cerr);
    EXPECT_TRUE(records) << records.error().message();
    return records ? *records : std::vector<Rec>{};
  }

  // The run's `done` record keeps the reply it had streamed; no reply record
  // does, so the model never reads it back as its own.
  void expect_cut_reply_kept(const std::string& session, const std::string& text,
                             const std::string& reasoning) {
    std::vector<Rec> records = transcript(session);
    ASSERT_FALSE(records.empty());
    const auto* done = records.back().get_if<Rec::Done>();
    ASSERT_NE(done, nullptr);
    // The transcript says "error" for a stopped run as well as for a failed one. It is the
    // run.finished event that tells them apart, with "cancelled" after a stop and "error" after a
    // failure, and each calling test checks that itself.
    EXPECT_EQ(done->status, "error");
    EXPECT_EQ(done->partial_text, text);
    EXPECT_EQ(done->partial_reasoning, reasoning);
    // Looks through the whole transcript, so the helper fits a session in which no run has
    // answered yet. Called after a later run had finished its reply, it would find that reply and
    // fail.
    EXPECT_TRUE(std::none_of(records.begin(), records.end(),
                             [](const Rec& r) { return r.get_if<Rec::Assistant>() != nullptr; }));
  }

  // Members are destroyed in reverse order: first the server process, then the model server it
  // talks to, and last the directory that holds the server's files. Reordering them would pull the
  // directory or the model away from a server that is still running.
  TempDir home_;
  std::unique_ptr<ModelServer> model_;
  std::unique_ptr<ServeProcess> serve_;
};

// Gives each user record as "source:text" with the text untouched, so "  Привет  " posted over the
// API reads "surface:  Привет  ". Records of every source are included, while posted_texts() keeps
// the two sources that come from posts.
std::vector<std::string> user_sources(const std::vector<Rec>& records) {
  std::vector<std::string> out;
  for (const Rec& r : records) {
    if (const auto* u = r.get_if<Rec::User>()) out.push_back(u->source + ":" + u->text);
  }
  return out;
}

std::string json_field(const json::value& v, const char* name) {
  // A missing member and one that is not a string both give "", so an expected value of "" would
  // not tell them from an empty string. The value itself must be an object, otherwise as_object()
  // throws.
  const json::value* f = v.as_object().if_contains(name);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

// The texts of the user's messages as runs took them: "surface" (the message
// a run started with) and "surface-steer" (read while a run went on).
std::vector<std::string> posted_texts(const std::vector<Rec>& records) {
  std::vector<std::string> out;
  for (const Rec& r : records) {
    const auto* u = r.get_if<Rec::User>();
    if (u && (u->source == "surface" || u->source == "surface-steer")) out.push_back(u->text);
  }
  return out;
}

// The run ids of the events of `type`, in order.
std::vector<std::string> runs_of(const std::vector<StoredEvent>& events, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // An event without a run id gives "" rather than being left out, so the result has as many
    // entries as there are events of the type. Comparing the list for run.started with the one for
    // run.finished checks order, number and identity at once.
    if (e.type == type) out.push_back(e.run_id.value_or(""));
  }
  return out;
}

TEST_F(MessagesTest, AnAppliedMessageStartsARunThatEndsIdle) {
  start({text_reply("Готово")});
  const std::string session = create_session("1-1");
  auto r = post(session, "1-2", "  Привет  ");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto reply = json::parse(r.body).as_object();
  const std::string message_id(reply.at("message_id").as_string());
  const std::string run_id(reply.at("run_id").as_string());
  // The whole body is compared as text, which also fixes the order of the members and that there
  // are no others. The ids are new each time, so they are read from the reply first and put into
  // the expected string.
  EXPECT_EQ(r.body,
            R"({"message_id":")" + message_id + R"(","run_id":")" + run_id + R"(","state":"applied"})");
  // 36 is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(run_id.size(), 36u);
  EXPECT_NE(run_id, message_id);

  auto events = wait_finished(session);
  const StoredEvent* applied = first(events, "message.applied");
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->run_id, run_id);
  EXPECT_EQ(json::serialize(applied->fields),
            R"({"message_id":")" + message_id + R"(","text":"  Привет  "})");
  // Being applied comes before anything the run reports, so a client that reads the events from
  // the start sees the message before the run's own events.
  EXPECT_EQ(events.front().type, "message.applied");
  const StoredEvent* finished = first(events, "run.finished");
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->run_id, run_id);
  EXPECT_EQ(json_field(finished->fields, "status"), "ok");

  auto record = session_record(session);
  EXPECT_EQ(record.at("state"), "idle");
  EXPECT_TRUE(record.at("run_id").is_null());
  EXPECT_EQ(user_sources(transcript(session)), (std::vector<std::string>{"surface:  Привет  "}));
  // The model saw the text as sent, untrimmed.
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("  Привет  "), std::string::npos);

  // The store keeps the message and the command's answer.
  restart();
  Store s = stored();
  ASSERT_EQ(s.messages[session].size(), 1u);
  EXPECT_EQ(s.messages[session][0].state, MessageState::kApplied);
  EXPECT_EQ(s.messages[session][0].text, "  Привет  ");
  // The stored answer is compared with the body of the first reply as it was sent. It is this
  // record that lets a later server answer a repeat of the command.
  EXPECT_EQ(json::serialize(s.commands.at("1-2")), r.body);
}

// Other clients list a session from the global stream alone: it is
// announced when made, and its first message names it there, as its
// transcript will; a later message keeps that name.
TEST_F(MessagesTest, TheGlobalStreamAnnouncesANewSessionAndTheTitleOfItsFirstMessage) {
  start({text_reply("раз"), text_reply("два")});
  // Opened without a session id, this is the stream across sessions. It is opened before the
  // session is made, so that the announcement of the session can be awaited on it.
  SessionEvents updates(serve_->port(), serve_->token());
  const std::string session = create_session("1-1");
  json::value made = updates.next("session.updated");
  ASSERT_FALSE(made.is_null());
  EXPECT_EQ(made.at("session").at("id"), session.c_str());
  // Until the first message the title is absent from the record, not present and empty.
  EXPECT_EQ(made.at("session").as_object().count("title"), 0u);

  ASSERT_EQ(post(session, "1-2", "  почини   сборку\nи тесты ").status, 202);
  // Reads updates until the one that shows the session idle again, and every one on the way must
  // carry the title. The title is the message with its outer whitespace removed and each inner run
  // of it, the newline included, made a single space. A null update means the stream gave nothing
  // more, and ends the test.
  for (;;) {
    json::value update = updates.next("session.updated");
    ASSERT_FALSE(update.is_null()) << serve_->stderr_text();
    const json::object& record = update.at("session").as_object();
    EXPECT_EQ(record.at("title"), "почини сборку и тесты");
    if (record.at("state") == "idle") break;
  }
  ASSERT_EQ(post(session, "1-3", "другое").status, 202);
  json::value later = updates.next("session.updated");
  ASSERT_FALSE(later.is_null());
  EXPECT_EQ(later.at("session").at("title"), "почини сборку и тесты");
  EXPECT_EQ(session_record(session).at("title"), "почини сборку и тесты");
}

TEST_F(MessagesTest, ARunsNotesGoToTheServersOutputNotIntoItsEvents) {
  // The first model call fails before any data: the run notes its repeat.
  start({R"({"kind":"status","status":500,"body":"сбой"})", text_reply("Готово")});
  const std::string session = create_session("5-1");
  ASSERT_EQ(post(session, "5-2", "Привет").status, 202);
  auto events = wait_finished(session);
  const StoredEvent* finished = first(events, "run.finished");
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(json_field(finished->fields, "status"), "ok");
  EXPECT_EQ(count(events, "notice"), 0u);
  // Matched up to the opening parenthesis, so the cause given inside it is left open. Together
  // with the count of zero above, this shows that the note went to standard output and did not
  // become a "notice" event.
  EXPECT_NE(serve_->stdout_text().find("[brelk] запрос сорвался до первых данных ("), std::string::npos)
      << serve_->stdout_text();
}

TEST_F(MessagesTest, AFailedRunIsInItsEventsAndTheHistoryHoldsTranscriptRolesOnly) {
  const std::string refused = R"({"kind":"status","status":400,"body":"нет такой модели"})";
  // The second run has to end "ok", so both refusals are used up by then and the third reply is
  // the one it gets.
  start({refused, refused, text_reply("Готово")});
  const std::string session = create_session("6-1");
  ASSERT_EQ(post(session, "6-2", "раз").status, 202);
  wait_finished(session);
  ASSERT_EQ(post(session, "6-3", "два").status, 202);
  wait_finished(session, 2);
  RawResponse r = call("GET", "/v1/sessions/" + session + "/history");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object history = json::parse(r.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : history) keys.emplace_back(kv.key());
  // The list of keys is exact: "running", which the history has while a run is going on, must be
  // absent once the session is idle. The order is compared too, as a JSON object here keeps its
  // members in the order they came.
  EXPECT_EQ(keys, (std::vector<std::string>{"cursor", "events", "messages"}));
  std::vector<std::string> roles;
  for (const json::value& m : history.at("messages").as_array()) {
    roles.emplace_back(m.at("role").as_string());
    EXPECT_TRUE(m.as_object().contains("seq")) << json::serialize(m);
  }
  // Two posts and one reply: the failed first run leaves its user message but no message in the
  // history that tells of the failure. That is found in "events", where the first run.finished has
  // the status "error".
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "user", "assistant"}));
  std::vector<std::string> ends;
  for (const json::value& e : history.at("events").as_array()) {
    if (e.at("type") == "run.finished") ends.emplace_back(e.at("status").as_string());
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"error", "ok"}));
}

TEST_F(MessagesTest, ARepeatAnswersWhatTheFirstPostAnswered) {
  start({text_reply("один")});
  const std::string session = create_session("1-1");
  auto first_post = post(session, "1-2", "текст");
  ASSERT_EQ(first_post.status, 202) << first_post.body;
  wait_finished(session);

  // A repeat gets the same body but status 200 instead of 202, which tells the client that nothing
  // new was taken on. The event and request counts below confirm that no second run started.
  auto again = post(session, "1-2", "текст");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first_post.body);
  // The second text differs from the first post by one trailing space. The payload is compared
  // exactly, without trimming, so this is a conflict as well.
  for (const std::string& other : {std::string("другой текст"), std::string("текст ")}) {
    auto conflict = post(session, "1-2", other);
    EXPECT_EQ(conflict.status, 409) << other;
    EXPECT_EQ(
        conflict.body,
        R"({"error":{"code":"idempotency_conflict","message":"command_id reused with different payload"}})");
  }
  EXPECT_EQ(count(stored_events(session), "message.applied"), 1u);
  EXPECT_EQ(model_->requests().size(), 1u);
}

TEST_F(MessagesTest, RequestsThatCannotBeAMessage) {
  start({});
  const std::string session = create_session("1-1");
  const std::string invalid = R"({"error":{"code":"invalid","message":"invalid id or empty message"}})";
  struct Case {
    std::string session;
    std::string command_id;
    std::string text;
    std::string extra;
    int status;
    std::string body;
  } cases[] = {
      {"abc", "1-2", "hi", "", 400, invalid},
      {"1-2-3", "1-2", "hi", "", 400, invalid},
      {session, "-12", "hi", "", 400, invalid},
      {session, "urn:uuid:", "hi", "", 400, invalid},
      {session, "1-2", " \t\n\u3000 ", "", 400, invalid},
      {session, "1-2", "", R"("attachment_ids":[])", 400, invalid},
      // An unknown id with a valid form is looked for, and not found.
      {kUnknown, "1-2", "hi", "", 404,
       R"({"error":{"code":"not_found","message":"session not found"}})"},
      {session, "1-2", "", R"("attachment_ids":["a1"])", 400,
       R"({"error":{"code":"not_found","message":"attachment not found in session"}})"},
      {session, "1-2", "hi", R"("attachment_ids":["a1","a1"])", 400,
       R"({"error":{"code":"invalid","message":"duplicate attachment id"}})"},
  };
  // Most cases use the same command id "1-2" with different payloads. That works only because a
  // refused request does not spend its id: otherwise a later case would be answered 409 for reuse
  // instead of with its own error.
  for (const Case& c : cases) {
    auto r = post(c.session, c.command_id, c.text, c.extra);
    EXPECT_EQ(r.status, c.status) << c.session << " " << c.command_id << " " << c.text;
    EXPECT_EQ(r.body, c.body) << c.session << " " << c.command_id;
  }
  // These bodies lack a required field, have one of the wrong type or are not an object, and get
  // 422. The cases above have the right shape but unacceptable values, and get 400 or 404.
  for (std::string body :
       {R"({"text":"hi"})", R"({"command_id":"1-2"})", R"({"command_id":1,"text":"hi"})",
        R"({"command_id":"1-2","text":"hi","attachment_ids":"a"})",
        R"({"command_id":"1-2","text":"hi","attachment_ids":[1]})", "[]"}) {
    EXPECT_EQ(call("POST", "/v1/sessions/" + session + "/messages", body).status, 422) << body;
  }
  EXPECT_EQ(session_record(session).at("state"), "idle");
  EXPECT_TRUE(stored_events(session).empty());
  EXPECT_TRUE(model_->requests().empty());
}

TEST_F(MessagesTest, CommandIdsSpentElsewhereAreRefusedBeforeAnythingChanges) {
  start({text_reply("ok")});
  const std::string a = create_session("1-1");
  const std::string b = create_session("1-2");
  ASSERT_EQ(post(a, "1-3", "first").status, 202);
  wait_finished(a);
  // A transcript the server has not seen: a refused post must not adopt it.
  const std::string disk = "1700000000-77";
  // Written straight into the sessions directory, so no request has told the server of it. A post
  // that were accepted would adopt it into the store, as
  // ATranscriptOfTheCommandLineIsAdoptedAndRun shows.
  write_transcript(sessions_dir() / (disk + ".jsonl"), {meta(), user("old")});

  struct Case {
    std::string session;
    std::string command_id;
    std::string extra;
    int status;
  } cases[] = {
      {b, "1-3", "", 409},     // a message of another session
      {b, "1-1", "", 409},     // a session create
      {disk, "1-3", "", 409},  // before the transcript is adopted
      {b, "1-4", R"("attachment_ids":["x","y","x"])", 400},
  };
  // The first round asks the server that took the commands, the second a new one that knows them
  // from the store alone. The refusals have to be the same in both, and so does the stored state
  // after them.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto r = post(c.session, c.command_id, "again", c.extra);
      EXPECT_EQ(r.status, c.status) << c.session << " " << c.command_id << " " << r.body;
    }
    EXPECT_EQ(session_record(b).at("state"), "idle");
    Store s = stored();
    EXPECT_EQ(s.messages[a].size(), 1u);
    EXPECT_TRUE(s.messages[b].empty());
    EXPECT_FALSE(s.sessions.contains(disk));
    // The post with a duplicate attachment was refused for its content, so its command id must not
    // be recorded. In the second round the same id is refused with 400 again and not treated as a
    // repeat.
    EXPECT_FALSE(s.commands.contains("1-4"));
    if (round == 0) restart();
  }
  EXPECT_EQ(model_->requests().size(), 1u);
}

TEST_F(MessagesTest, WhileARunIsActiveMessagesJoinIt) {
  start({gated_call(gate()), text_reply("учёл")});
  const std::string session = create_session("1-1");
  auto applied = post(session, "1-2", "начни");
  ASSERT_EQ(applied.status, 202) << applied.body;
  const std::string run_id(json::parse(applied.body).at("run_id").as_string());
  // Waits until the model has received the first request, which is then fixed without the second
  // message. The tool call it is answered with holds the run at the gate, so the next post is
  // certain to meet an active run.
  model_->wait_for_requests(1);

  auto accepted = post(session, "1-3", "и ещё вот это");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  auto reply = json::parse(accepted.body).as_object();
  EXPECT_EQ(reply.at("run_id"), run_id.c_str());
  EXPECT_EQ(reply.at("state"), "accepted");
  // A listing in between leaves the running state alone.
  EXPECT_EQ(call("GET", "/v1/sessions").status, 200);
  EXPECT_EQ(session_record(session).at("state"), "running");
  open_gate();

  auto events = wait_finished(session);
  const StoredEvent* queued = first(events, "message.accepted");
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->run_id, run_id);
  EXPECT_EQ(json_field(queued->fields, "text"), "и ещё вот это");
  EXPECT_EQ(count(events, "run.finished"), 1u);
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second message is absent from the request made before it was posted and present in the one
  // after the tool. The run took it between two model calls, without a new run starting.
  EXPECT_EQ(requests[0].body.find("и ещё вот это"), std::string::npos);
  EXPECT_NE(requests[1].body.find("и ещё вот это"), std::string::npos);
  EXPECT_EQ(user_sources(transcript(session)),
            (std::vector<std::string>{"surface:начни", "surface-steer:и ещё вот это"}));

  // The run announced the message as it took it: under the run, after the
  // step it waited behind, before the reply that read it.
  const std::string message_id(reply.at("message_id").as_string());
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.type);
  std::vector<std::size_t> applied_at;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].type == "message.applied") applied_at.push_back(i);
  }
  ASSERT_EQ(applied_at.size(), 2u) << ::testing::PrintToString(types);
  const StoredEvent& taken = events[applied_at[1]];
  EXPECT_EQ(taken.run_id, run_id);
  EXPECT_EQ(json::serialize(taken.fields),
            R"({"message_id":")" + message_id + R"(","text":"и ещё вот это"})");
  // For a type that does not occur this gives types.size(), which is past every real position, so
  // the "less than" check on tool.completed below fails instead of passing by chance.
  const auto at = [&](const std::string& type) {
    return static_cast<std::size_t>(std::find(types.begin(), types.end(), type) - types.begin());
  };
  const auto last_usage =
      static_cast<std::size_t>(types.rend() - std::find(types.rbegin(), types.rend(), "usage")) - 1;
  EXPECT_LT(at("tool.completed"), applied_at[1]) << ::testing::PrintToString(types);
  EXPECT_LT(applied_at[1], last_usage) << ::testing::PrintToString(types);
  // Taken, it is applied: a repeat says so, and the store keeps it.
  EXPECT_EQ(json::parse(post(session, "1-3", "и ещё вот это").body).at("state"), "applied");
  restart();
  Store s = stored();
  ASSERT_EQ(s.messages[session].size(), 2u);
  EXPECT_EQ(s.messages[session][1].state, MessageState::kApplied);
}

// One streamed chunk of a chat completion whose delta is `delta`.
std::string sse_chunk(const json::object& delta) {
  // The result is one server-sent event: a "data: " line with the JSON, ended by an empty line. A
  // null finish_reason says that more of the reply is to follow.
  json::object choice{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}};
  return "data: " + json::serialize(json::object{{"choices", json::array{choice}}}) + "\n\n";
}

// The history's messages as "role:content", a stopped one as "stopped:content|reasoning".
std::vector<std::string> history_lines(const json::value& history) {
  std::vector<std::string> out;
  for (const auto& m : history.at("messages").as_array()) {
    const json::object& o = m.as_object();
    // Content that is not a string counts as empty, so such a message still takes its place in the
    // list. A reply cut off after streaming "Половина" with the reasoning "думаю" reads
    // "stopped:Половина|думаю".
    const std::string content = o.at("content").is_string() ? std::string(o.at("content").as_string())
                                                            : "";
    if (o.contains("stopped")) {
      EXPECT_EQ(o.at("stopped"), true);
      EXPECT_EQ(o.at("role"), "assistant");
      out.push_back("stopped:" + content + "|" + json_field(m, "reasoning"));
    } else {
      out.push_back(std::string(o.at("role").as_string()) + ":" + content);
    }
  }
  return out;
}

TEST_F(MessagesTest, AStopKeepsWhatTheReplyHadStreamedWhereItStood) {
  const std::string cut = "Половина ответа, дальше";
  json::array frames{sse_chunk({{"role", "assistant"}, {"content", ""}}),
                     sse_chunk({{"reasoning", "думаю"}}), sse_chunk({{"content", cut}})};
  // The reply stalls after what it streamed, until the stop ends the call.
  const std::string stalled = json::serialize(
      json::object{{"kind", "sse"}, {"frames", frames}, {"stall_ms", 100000}});
  start({stalled, text_reply("Второй ответ")});
  const std::string session = create_session("1-1");
  auto applied = post(session, "1-2", "долгий ответ");
  ASSERT_EQ(applied.status, 202) << applied.body;
  const std::string run_id(json::parse(applied.body).at("run_id").as_string());
  auto history = [&] {
    auto r = call("GET", "/v1/sessions/" + session + "/history");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  };
  // The stop must not come before the server has taken in all the frames, or the text kept would
  // depend on timing. The history's "running" member shows the reply so far, so the test waits
  // until that equals the whole cut text.
  ASSERT_TRUE(wait_until([&] {
    const json::value now = history();
    const json::value* running = now.as_object().if_contains("running");
    return running && running->at("text") == cut.c_str();
  }));
  ASSERT_EQ(stop(session, run_id).status, 200);
  auto events = wait_finished(session);
  // The event says "cancelled", as a stop was asked for, while the transcript's closing record
  // checked next says "error".
  EXPECT_EQ(json_field(first(events, "run.finished")->fields, "status"), "cancelled");

  expect_cut_reply_kept(session, cut, "думаю");
  const std::vector<std::string> stopped = {"user:долгий ответ", "stopped:" + cut + "|думаю"};
  EXPECT_EQ(history_lines(history()), stopped);

  // Kept across a restart, and the next run's exchange follows it, while the
  // model never sees the cut-off text as something it said.
  restart();
  EXPECT_EQ(history_lines(history()), stopped);
  ASSERT_EQ(post(session, "1-3", "а теперь это").status, 202);
  wait_finished(session, 2);
  EXPECT_EQ(history_lines(history()),
            (std::vector<std::string>{"user:долгий ответ", "stopped:" + cut + "|думаю",
                                      "user:а теперь это", "assistant:Второй ответ"}));
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The cut text was in the history when the second run started, yet the second request does not
  // contain it. The reply is kept for the reader and left out of what the model is given.
  EXPECT_EQ(requests[1].body.find(cut), std::string::npos);
}

// A run that fails after its reply began streaming (here the model closes
// the stream with neither finish_reason nor [DONE]) keeps what streamed, as a
// stop does, and its end says why.
TEST_F(MessagesTest, AFailureAfterStreamingKeepsWhatTheReplyHadStreamed) {
  const std::string cut = "Половина ответа, дальше";
  json::array frames{sse_chunk({{"role", "assistant"}, {"content", ""}}),
                     sse_chunk({{"reasoning", "думаю"}}), sse_chunk({{"content", cut}})};
  start({json::serialize(json::object{{"kind", "sse"}, {"frames", frames}})});
  const std::string session = create_session("1-1");
  ASSERT_EQ(post(session, "1-2", "долгий ответ").status, 202);
  auto events = wait_finished(session);
  const json::value& finished = first(events, "run.finished")->fields;
  EXPECT_EQ(json_field(finished, "status"), "error");
  // The number in the message is std::string::size(), which counts UTF-8 bytes: the cut text has
  // 20 Cyrillic letters of two bytes each plus two spaces and a comma, so 43.
  EXPECT_EQ(json_field(finished, "error"),
            "стрим оборван после " + std::to_string(cut.size()) +
                " символов: сервер закрыл ответ без finish_reason и [DONE] — ответ неполный");

  expect_cut_reply_kept(session, cut, "думаю");
  auto r = call("GET", "/v1/sessions/" + session + "/history");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<std::string> lines = history_lines(json::parse(r.body));
  // At least two lines, as the test leaves open what may follow the kept reply. ASSERT, because
  // the lines below index the list.
  ASSERT_GE(lines.size(), 2u) << r.body;
  EXPECT_EQ(lines[0], "user:долгий ответ");
  EXPECT_EQ(lines[1], "stopped:" + cut + "|думаю");
  // One request in all: once data has streamed the call is not repeated, unlike the failure before
  // any data in ARunsNotesGoToTheServersOutputNotIntoItsEvents.
  EXPECT_EQ(model_->requests().size(), 1u);
}

// The text the content deltas of `events` carry, in order.
std::string delta_text(const std::vector<json::value>& events) {
  std::string out;
  for (const json::value& e : events) {
    // Reasoning arrives in deltas of the same type with another kind, so the kind has to be
    // checked as well. Without it the reasoning would be mixed into the answer.
    if (e.at("type") == "assistant.delta" && json_field(e, "kind") == "content")
      out += json_field(e, "text");
  }
  return out;
}

// The events of `stream` up to the end of the run.
std::vector<json::value> until_finished(SessionEvents& stream) {
  // Collects from wherever the stream stands now, the run.finished event included as the last
  // element. If the stream gives a null event first, the failure is recorded and what had arrived
  // is returned.
  std::vector<json::value> out;
  for (;;) {
    json::value e = stream.next();
    if (e.is_null()) {
      ADD_FAILURE() << "the stream ended before the run did";
      return out;
    }
    out.push_back(e);
    if (e.at("type") == "run.finished") return out;
  }
}

TEST_F(MessagesTest, AReloadOrReconnectAtAnyDeltaOfAnAnswerShowsItWhole) {
  const std::vector<std::string> pieces = {"Стра", "ница ", "номер ", "49", " и ", "ещё ", "текст."};
  std::string whole;
  for (const auto& p : pieces) whole += p;
  // Each piece waits for its own file, so the test decides where the
  // stream stands when a page reloads.
  json::array frames{sse_chunk({{"role", "assistant"}, {"content", ""}})};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The frame for pieces[i] is held back until the file "piece-i" exists in the home directory.
    // Creating the files one at a time lets the loop below move the answer on by exactly one
    // delta.
    frames.push_back(
        json::object{{"text", sse_chunk({{"content", pieces[i]}})},
                     {"await_file", (home_.path() / ("piece-" + std::to_string(i))).string()}});
  }
  frames.push_back(json::object{
      {"text", "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"},
      {"await_file", (home_.path() / "finish").string()}});
  frames.push_back(json::value(
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":7,\"total_tokens\":10}}\n\n"));
  frames.push_back(json::value("data: [DONE]\n\n"));
  start({json::serialize(json::object{{"kind", "sse"}, {"frames", frames}})});
  const std::string session = create_session("1-1");
  SessionEvents watcher(serve_->port(), serve_->token(), session);
  // The watcher is connected before the message is posted, so it sees the run from its start. It
  // sets the pace for the loop: a piece counts as streamed once the watcher has received its
  // delta.
  ASSERT_TRUE(watcher.wait_head());
  ASSERT_EQ(post(session, "1-2", "длинный ответ").status, 202);
  ASSERT_TRUE(watcher.next("run.started").is_object());

  struct Reload {
    std::string shown;  // what the history showed of the answer
    std::unique_ptr<SessionEvents> stream;
  };
  std::vector<Reload> reloads;
  std::vector<json::value> seen;  // the watcher's deltas so far
  // k counts the pieces already streamed. With seven pieces it runs from 0 to 7, so the reloads
  // cover the point before the first delta and the one after the last. Each round adds a page and
  // a reader, 16 in the end.
  for (std::size_t k = 0; k <= pieces.size(); ++k) {
    // A page reloads here: it reads the history, the answer streams on,
    // and only then is its stream opened from the history's cursor.
    const json::value history = json::parse(call("GET", "/v1/sessions/" + session + "/history").body);
    const json::value* running = history.as_object().if_contains("running");
    // The run cannot have ended yet, even at k = 7: the closing frame waits for the file "finish",
    // which is created after the loop.
    ASSERT_NE(running, nullptr) << k;
    // The text shown and the cursor must belong to the same moment. If the cursor were ahead, a
    // stream opened from it would skip a delta. If it were behind, the stream would repeat one
    // that the text already has.
    EXPECT_EQ(running->at("seq"), history.at("cursor")) << k;
    Reload page{json_field(*running, "text"), nullptr};
    // A reader that lost its connection here comes back from the last event it saw.
    const std::uint64_t last_seen = seen.empty() ? history.at("cursor").to_number<std::uint64_t>()
                                                 : seen.back().at("seq").to_number<std::uint64_t>();
    Reload reader{delta_text(seen), nullptr};
    // The next piece is released between reading the history and opening the page's stream, the
    // gap in which a delta could get lost. At k = 2 the page shows "Страница ", and then "номер "
    // is streamed. The page's stream, opened from the older cursor, has to begin with "номер ". At
    // k = 7 there is no piece left to release.
    if (k < pieces.size()) {
      std::ofstream(home_.path() / ("piece-" + std::to_string(k))) << "go";
      seen.push_back(watcher.next("assistant.delta"));
      ASSERT_TRUE(seen.back().is_object()) << k;
    }
    page.stream = std::make_unique<SessionEvents>(serve_->port(), serve_->token(), session,
                                                  history.at("cursor").to_number<std::uint64_t>());
    // The reader's position comes from the last delta the watcher received before this round's
    // piece, so it too misses that piece and must get it by replay.
    reader.stream = std::make_unique<SessionEvents>(serve_->port(), serve_->token(), session, last_seen);
    ASSERT_TRUE(page.stream->wait_head());
    ASSERT_TRUE(reader.stream->wait_head());
    reloads.push_back(std::move(page));
    reloads.push_back(std::move(reader));
  }
  std::ofstream(home_.path() / "finish") << "go";
  for (std::size_t i = 0; i < reloads.size(); ++i) {
    Reload& r = reloads[i];
    // What was shown at the reload and the content deltas from the stream must add up to the whole
    // answer, with nothing missing and nothing twice. Pages have even and readers odd indexes, so
    // i / 2 in the message is the round k.
    EXPECT_EQ(r.shown + delta_text(until_finished(*r.stream)), whole)
        << (i % 2 ? "reader " : "page ") << i / 2;
  }
}

// A tool a stop ends is reported as ended, live and in the history.
TEST_F(MessagesTest, AStopDuringAToolEndsTheToolAsStopped) {
  start({gated_call(gate()), text_reply("не дойдёт")});
  const std::string session = create_session("1-1");
  SessionEvents live(serve_->port(), serve_->token(), session);
  ASSERT_TRUE(live.wait_head());
  auto applied = post(session, "1-2", "долгая задача");
  ASSERT_EQ(applied.status, 202) << applied.body;
  const std::string run_id(json::parse(applied.body).at("run_id").as_string());
  // The stop is sent after the live stream has told of the tool's start, so it meets a running
  // tool and not the model call before it. The gate is not opened in this test.
  const json::value started = live.next("tool.started");
  ASSERT_TRUE(started.is_object());
  ASSERT_EQ(stop(session, run_id).status, 200);

  const std::vector<json::value> rest = until_finished(live);
  std::vector<std::string> types;
  for (const auto& e : rest) types.emplace_back(e.at("type").as_string());
  // The list is exact: between the tool's start and the end of the run there is one tool.completed
  // and nothing else. It names the same call as tool.started, so a client can close the entry it
  // had opened.
  EXPECT_EQ(types, (std::vector<std::string>{"tool.completed", "run.finished"}));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].at("call_id"), started.at("call_id"));
  EXPECT_EQ(rest[0].at("exit"), -1);
  EXPECT_EQ(rest[0].at("preview"), "cancelled");
  EXPECT_EQ(json_field(rest[1], "status"), "cancelled");

  // After a reload: the history holds the tool's result as the stop left it.
  wait_finished(session);
  const json::value history = json::parse(call("GET", "/v1/sessions/" + session + "/history").body);
  // Points into `history`, which is const and lives to the end of the test. If there were several
  // tool messages the last one would be kept.
  const json::object* result = nullptr;
  for (const auto& m : history.at("messages").as_array()) {
    if (m.at("role") == "tool") result = &m.as_object();
  }
  ASSERT_NE(result, nullptr) << json::serialize(history);
  EXPECT_EQ(result->at("tool_call_id"), started.at("call_id"));
  EXPECT_EQ(result->at("exit"), -1);
  EXPECT_EQ(result->at("content"), "cancelled");
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool.completed"), 1);
}

TEST_F(MessagesTest, StopCancelsTheRunAndItsQueuedMessages) {
  start({gated_call(gate()), text_reply("не дойдёт")});
  const std::string session = create_session("1-1");
  auto applied = post(session, "1-2", "долгая задача");
  ASSERT_EQ(applied.status, 202) << applied.body;
  const std::string run_id(json::parse(applied.body).at("run_id").as_string());
  model_->wait_for_requests(1);
  ASSERT_EQ(post(session, "1-3", "в очередь").status, 202);
  ASSERT_EQ(post(session, "1-4", "и это").status, 202);

  // The stop does not wait for the gate: the run's tool is ended with it.
  auto stopped = stop(session, run_id);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  // The reply to the stop shows the state in between: "stopping", with the run id still set. The
  // id goes away when the run has ended, as the record below shows.
  EXPECT_EQ(stopped.body,
            R"({"id":")" + session +
                R"(","surface":"web","title":"долгая задача","state":"stopping","run_id":")" + run_id +
                R"("})");

  auto events = wait_finished(session);
  const StoredEvent* finished = first(events, "run.finished");
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->run_id, run_id);
  EXPECT_EQ(json_field(finished->fields, "status"), "cancelled");
  auto record = session_record(session);
  EXPECT_EQ(record.at("state"), "idle");
  EXPECT_TRUE(record.at("run_id").is_null());
  // The run has ended, so its id is no longer the session's current one and a second stop is a
  // conflict rather than a silent success.
  auto gone = stop(session, run_id);
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body, R"({"error":{"code":"conflict","message":"run_id is not current"}})");
  EXPECT_EQ(model_->requests().size(), 1u);

  restart();
  Store s = stored();
  // Three messages: the first was taken by the run, the other two were waiting behind it and are
  // cancelled with it. A run that ends without a stop hands its waiting messages to the next run
  // instead.
  ASSERT_EQ(s.messages[session].size(), 3u);
  EXPECT_EQ(s.messages[session][0].state, MessageState::kApplied);
  EXPECT_EQ(s.messages[session][1].state, MessageState::kCancelled);
  EXPECT_EQ(s.messages[session][2].state, MessageState::kCancelled);
  // The stop cancelled them: no run started for them.
  auto kept = stored_events(session);
  EXPECT_EQ(runs_of(kept, "run.started"), std::vector<std::string>{run_id});
  EXPECT_EQ(runs_of(kept, "run.finished"), std::vector<std::string>{run_id});
  EXPECT_EQ(count(kept, "message.applied"), 1u);
  // A repeat reports the state the message has now.
  EXPECT_EQ(json::parse(post(session, "1-3", "в очередь").body).at("state"), "cancelled");
}

TEST_F(MessagesTest, StopRefusals) {
  start({});
  const std::string session = create_session("1-1");
  const std::string invalid = R"({"error":{"code":"invalid","message":"invalid id"}})";
  // The cases also show the order of the checks. The forms of all three ids come first, so a
  // malformed command or run id gives 400 even for an unknown session. Then the session is looked
  // for, and only for a known session is the run compared.
  struct Case {
    std::string session;
    std::string command_id;
    std::string run_id;
    int status;
    std::string body;
  } cases[] = {
      {"abc", "xyz", "xyz", 400, invalid},
      {kUnknown, "xyz", kUnknown, 400, invalid},
      {kUnknown, kUnknown, "abc", 400, invalid},
      {kUnknown, kUnknown, kUnknown, 404,
       R"({"error":{"code":"not_found","message":"session not found"}})"},
      {session, "1-9", kUnknown, 409,
       R"({"error":{"code":"conflict","message":"run_id is not current"}})"},
  };
  for (const Case& c : cases) {
    auto r = stop(c.session, c.run_id, c.command_id);
    EXPECT_EQ(r.status, c.status) << c.session << " " << c.command_id << " " << c.run_id;
    EXPECT_EQ(r.body, c.body);
  }
  // A transcript on disk is not adopted by a stop.
  const std::string disk = "1700000000-78";
  write_transcript(sessions_dir() / (disk + ".jsonl"), {meta(), user("old")});
  // A post to such a session would adopt the transcript and start a run. A stop has nothing to end
  // there, so it answers as for an unknown session.
  EXPECT_EQ(stop(disk, kUnknown).status, 404);
  for (std::string body :
       {R"({"run_id":"1-1"})", R"({"command_id":"1-1"})", R"({"command_id":"1-1","run_id":5})"}) {
    EXPECT_EQ(call("POST", "/v1/sessions/" + session + "/stop", body).status, 422) << body;
  }
  EXPECT_EQ(session_record(session).at("state"), "idle");
}

TEST_F(MessagesTest, ATranscriptOfTheCommandLineIsAdoptedAndRun) {
  start({text_reply("из терминала"), text_reply("через API")});
  ChildOptions child{.env = isolated_env(home_.path())};
  child.env["BRELK_API_KEY"] = "test-key";
  // The command line runs as a process of its own on the same home and therefore with the same
  // configuration. It is served the first scripted reply, and the run started over the API gets
  // the second.
  auto ran = run_child({brelk_exe(), "run", "задача из терминала"}, child);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  std::vector<std::string> ids;
  // The command line chooses the session's id itself, so it is read from the name of the
  // transcript. Filtering by extension leaves out other files in the directory.
  for (const auto& e : fs::directory_iterator(sessions_dir())) {
    if (e.path().extension() == ".jsonl") ids.push_back(e.path().stem().string());
  }
  ASSERT_EQ(ids.size(), 1u);
  const std::string session = ids[0];

  auto r = post(session, "1-1", "продолжи");
  ASSERT_EQ(r.status, 202) << r.body;
  wait_finished(session);
  auto record = session_record(session);
  // An adopted session is marked "local" and keeps that after a run started over the API, while
  // sessions created by these tests have the surface "web".
  EXPECT_EQ(record.at("surface"), "local");
  EXPECT_EQ(record.at("state"), "idle");
  auto users = user_sources(transcript(session));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1], "surface:продолжи");
  restart();
  EXPECT_TRUE(stored().sessions.contains(session));
}

TEST_F(MessagesTest, ATranscriptHeldByAnotherProcessIsNotTouched) {
  start({});
  const std::string session = "1700000000-79";
  write_transcript(sessions_dir() / (session + ".jsonl"), {meta(), user("old")});
  RunningChild writer({std::string(BRELK_BINARY_DIR) + "/brelk-test-log-writer", "hold",
                       sessions_dir().string(), session});
  // The helper process prints "ok" once it has the transcript open. Without this wait the post
  // could come first and be accepted.
  ASSERT_EQ(writer.read_line(), "ok");

  auto r = post(session, "1-1", "можно?");
  EXPECT_EQ(r.status, 409);
  auto error = json::parse(r.body).at("error").as_object();
  EXPECT_EQ(error.at("code"), "session_owned");
  EXPECT_TRUE(std::string(error.at("message").as_string())
                  .starts_with("session " + session + " is already open for writing"))
      << r.body;
  // A refused post leaves no trace: no event, no message and no command record. That is why the
  // same command id can be posted again at the end and gets 202.
  EXPECT_TRUE(stored_events(session).empty());
  Store s = stored();
  EXPECT_TRUE(s.messages[session].empty());
  EXPECT_FALSE(s.commands.contains("1-1"));
  // Once the other writer is gone the same command goes through.
  writer.kill_and_wait();
  restart();
  EXPECT_EQ(post(session, "1-1", "можно?").status, 202);
}

TEST_F(MessagesTest, ATranscriptThatCannotBeOpenedIsAStorageFailureNotAnotherWriter) {
  start({});
  const std::string session = "1700000000-80";
  write_transcript(sessions_dir() / (session + ".jsonl"), {meta(), user("old")});
  // A lock path that cannot be opened as a file: nobody holds the session.
  const fs::path lock = sessions_dir() / (session + ".lock");
  fs::create_directory(lock);

  auto r = post(session, "1-1", "можно?");
  EXPECT_EQ(r.status, 500) << r.body;
  // The code "storage" with status 500 is what separates this case from "session_owned" with 409
  // in the previous test. The client learns that no other writer has to be waited for.
  EXPECT_EQ(json::parse(r.body).at("error").at("code"), "storage") << r.body;
  EXPECT_TRUE(stored_events(session).empty());
  EXPECT_FALSE(stored().commands.contains("1-1"));

  fs::remove(lock);
  // The same command id is accepted by the same server process, so the failed attempt neither
  // spent the id nor left the session marked as busy.
  EXPECT_EQ(post(session, "1-1", "можно?").status, 202);
}

TEST_F(MessagesTest, ARefusedStoreWriteLeavesNoRunningSession) {
  start({text_reply("после сбоя")});
  const std::string session = create_session("1-1");
  // RAISE(ABORT, ...) makes the INSERT fail with the given text, and this text comes back as the
  // message of the API's error. The table can still be read, so the server can be asked about its
  // state meanwhile.
  exec_on_store(
      "CREATE TRIGGER refuse_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk refused'); END;");
  auto refused = post(session, "1-2", "текст");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":{"code":"storage","message":"disk refused"}})");
  auto record = session_record(session);
  // The post had to prepare a run before the write failed. The session must be back to idle with
  // no run id, or every later post would be queued behind a run that does not exist.
  EXPECT_EQ(record.at("state"), "idle");
  EXPECT_TRUE(record.at("run_id").is_null());

  exec_on_store("DROP TRIGGER refuse_messages;");
  // The same command id and text as the refused post: it counts as a first post with status 202,
  // not as a repeat, which would get 200.
  auto retried = post(session, "1-2", "текст");
  ASSERT_EQ(retried.status, 202) << retried.body;
  wait_finished(session);
  EXPECT_EQ(count(stored_events(session), "message.applied"), 1u);

  // The command record failing after the messages went in.
  exec_on_store(
      "CREATE TRIGGER refuse_commands BEFORE INSERT ON commands BEGIN SELECT RAISE(ABORT, 'disk refused'); END;");
  EXPECT_EQ(post(session, "1-3", "второй").status, 500);
  EXPECT_EQ(session_record(session).at("state"), "idle");
  exec_on_store("DROP TRIGGER refuse_commands;");
  restart();
  Store s = stored();
  // Only the message "текст" is stored. The insert of "второй" had gone through when the command
  // record was refused, so it must have been taken back with it.
  ASSERT_EQ(s.messages[session].size(), 1u);
  EXPECT_EQ(s.sessions.at(session).state, SessionState::kIdle);
}

TEST_F(MessagesTest, AStopByShutdownDuringAToolEndsTheRunOnce) {
  start({gated_call(gate()), text_reply("не дойдёт")});
  const std::string session = create_session("1-1");
  auto applied = post(session, "1-2", "долгая задача");
  ASSERT_EQ(applied.status, 202) << applied.body;
  const std::string run_id(json::parse(applied.body).at("run_id").as_string());
  // Waits for the tool's start to be in the store, not just for the model request, so the shutdown
  // is certain to come while the tool is running.
  wait_events(session, [](const std::vector<StoredEvent>& e) { return count(e, "tool.started") == 1; });
  auto queued = post(session, "1-3", "в очередь");
  ASSERT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(json::parse(queued.body).at("state"), "accepted");

  // The gate never opens: the tool is still going when the server is told to end.
  restart();
  auto events = stored_events(session);
  EXPECT_EQ(runs_of(events, "run.finished"), std::vector<std::string>{run_id});
  const StoredEvent* finished = first(events, "run.finished");
  ASSERT_NE(finished, nullptr);
  // Compared as a whole: the end has a status and no "error" member, since being shut down is not
  // a failure of the run.
  EXPECT_EQ(json::serialize(finished->fields), R"({"status":"interrupted"})");
  EXPECT_EQ(events.back().type, "message.cancelled");
  auto listed = history_types(session);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "run.finished"), 1);
  // After a shutdown in the middle of a run the session stays "interrupted" instead of returning
  // to idle, and the next server reports it so. This is why the test reads the events directly and
  // does not use wait_finished(), which waits for idle.
  EXPECT_EQ(stored_row(session), "interrupted|NULL");
  auto record = session_record(session);
  EXPECT_EQ(record.at("state"), "interrupted");
  EXPECT_TRUE(record.at("run_id").is_null());
  // Shutdown asked the stop: the queued message was not run.
  Store s = stored();
  ASSERT_EQ(s.messages[session].size(), 2u);
  EXPECT_EQ(s.messages[session][1].state, MessageState::kCancelled);
  EXPECT_EQ(model_->requests().size(), 1u);
  EXPECT_EQ(count(events, "run.started"), 1u);
}

TEST_F(MessagesTest, AStoreThatRefusesTheEndStillEndsTheRunOnceAndCatchesUp) {
  start({gated_call(gate()), text_reply("после сбоя"), text_reply("второй")});
  const std::string session = create_session("1-1");
  SessionEvents live(serve_->port(), serve_->token(), session);
  auto applied = post(session, "1-2", "первая");
  ASSERT_EQ(applied.status, 202) << applied.body;
  const std::string first_run(json::parse(applied.body).at("run_id").as_string());
  wait_events(session, [](const std::vector<StoredEvent>& e) { return count(e, "tool.started") == 1; });
  // Only inserts into the events table are refused. The trigger is set up after tool.started has
  // been stored, so the run's beginning is in the store and its end cannot get there.
  exec_on_store(
      "CREATE TRIGGER refuse_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'disk refused'); END;");
  open_gate();

  ASSERT_TRUE(wait_until([&] { return session_record(session).at("state") == "idle"; }));
  // The row was refused with the event: the store still has the run going.
  EXPECT_EQ(stored_row(session), "running|" + first_run);
  EXPECT_EQ(count(stored_events(session), "run.finished"), 0u);
  // The server lists the end from what it knows itself although the store has none, and it lists
  // it once. The two counts side by side show that the store is behind.
  auto listed = history_types(session);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "run.finished"), 1);

  // Once the store takes writes again, the next close brings it up to date.
  exec_on_store("DROP TRIGGER refuse_events;");
  auto second = post(session, "1-3", "вторая");
  ASSERT_EQ(second.status, 202) << second.body;
  EXPECT_EQ(json::parse(second.body).at("state"), "applied");
  const std::string second_run(json::parse(second.body).at("run_id").as_string());

  // The live stream learnt of the first end though the store refused it,
  // and of each end once.
  json::value finished = live.next("run.finished");
  ASSERT_TRUE(finished.is_object());
  ASSERT_EQ(finished.at("run_id"), first_run.c_str());
  // The run is reported as failed with the store's own error text, even though the model could
  // have gone on. The next run, started after the trigger was dropped, ends "ok".
  EXPECT_EQ(json_field(finished, "status"), "error");
  EXPECT_EQ(json_field(finished, "error"), "disk refused");
  json::value next = live.next("run.finished");
  ASSERT_TRUE(next.is_object());
  EXPECT_EQ(next.at("run_id"), second_run.c_str());
  EXPECT_EQ(json_field(next, "status"), "ok");
  // The events of both runs may reach the store a little after the live stream has told of them,
  // so this polls. The comparison after it checks that they are in the order in which the runs
  // ended.
  EXPECT_TRUE(wait_until([&] { return runs_of(stored_events(session), "run.finished").size() == 2; }));
  EXPECT_EQ(runs_of(stored_events(session), "run.finished"),
            (std::vector<std::string>{first_run, second_run}));
  EXPECT_EQ(stored_row(session), "idle|NULL");

  restart();
  auto events = stored_events(session);
  EXPECT_EQ(runs_of(events, "run.finished"), (std::vector<std::string>{first_run, second_run}));
  EXPECT_EQ(stored_row(session), "idle|NULL");
  // The events the store refused were kept, and the shutdown's rewrite wrote them.
  EXPECT_EQ(count(events, "tool.completed"), 1u);
}

TEST_F(MessagesTest, MessagesARunEndsWithoutTakingStartTheNextRunInOrder) {
  // One turn only: after its tool the run sums up and ends without reading
  // what came meanwhile.
  start({gated_call(gate()), text_reply("итог"), text_reply("ответ на очередь")}, "max_turns = 1\n");
  const std::string session = create_session("1-1");
  auto applied = post(session, "1-2", "начни");
  ASSERT_EQ(applied.status, 202) << applied.body;
  const std::string first_run(json::parse(applied.body).at("run_id").as_string());
  model_->wait_for_requests(1);
  const std::vector<std::string> queued = {"раз", "два", "три", "четыре", "пять"};
  // All five are posted while the tool waits at the gate, so each is accepted under the first
  // run's id, although another run will take them.
  for (std::size_t i = 0; i < queued.size(); ++i) {
    auto r = post(session, "3-" + std::to_string(i), queued[i]);
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(json::parse(r.body).at("state"), "accepted");
    EXPECT_EQ(json::parse(r.body).at("run_id"), first_run.c_str());
  }
  open_gate();

  auto events = wait_finished(session, 2);
  const auto started = runs_of(events, "run.started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], first_run);
  const std::string next_run = started[1];
  // Both lists have to be equal: the second run starts after the first and each has exactly one
  // end.
  EXPECT_EQ(runs_of(events, "run.finished"), started);
  // The first waiting message starts the run, the others are read as it
  // starts, each announced as it is taken.
  EXPECT_EQ(runs_of(events, "message.applied"),
            (std::vector<std::string>{first_run, next_run, next_run, next_run, next_run, next_run}));
  EXPECT_EQ(count(events, "message.cancelled"), 0u);
  EXPECT_EQ(posted_texts(transcript(session)),
            (std::vector<std::string>{"начни", "раз", "два", "три", "четыре", "пять"}));
  auto requests = model_->requests();
  // Three requests: the first run's tool call, its summary after the single turn, and one request
  // of the second run. This last one carries all five waiting messages, so they share one run and
  // do not start one each.
  ASSERT_EQ(requests.size(), 3u);
  for (const std::string& text : queued)
    EXPECT_NE(requests[2].body.find(text), std::string::npos) << text;

  restart();
  Store s = stored();
  ASSERT_EQ(s.messages[session].size(), 6u);
  EXPECT_EQ(s.messages[session][0].state, MessageState::kApplied);
  EXPECT_EQ(s.messages[session][1].state, MessageState::kApplied);
  // When it was posted this message was answered with the first run's id. The store has the id of
  // the run that took it, so the id has been moved to the second run.
  EXPECT_EQ(s.messages[session][1].run_id, next_run);
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(s.messages[session][i].state, MessageState::kApplied) << i;
    EXPECT_EQ(s.messages[session][i].run_id, next_run) << i;
  }
  EXPECT_EQ(s.sessions.at(session).state, SessionState::kIdle);
}

TEST_F(MessagesTest, MessagesPostedWhileRunsEndAreAllAnswered) {
  constexpr int kMessages = 40;
  std::vector<std::string> replies;
  // Enough replies for the case in which every message leads to a model request of its own, with
  // five to spare. How many are used depends on how the posts fall between the ends of the runs.
  for (int i = 0; i < kMessages + 5; ++i) replies.push_back(text_reply("ок"));
  start(replies);
  const std::string session = create_session("1-1");
  std::vector<std::string> texts;
  for (int i = 0; i < kMessages; ++i) {
    texts.push_back("сообщение " + std::to_string(i));
    auto r = post(session, "4-" + std::to_string(i), texts.back());
    ASSERT_EQ(r.status, 202) << r.body;
    // A post may meet an idle session and be applied, or an active run and be accepted. Both are
    // right here, but none may come back cancelled, as nothing asks for a stop.
    EXPECT_NE(json::parse(r.body).at("state"), "cancelled") << texts.back();
  }

  // Done once every message was taken by a run and the last run has ended.
  std::vector<StoredEvent> events;
  const bool answered = wait_until([&] {
    // All texts must be in the transcript before the idle state means anything, because the
    // session is also idle for a moment between two runs. The events are kept for the checks after
    // the wait.
    if (posted_texts(transcript(session)).size() < texts.size()) return false;
    if (session_record(session).at("state") != "idle") return false;
    events = stored_events(session);
    return count(events, "run.finished") == count(events, "run.started");
  });
  ASSERT_TRUE(answered) << serve_->stderr_text();
  EXPECT_EQ(posted_texts(transcript(session)), texts);
  const auto started = runs_of(events, "run.started");
  EXPECT_EQ(runs_of(events, "run.finished"), started);
  EXPECT_EQ(count(events, "message.cancelled"), 0u);

  restart();
  Store s = stored();
  ASSERT_EQ(s.messages[session].size(), texts.size());
  // Every message was taken, and runs start in posting order: the runs
  // the messages went to, in posting order, are the runs as they started.
  std::vector<std::string> taking_runs;
  for (const Message& m : s.messages[session]) {
    EXPECT_EQ(m.state, MessageState::kApplied) << m.text;
    const std::string run = m.run_id.value_or("");
    // Neighbouring messages of the same run are counted once: r1, r1, r2 becomes r1, r2. If a
    // later message had gone to an earlier run, as in r1, r2, r1, the list would have r1 twice and
    // differ from the runs as they started.
    if (taking_runs.empty() || taking_runs.back() != run) taking_runs.push_back(run);
  }
  EXPECT_EQ(taking_runs, started);
  EXPECT_EQ(s.sessions.at(session).state, SessionState::kIdle);
}

// The data directory on a small tmpfs of its own, so the disk can be filled
// while a run goes on. Mounting needs root; elsewhere the test is skipped.
class FullDiskTest : public MessagesTest {
 protected:
  // Mounted before start() so that everything the server writes under data/ lands on the small
  // disk. The configuration and the gate file are outside it and can still be written when it is
  // full. GTEST_SKIP here skips the test's body.
  void SetUp() override {
    if (!disk_.mount(data_dir(), "size=8m")) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here: " << disk_.failure();
    }
  }
  // Runs after a skipped SetUp too, when no server was started, hence the check for null. A file
  // system cannot be unmounted normally while a process has files open on it, so the server goes
  // first.
  void TearDown() override {
    // The server lets go of the store before its disk goes.
    if (serve_) (void)serve_->stop();
    serve_.reset();
    disk_.unmount();
  }

  fs::path data_dir() const { return home_.path() / "data"; }
  void fill_disk() { disk_.fill(64 * 1024); }
  void free_disk() { disk_.free(); }

  SmallDisk disk_;
};

TEST_F(FullDiskTest, ARunEndedOnAFullDiskIsStoredOnceThereIsRoomAndItsEndStandsAfterACrash) {
  start({gated_call(gate()), text_reply("на полном диске")});
  const std::string session = create_session("1-1");
  SessionEvents live(serve_->port(), serve_->token(), session);
  auto applied = post(session, "1-2", "пиши");
  ASSERT_EQ(applied.status, 202) << applied.body;
  const std::string run_id(json::parse(applied.body).at("run_id").as_string());
  wait_events(session, [](const std::vector<StoredEvent>& e) { return count(e, "tool.started") == 1; });
  // Filled after the start of the tool has been stored and before the gate opens: the store then
  // has a running session, and everything the run writes next meets the full disk.
  fill_disk();
  open_gate();
  const json::value finished = live.next("run.finished");
  ASSERT_TRUE(finished.is_object()) << serve_->stderr_text();
  ASSERT_TRUE(wait_until([&] { return session_record(session).at("state") == "idle"; }));
  EXPECT_EQ(stored_row(session), "running|" + run_id);

  // Space comes back and nothing else happens: the row comes to agree.
  free_disk();
  ASSERT_TRUE(wait_until([&] { return stored_row(session) == "idle|NULL"; })) << stored_row(session);
  auto events = stored_events(session);
  ASSERT_EQ(runs_of(events, "run.finished"), std::vector<std::string>{run_id});
  // Compared with the status the live stream gave, not with a fixed one. What matters is that the
  // end written later is the same that clients were told.
  EXPECT_EQ(json_field(first(events, "run.finished")->fields, "status"), json_field(finished, "status"));

  // A crash now leaves the stored end as it is: recovery writes no other.
  const int killed = serve_->stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  // A killed process cannot clean up after itself, so the file is removed by hand before another
  // server starts on the same home.
  fs::remove(serve_->ready_file());
  serve_ = std::make_unique<ServeProcess>(options());
  events = stored_events(session);
  EXPECT_EQ(runs_of(events, "run.finished"), std::vector<std::string>{run_id});
  EXPECT_EQ(json_field(first(events, "run.finished")->fields, "status"), json_field(finished, "status"));
  EXPECT_EQ(stored_row(session), "idle|NULL");
  EXPECT_EQ(session_record(session).at("state"), "idle");
}

TEST_F(FullDiskTest, AFullDiskMidRunEndsItOnceAndTheRowAgreesOnceThereIsRoom) {
  start({gated_call(gate()), text_reply("на полном диске")});
  const std::string session = create_session("1-1");
  SessionEvents live(serve_->port(), serve_->token(), session);
  auto applied = post(session, "1-2", "пиши");
  ASSERT_EQ(applied.status, 202) << applied.body;
  const std::string run_id(json::parse(applied.body).at("run_id").as_string());
  wait_events(session, [](const std::vector<StoredEvent>& e) { return count(e, "tool.started") == 1; });
  fill_disk();
  open_gate();

  // The live stream learns of the end though nothing could be written.
  json::value finished = live.next("run.finished");
  ASSERT_TRUE(finished.is_object());
  EXPECT_EQ(finished.at("run_id"), run_id.c_str());
  ASSERT_TRUE(wait_until([&] { return session_record(session).at("state") == "idle"; }));
  auto listed = history_types(session);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "run.finished"), 1);

  free_disk();
  // In contrast to the previous test, nothing waits for the store to catch up by itself: the
  // server is stopped as soon as there is room. After the restart the end must be there once,
  // whether it was written before or during the shutdown.
  restart();
  EXPECT_EQ(runs_of(stored_events(session), "run.finished"), std::vector<std::string>{run_id});
  EXPECT_EQ(stored_row(session), "idle|NULL");
  EXPECT_EQ(session_record(session).at("state"), "idle");
  listed = history_types(session);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "run.finished"), 1);
}

// Messages queued behind a run that ends on its own failed transcript
// write, also with the store refusing its writes at the same time, are each
// taken by a run or cancelled, as the server's events show, and none is
// left `accepted` in the store the next server starts from.
TEST_F(FullDiskTest, MessagesQueuedBehindARunWhoseTranscriptWriteFailsAreAllSettled) {
  // The run is held in its tool or in its model call; what it writes next
  // (the tool's result, the answer) needs pages of its own, so its record
  // cannot fit in what the transcript's last page has left.
  const std::string long_answer = json::serialize(
      json::object{{"kind", "text"}, {"content", std::string(20000, 'a')}, {"hold", "answer"}});
  // Four cases from two choices: what the run is held in when the disk fills, and whether the
  // triggers refuse the store's writes as well.
  const struct {
    const char* what;
    bool in_model;
    bool store_refuses;
  } cases[] = {{"a tool's result, the transcript alone", false, false},
               {"a tool's result, the transcript and the store", false, true},
               {"an answer, the transcript alone", true, false},
               {"an answer, the transcript and the store", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Command ids of this case only: the first case's are spent.
    const std::string prefix = std::to_string(&c - cases) + "-";
    // The old server must be gone before start() replaces the model and the configuration and
    // opens the same store again. The gate file of the previous case has to go as well, or the
    // tool of this one would not be held.
    serve_.reset();
    fs::remove(gate());
    // In the tool cases seq 1 5000 prints 23893 bytes: 9 numbers of 2 bytes with their newline, 90
    // of 3, 900 of 4 and 4001 of 5. That is several pages of 4096 bytes. The three short replies
    // are there for runs that take the queued messages.
    start({c.in_model ? long_answer : gated_call(gate(), "seq 1 5000"), text_reply("раз"),
           text_reply("два"), text_reply("три")});
    const std::string session = create_session(prefix + "1");
    auto applied = post(session, prefix + "2", "начни");
    ASSERT_EQ(applied.status, 202) << applied.body;
    if (c.in_model) {
      model_->wait_for_requests(1);
    } else {
      wait_events(session,
                  [](const std::vector<StoredEvent>& e) { return count(e, "tool.started") == 1; });
    }
    std::vector<std::string> queued;
    for (int i = 0; i < 3; ++i) {
      auto r = post(session, prefix + std::to_string(i + 3), "в очереди " + std::to_string(i));
      ASSERT_EQ(r.status, 202) << r.body;
      ASSERT_EQ(json::parse(r.body).at("state"), "accepted") << r.body;
      queued.push_back(json_field(json::parse(r.body), "message_id"));
    }
    // SQLite reuses the pages its log already has, so a full disk alone
    // may leave the store writing.
    const std::vector<std::string> refusals = {"refuse_events BEFORE INSERT ON events",
                                               "refuse_new_messages BEFORE INSERT ON messages",
                                               "refuse_changed_messages BEFORE UPDATE ON messages"};
    // The triggers are created before the disk is filled, since adding them to the schema is
    // itself a write that needs room.
    if (c.store_refuses) {
      for (const std::string& trigger : refusals)
        exec_on_store("CREATE TRIGGER " + trigger + " BEGIN SELECT RAISE(ABORT, 'disk refused'); END;");
    }
    disk_.fill(4096);
    if (c.in_model) {
      model_->release("answer");
    } else {
      open_gate();
    }

    // Settled as the server's kept events show it: an end for every queued
    // message, every run started also finished, the session no longer running.
    const auto settled = [&](std::string& seen) {
      // Asks the server and not the store, which may be refusing writes at this time. `seen` is
      // rebuilt on every poll, so a timeout shows the events of the last one.
      auto r = call("GET", "/v1/sessions/" + session + "/history");
      if (r.status != 200) return false;
      std::set<std::string> ended;
      std::size_t started = 0;
      std::size_t finished = 0;
      seen.clear();
      const json::value history = json::parse(r.body);
      for (const auto& e : history.at("events").as_array()) {
        const std::string type(e.at("type").as_string());
        seen += type + " ";
        started += type == "run.started";
        finished += type == "run.finished";
        // Either event settles a message, and the set makes it count once. Which of the two it is
        // depends on whether a later run could still take the message, and both are accepted.
        if (type == "message.applied" || type == "message.cancelled")
          ended.insert(json_field(e, "message_id"));
      }
      const bool all = std::all_of(queued.begin(), queued.end(),
                                   [&](const std::string& id) { return ended.contains(id); });
      const json::value state = session_record(session).at("state");
      // Equal counts alone are not enough: between two runs they are equal as well, so the session
      // must also have left "running" and "stopping".
      return all && started == finished && state != "running" && state != "stopping";
    };
    std::string seen;
    ASSERT_TRUE(wait_until([&] { return settled(seen); })) << seen << "\n" << serve_->stderr_text();
    // The transcript write did fail: what the run was held in is not in it.
    const std::vector<Rec> records = transcript(session);
    // If this record were in the transcript, the write had succeeded and the case would not have
    // tested a failure at all.
    EXPECT_TRUE(std::none_of(records.begin(), records.end(), [&](const Rec& r) {
      return c.in_model ? r.get_if<Rec::Assistant>() != nullptr : r.get_if<Rec::ToolResult>() != nullptr;
    }));

    // Room first, triggers second: dropping a trigger writes to the database. The name is the
    // first word of the entry, so "refuse_events BEFORE INSERT ON events" gives "DROP TRIGGER
    // refuse_events;".
    free_disk();
    if (c.store_refuses) {
      for (const std::string& trigger : refusals)
        exec_on_store("DROP TRIGGER " + trigger.substr(0, trigger.find(' ')) + ";");
    }
    restart();
    Store s = stored();
    // The queued messages and the one that started the first run.
    ASSERT_EQ(s.messages[session].size(), queued.size() + 1);
    const std::vector<StoredEvent> events = stored_events(session);
    for (const Message& m : s.messages[session]) {
      // Ties the two records of a message together: its state in the store has to have the
      // matching event with the same message id. A message still "accepted" has no entry here,
      // gets nullptr and fails the next line with its text and state.
      const char* announced = m.state == MessageState::kApplied     ? "message.applied"
                              : m.state == MessageState::kCancelled ? "message.cancelled"
                                                                    : nullptr;
      ASSERT_NE(announced, nullptr) << m.text << ": " << message_state_name(m.state);
      EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                              [&](const StoredEvent& e) {
                                return e.type == announced && json_field(e.fields, "message_id") == m.id;
                              }))
          << m.text << " " << announced;
    }
    EXPECT_EQ(count(events, "run.started"), count(events, "run.finished"));
    // The end state is left open, as a run ended by the shutdown may leave the session
    // "interrupted" rather than idle. It must not claim a run that no longer exists.
    EXPECT_NE(session_record(session).at("state"), "running");
  }
}

}  // namespace
}  // namespace brelk::testing
