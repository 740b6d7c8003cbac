/*
 * Runs the terminal client api_tui_main against a scripted HTTP server and checks both what it
 * prints and which requests it sends. Small helpers build the scripted JSON replies and
 * event-stream frames; a harness class starts the server, runs the client on its own thread, feeds
 * it input and collects its output. Because the client runs concurrently, a test waits for a
 * printed text before it sends input that depends on it. Ending the input joins the client thread,
 * after which the output and the recorded requests are compared.
 */
#include "tui/api_tui.h"

#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/model_server.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/status_reply.h"
#include "tests/support/tui/captured_output.h"

namespace brelk {
namespace {

namespace json = boost::json;
using testing::CapturedOutput;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::ModelServer;
using testing::RecordedRequest;
using testing::status_reply;

// `run` goes into the JSON as it stands, while the other three arguments are put between quotes. A
// caller therefore passes null or a text with its own quotes, such as "\"r0\"". Nothing is
// escaped, so the arguments must not hold quotes or backslashes.
std::string session_json(const std::string& id, const std::string& surface,
                         const std::string& state = "idle", const std::string& run = "null") {
  return R"({"id":")" + id + R"(","surface":")" + surface + R"(","state":")" + state + R"(","run_id":)" +
         run + "}";
}

// The record and an empty transcript of `id`, its history at `cursor`.
std::vector<json::object> opening(const std::string& id, std::uint64_t cursor = 0,
                                  const std::string& state = "idle", const std::string& run = "null") {
  // The surface is fixed to tui; a test that opens a session of another surface writes these two
  // replies itself.
  return {status_reply("GET", "/v1/sessions/" + id, 200, session_json(id, "tui", state, run)),
          status_reply("GET", "/v1/sessions/" + id + "/history", 200,
                       R"({"cursor":)" + std::to_string(cursor) + R"(,"events":[],"messages":[]})")};
}

// One stream frame as the server writes it, with `id` as its frame id.
std::string frame(std::uint64_t id, std::uint64_t seq, const std::string& session,
                  const std::string& type, json::object fields = {}) {
  // The run is r1 unless `fields` replaces it, which is why the stop test expects r1 for a run
  // learned from the stream.
  json::object event{{"seq", seq}, {"session_id", session}, {"run_id", "r1"}, {"type", type}};
  // Assigning by key lets `fields` override a default as well as add to the event.
  for (const auto& [k, v] : fields) event[k] = v;
  // Serializing escapes a newline inside a text, so the event stays on one data line; the empty
  // line at the end closes the SSE frame. `id` is separate from `seq` so that a test can make them
  // disagree.
  return "id: " + std::to_string(id) + "\ndata: " + json::serialize(event) + "\n\n";
}

// The usual frame: its id equals seq and its session is s1. A stream of another session needs the
// longer overload, because the client drops events that name a session it does not follow.
std::string frame(std::uint64_t seq, const std::string& type, json::object fields = {}) {
  return frame(seq, seq, "s1", type, std::move(fields));
}

// The event stream of `id`: the frames, then held open.
json::object stream(const std::string& id, std::vector<std::string> frames) {
  json::array list;
  for (auto& f : frames) list.emplace_back(f);
  // The path has no query although the client asks with ?after=N; tests read N from the recorded
  // request. The hold of 60000 ms is one minute, during which the client has no ended stream to
  // react to.
  return json::object{{"kind", "sse"},
                      {"method", "GET"},
                      {"path", "/v1/sessions/" + id + "/events"},
                      {"frames", list},
                      {"stall_ms", 60000}};
}

// api_tui_main on a thread of its own against the scripted server.
class TuiRun {
 public:
  // Passing std::nullopt makes the client pick a session from the server's list; the default s1
  // fits opening("s1"). The server has to exist before the body runs, since its port becomes part
  // of the client's address.
  TuiRun(const std::vector<json::object>& replies, std::optional<std::string> session = "s1")
      : server_(script(replies)) {
    auto client = build_api_client("http://127.0.0.1:" + std::to_string(server_.port()),
                                   "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(client);
    // The lambda reaches input_, out_ and result_ through `this`, so it starts only in the body,
    // when the members are constructed. It is mutable because the captured client and session are
    // moved on into api_tui_main.
    thread_ = std::thread([this, client = std::move(*client), session = std::move(session)]() mutable {
      result_ = testing::run_awaitable(
          api_tui_main(std::move(client), std::move(session), input_, out_.sink()));
    });
  }
  // Covers a scope left before end() was called: destroying a joinable std::thread would terminate
  // the process. After end() the thread is no longer joinable and nothing is sent twice.
  ~TuiRun() {
    if (thread_.joinable()) end();
  }

  void line(const std::string& text) { input_.send(InputEvent::line(text)); }
  void interrupt() { input_.send(InputEvent::interrupt()); }
  std::vector<std::string> wait_for(const std::string& text) { return out_.wait_for(text); }
  // Ends the input and waits for the client; its lines after the help line.
  std::vector<std::string> end() {
    // The order matters: the end of input lets api_tui_main return, the join waits for that, and
    // only then are result_ and the output complete. Input queued earlier is still answered, so a
    // test may send several lines and call this at once.
    input_.send(InputEvent::end());
    thread_.join();
    EXPECT_TRUE(result_);
    auto lines = out_.lines();
    // Cuts at the first help line, so help printed later by a command stays in the result. What
    // came before it, such as the line about the opened session, is read through all_lines().
    // Without a help line the whole output is returned.
    auto help = std::find(lines.begin(), lines.end(), std::string(kApiTuiHelp));
    return help == lines.end() ? lines : std::vector<std::string>(help + 1, lines.end());
  }
  std::vector<std::string> all_lines() const { return out_.lines(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Once the server has seen `count` requests whose path starts with `prefix`.
  void wait_for_requests(std::string_view prefix, std::size_t count) const {
    // Polls up to 600 times with 50 ms between, so it gives up after about 30 seconds.
    for (int i = 0; i < 600 && requests_to(prefix).size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A fatal assertion returns from this function only; the calling test is marked failed but
    // runs on.
    ASSERT_GE(requests_to(prefix).size(), count) << prefix;
  }
  // Matches by prefix, not by whole path: "/v1/sessions" also returns requests to
  // "/v1/sessions/s1/events". The results are copies in the order the server recorded them.
  std::vector<RecordedRequest> requests_to(std::string_view prefix) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  static std::string script(const std::vector<json::object>& replies) {
    json::array list;
    for (const auto& r : replies) list.push_back(r);
    return json::serialize(list);
  }

  // These four members are declared before thread_, so they are constructed before the client
  // thread can use them.
  ModelServer server_;
  CapturedOutput out_;
  InputChannel input_;
  // Written by the client thread and read after the join, which orders the two without a lock.
  Status result_;
  std::thread thread_;
};

// Appends `b` to a copy of `a`. Position matters only between replies to the same method and path,
// which are served in list order; replies to different paths may be listed in another order than
// they are requested.
std::vector<json::object> with(std::vector<json::object> a, std::initializer_list<json::object> b) {
  a.insert(a.end(), b);
  return a;
}

const std::string kNoAutomatic =
    "нет TUI-сессии; /new или /sessions (чужие поверхности не выбраны автоматически)";
const std::string kUnknown = "неизвестная команда; /help · sudo и секреты API пока не поддержаны";

// size() counts UTF-8 bytes, not characters. kUnknown has 66 characters, of which 42 Cyrillic
// letters and the middle dot take two bytes each: 66 + 43 = 109.
TEST(ApiTui, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(kApiTuiHelp.size(), 257u);
  EXPECT_EQ(kNoAutomatic.size(), 129u);
  EXPECT_EQ(kUnknown.size(), 109u);
  EXPECT_EQ(compact_request_text().size(), 80u);
}

// With only web and desktop sessions in the list and none requested, the client stays without a
// session but still handles commands.
TEST(ApiTui, OtherSurfacesAreNotChosenAndCommandsMatchExactly) {
  TuiRun run({status_reply("GET", "/v1/sessions", 200,
                           R"({"sessions":[)" + session_json("w1", "web") + "," +
                               session_json("d1", "desktop") + "]}")},
             std::nullopt);
  // Eight inputs give seven lines, as the blank one prints nothing. Commands are case sensitive in
  // name and argument, /resume without an id is unknown, and spaces around /help are ignored.
  for (const char* text :
       {"привет", "/Help", "/memory On", "/QUIT", "/resume", "   ", "  /help  ", "/h"})
    run.line(text);
  EXPECT_THAT(run.end(),
              ElementsAre("сессии нет; вызови /new или /resume ID", kUnknown, kUnknown, kUnknown,
                          kUnknown, std::string(kApiTuiHelp), std::string(kApiTuiHelp)));
  EXPECT_EQ(run.all_lines().at(0), kNoAutomatic);
  EXPECT_EQ(run.all_lines().at(1), kApiTuiHelp);
  // Nothing opened, nothing posted, no stream followed.
  ASSERT_EQ(run.requests().size(), 1u);
  EXPECT_EQ(run.requests()[0].path, "/v1/sessions");
}

// The list holds w1 (web), t1 and t2 (both tui): w1 is skipped for its surface and t1 wins by
// position. The number printed as the cursor is the one from the history reply, here 4.
TEST(ApiTui, TheFirstTuiSessionOfTheListIsOpened) {
  TuiRun run(with(opening("t1", 4),
                  {status_reply("GET", "/v1/sessions", 200,
                                R"({"sessions":[)" + session_json("w1", "web") + "," +
                                    session_json("t1", "tui") + "," + session_json("t2", "tui") + "]}"),
                   stream("t1", {})}),
             std::nullopt);
  run.wait_for(std::string(kApiTuiHelp));
  run.end();
  EXPECT_EQ(run.all_lines().at(0), "сессия t1 · idle · cursor 4");
  EXPECT_THAT(run.requests_to("/v1/sessions/t2"), IsEmpty());
}

// An explicit id bypasses the surface check that automatic choice makes, so the web session w1
// opens. Its history reply has no events key, which the client accepts.
TEST(ApiTui, ARequestedSessionOfAnySurfaceOrTheFailureToOpenIt) {
  {
    TuiRun run({status_reply("GET", "/v1/sessions/w1", 200, session_json("w1", "web")),
                status_reply("GET", "/v1/sessions/w1/history", 200, R"({"cursor":2,"messages":[]})"),
                stream("w1", {})},
               "w1");
    run.wait_for(std::string(kApiTuiHelp));
    run.end();
    EXPECT_EQ(run.all_lines().at(0), "сессия w1 · idle · cursor 2");
  }
  // A failed open is printed as "code: message" from the error body and leaves the client running
  // without a session, so the text typed next is refused rather than posted.
  TuiRun run({status_reply("GET", "/v1/sessions/zz", 404,
                           R"({"error":{"code":"not_found","message":"нет такой"}})")},
             "zz");
  run.line("текст");
  EXPECT_THAT(run.end(), ElementsAre("сессии нет; вызови /new или /resume ID"));
  EXPECT_EQ(run.all_lines().at(0), "ошибка открытия: not_found: нет такой");
}

struct AnswerCase {
  std::string name;
  std::vector<std::string> frames;  // after run.started (seq 1), before run.finished
  // One element is one captured entry, which may itself contain a newline: the restored answer and
  // its heading are a single entry.
  std::vector<std::string> lines;   // printed, up to the run's end
};

// Also used for assistant.completed, which carries its text under the same key.
json::object delta(const std::string& text) { return {{"text", text}}; }

// The client prints streamed text as it arrives and compares it with the final text. Equal text
// prints nothing more; a final text that extends the stream adds only the rest, so "начало " and
// "начало и конец" make one line. A final text that differs, "abc\nde" against "xyz", is printed
// whole under a heading. The comparison covers the current model turn only: a tool call or a usage
// event starts it afresh, otherwise "Первый ход." would count against "Второй ход.".
TEST(ApiTui, TheFinalTextAgainstTheStreamedOne) {
  // Reasoning deltas stay out of the comparison too: counting "думаю" would make the final "ответ"
  // look different. A table is held back until it is complete, even when a piece breaks inside its
  // separator row, and `--:` aligns a column to the right. A tool is printed once it has
  // completed, with its command taken from the JSON text in args; its preview is indented by two
  // spaces, and an empty preview adds no line.
  const AnswerCase cases[] = {
      {"streamed whole",
       {frame(2, "assistant.delta", delta("Привет, ")),
        frame(3, "assistant.delta", delta("мир\nвторая")),
        frame(4, "assistant.completed", delta("Привет, мир\nвторая"))},
       {"Привет, мир", "вторая"}},
      {"final text extends the stream",
       {frame(2, "assistant.delta", delta("начало ")),
        frame(3, "assistant.completed", delta("начало и конец"))},
       {"начало и конец"}},
      {"final text differs",
       {frame(2, "assistant.delta", delta("abc\nde")), frame(3, "assistant.completed", delta("xyz"))},
       {"abc", "de", "Ответ восстановлен целиком:\nxyz"}},
      {"no deltas: the whole answer rendered",
       {frame(2, "assistant.completed", delta("итог\n| a | b |\n|---|--:|\n| x | 12 |"))},
       {"итог", "┌───┬────┐", "│ a │  b │", "├───┼────┤", "│ x │ 12 │", "└───┴────┘"}},
      {"hidden reasoning is not part of the answer",
       {frame(2, "assistant.delta", {{"text", "думаю"}, {"kind", "reasoning"}}),
        frame(3, "assistant.delta", delta("ответ")), frame(4, "assistant.completed", delta("ответ"))},
       {"ответ"}},
      {"a table streamed in pieces is drawn once, before the tool call that ends its turn",
       {frame(2, "assistant.delta", delta("| a |\n|--")),
        frame(3, "assistant.delta", delta("-|\n| 1 |\n")),
        frame(4, "tool.started", {{"name", "run"}, {"call_id", "c1"}, {"args", R"({"command": "ls"})"}}),
        frame(5, "tool.completed",
              {{"name", "run"}, {"call_id", "c1"}, {"exit", 0}, {"ms", 4}, {"preview", "a.txt\n"}}),
        frame(6, "assistant.delta", delta("после")), frame(7, "assistant.completed", delta("после"))},
       {"┌───┐", "│ a │", "├───┤", "│ 1 │", "└───┘", "[run] ls → exit=0 4 мс", "  a.txt", "после"}},
      // The final text is the last model turn's, which the tool call began.
      {"text streamed before a tool call is not part of the final text",
       {frame(2, "assistant.delta", delta("Сначала посмотрю.")),
        frame(3, "tool.started", {{"name", "run"}, {"call_id", "c1"}, {"args", R"({"command": "ls"})"}}),
        frame(4, "tool.completed",
              {{"name", "run"}, {"call_id", "c1"}, {"exit", 0}, {"ms", 1}, {"preview", ""}}),
        frame(5, "assistant.delta", delta("Готово: ")), frame(6, "assistant.delta", delta("два файла")),
        frame(7, "assistant.completed", delta("Готово: два файла"))},
       {"Сначала посмотрю.", "[run] ls → exit=0 1 мс", "Готово: два файла"}},
      // A steer starts a second turn with no tool call between: its usage ends the first.
      {"a turn after a usage without a tool call is the final text alone",
       {frame(2, "assistant.delta", delta("Первый ход.")), frame(3, "usage", {{"prompt_tokens", 1}}),
        frame(4, "assistant.delta", delta("Второй ход.")), frame(5, "usage", {{"prompt_tokens", 2}}),
        frame(6, "assistant.completed", delta("Второй ход."))},
       {"Первый ход.", "Второй ход."}},
  };
  for (const auto& c : cases) {
    // The opening has cursor 0, so seq 1 is the first event to pass. Seq 50 for the end leaves a
    // case the numbers 2 to 49; gaps between them are accepted.
    std::vector<std::string> frames = {frame(1, "run.started")};
    frames.insert(frames.end(), c.frames.begin(), c.frames.end());
    frames.push_back(frame(50, "run.finished", {{"status", "ok"}}));
    TuiRun run(with(opening("s1"), {stream("s1", frames)}));
    // The stream stays open after its last frame, so this text is the sign that the frames have
    // been handled; ending the input sooner could cut the output short.
    run.wait_for("run завершён: готово");
    std::vector<std::string> expected = c.lines;
    expected.push_back("run завершён: готово");
    EXPECT_THAT(run.end(), ElementsAreArray(expected)) << c.name;
  }
}

TEST(ApiTui, EventsAtOrBelowTheCursorOrWithAnotherIdArePrintedNever) {
  auto notice = [](const std::string& text) { return json::object{{"text", text}}; };
  // The history cursor is 5, so seq 3 is old. Seq 6 is printed and its repeat dropped, because a
  // printed event moves the position forward. The next two are dropped although their numbers are
  // new: one has id 9 but seq 8, the other names session s2. Seq 10 passes.
  TuiRun run(with(opening("s1", 5),
                  {stream("s1", {frame(3, "notice", notice("старое")), frame(6, "notice", notice("a")),
                                 frame(6, "notice", notice("повтор")),
                                 frame(9, 8, "s1", "notice", notice("чужой id")),
                                 frame(7, 7, "s2", "notice", notice("чужая сессия")),
                                 frame(10, "notice", notice("b"))})}));
  // The last frame is the one waited for, so the dropped ones have been read by then and their
  // absence means something.
  run.wait_for("[brelk] b");
  EXPECT_THAT(run.end(), ElementsAre("[brelk] a", "[brelk] b"));
  auto streams = run.requests_to("/v1/sessions/s1/events");
  ASSERT_EQ(streams.size(), 1u);
  // The first stream request resumes from the cursor of the history.
  EXPECT_EQ(streams[0].path, "/v1/sessions/s1/events?after=5");
}

// The run to stop is known from one of two sources: the session record when it is already running,
// or a run.started event afterwards.
TEST(ApiTui, CtrlCStopsTheRunOfTheStreamOrOfTheOpenedSession) {
  const std::string stopping = session_json("s1", "tui", "stopping", "\"r0\"");
  {
    // The stream is empty, so r0 can only come from the record.
    TuiRun run(with(opening("s1", 0, "running", "\"r0\""),
                    {stream("s1", {}), status_reply("POST", "/v1/sessions/s1/stop", 200, stopping)}));
    run.wait_for(std::string(kApiTuiHelp));
    run.interrupt();
    run.wait_for("остановка: запрошена, run заканчивается");
    run.end();
    auto stops = run.requests_to("/v1/sessions/s1/stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(json::parse(stops[0].body).at("run_id"), "r0");
  }
  // Here the record has no run and r1 comes from the stream. The reply to the first stop names r0,
  // yet the second stop must still send r1: the reply does not replace the selected run.
  TuiRun run(with(opening("s1"),
                  {stream("s1", {frame(1, "run.started"), frame(2, "notice", {{"text", "идёт"}})}),
                   status_reply("POST", "/v1/sessions/s1/stop", 200, stopping),
                   status_reply("POST", "/v1/sessions/s1/stop", 409,
                                R"({"error":{"code":"run_not_current","message":"другой run"}})")}));
  // The notice follows run.started in the stream, so once it is printed the run is known and the
  // interrupt has something to stop.
  run.wait_for("[brelk] идёт");
  run.interrupt();
  run.wait_for("остановка: запрошена, run заканчивается");
  // The stop leaves the run in place: a second one is sent again.
  run.line("/stop");
  run.wait_for("ошибка stop: run_not_current: другой run");
  run.end();
  auto stops = run.requests_to("/v1/sessions/s1/stop");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(json::parse(stops[0].body).at("run_id"), "r1");
  EXPECT_EQ(json::parse(stops[1].body).at("run_id"), "r1");
}

// After run.finished an interrupt finds no run and posts nothing. The 409 for /new is printed, and
// the next text still goes to s1 over the stream that was already open.
TEST(ApiTui, TheRunsEndClearsItAndAFailedNewKeepsTheSession) {
  TuiRun run(with(
      opening("s1"),
      {stream("s1", {frame(1, "run.started"), frame(2, "run.finished", {{"status", "ok"}})}),
       status_reply(
           "POST", "/v1/sessions", 409,
           R"({"error":{"code":"idempotency_conflict","message":"command_id reused with different payload"}})"),
       status_reply("POST", "/v1/sessions/s1/messages", 202,
                    R"({"message_id":"m","run_id":"r2","state":"applied"})")}));
  run.wait_for("run завершён: готово");
  run.interrupt();
  run.wait_for("нет выбранного run");
  run.line("/new");
  run.line("ещё");
  EXPECT_THAT(run.end(),
              ElementsAre("run завершён: готово", "нет выбранного run",
                          "ошибка: idempotency_conflict: command_id reused with different payload",
                          "сообщение m · applied"));
  EXPECT_THAT(run.requests_to("/v1/sessions/s1/stop"), IsEmpty());
  EXPECT_EQ(run.requests_to("/v1/sessions/s1/messages").size(), 1u);
  // A second request here would mean that the failed /new had restarted the reader.
  EXPECT_EQ(run.requests_to("/v1/sessions/s1/events").size(), 1u);
}

TEST(ApiTui, SettingsCommandsAndCompaction) {
  const std::string accepted = R"({"message_id":"m","run_id":"r","state":"applied"})";
  // The two GET replies for /v1/memory are used in turn, first the settings and then the 503, so
  // the same command is tested for success and failure.
  TuiRun run(
      with(opening("s1"),
           {stream("s1", {}), status_reply("GET", "/v1/model", 200, R"({"slug":"x"})"),
            status_reply("PUT", "/v1/model", 200, R"({"model":"gpt-x"})"),
            status_reply("GET", "/v1/memory", 200,
                         R"({"enabled":true,"recall":"session","retain":false,"cmd":null})"),
            status_reply("GET", "/v1/memory", 503, ""), status_reply("PUT", "/v1/memory", 200, "{}"),
            status_reply("POST", "/v1/sessions/s1/messages", 202, accepted),
            status_reply("POST", "/v1/sessions/s1/messages", 202, accepted),
            status_reply("POST", "/v1/sessions/s1/messages", 202, accepted)}));
  // Ten commands give twelve lines, because each /memory query prints its result or error and then
  // the hint on how to change it. Reasoning starts hidden, so the first toggle shows it.
  for (const char* text :
       {"/model", "/model   gpt-x ", "/memory", "/memory", "/memory off", "/reasoning", "/reasoning",
        "/compact", "/compact  сожми это ", "/compactfoo"}) {
    run.line(text);
  }
  // The model reply has slug but no model key, which is reported as an invalid response. The 503
  // has an empty body, so nothing follows the colon in its message. The PUT for memory answers {},
  // so the new state is printed without being read from the reply.
  EXPECT_THAT(run.end(),
              ElementsAre("ошибка модели: invalid API response: no model",
                          "модель: gpt-x (применится к следующему ходу)",
                          "память: вкл · справка session · запись хода нет · cmd (нет)",
                          "сменить: /memory on|off (действует со следующего хода)",
                          "ошибка памяти: HTTP 503 Service Unavailable: ",
                          "сменить: /memory on|off (действует со следующего хода)", "память: выкл",
                          "рассуждение: показано", "рассуждение: скрыто", "сообщение m · applied",
                          "сообщение m · applied", "сообщение m · applied"));
  auto model = run.requests_to("/v1/model");
  ASSERT_EQ(model.size(), 2u);
  // Index 0 is the query and index 1 the change; the spaces around the name are trimmed.
  EXPECT_EQ(model[1].body, R"({"model":"gpt-x"})");
  auto memory = run.requests_to("/v1/memory");
  ASSERT_EQ(memory.size(), 3u);
  EXPECT_EQ(memory[2].body, R"({"enabled":false})");
  std::vector<std::string> texts;
  for (auto& r : run.requests_to("/v1/sessions/s1/messages"))
    texts.emplace_back(json::parse(r.body).at("text").as_string());
  // Plain /compact sends the fixed request. With an argument the trimmed text is appended to a
  // prefix, and no space is required after the command, so /compactfoo asks for "foo".
  EXPECT_THAT(texts,
              ElementsAre(compact_request_text(), "Please compact the conversation so far: сожми это",
                          "Please compact the conversation so far: foo"));
}

TEST(ApiTui, NewAndResumeChangeTheFollowedSession) {
  // s1 is opened three times, and its history replies are used in order with cursors 0, 7 and 8.
  // The first two openings each start a stream; the third finds s1 already followed. A null
  // messages value counts as an empty transcript.
  TuiRun run(
      with(opening("s1"),
           {stream("s1", {}), status_reply("POST", "/v1/sessions", 201, session_json("n1", "tui")),
            stream("n1", {frame(1, 1, "n1", "notice", {{"text", "в новой"}})}),
            status_reply("GET", "/v1/sessions/s1", 200, session_json("s1", "tui")),
            status_reply("GET", "/v1/sessions/s1/history", 200,
                         R"({"cursor":7,"messages":null,"events":[]})"),
            stream("s1", {frame(8, 8, "s1", "notice", {{"text", "снова s1"}})}),
            status_reply("GET", "/v1/sessions/s1", 200, session_json("s1", "tui")),
            status_reply("GET", "/v1/sessions/s1/history", 200, R"({"cursor":8,"messages":[]})"),
            status_reply("GET", "/v1/sessions", 200,
                         R"({"sessions":[)" + session_json("n1", "tui") + "," +
                             session_json("s1", "web", "running") + "]}"),
            status_reply("GET", "/v1/sessions/nope", 404,
                         R"({"error":{"code":"not_found","message":"нет"}})")}));
  run.wait_for(std::string(kApiTuiHelp));
  // The first stream of s1 is taken before its reader is replaced, so the
  // next reader of s1 gets the second.
  run.wait_for_requests("/v1/sessions/s1/events", 1);
  run.line("/new");
  run.wait_for("[brelk] в новой");
  run.line("/resume  s1 ");
  run.wait_for("[brelk] снова s1");
  // The session already followed: its transcript again, the same reader.
  run.line("/resume s1");
  run.line("/sessions");
  run.line("/resume nope");
  EXPECT_THAT(run.end(), ElementsAre("сессия n1", "[brelk] в новой", "сессия s1 · idle · cursor 7",
                                     "[brelk] снова s1", "сессия s1 · idle · cursor 8",
                                     "n1 · tui · idle", "s1 · web · running", "ошибка: not_found: нет"));
  auto created = run.requests_to("/v1/sessions");
  // The prefix also matches the GET requests for records, histories and streams, so the creation
  // is picked by its method.
  auto post = std::find_if(created.begin(), created.end(), [](auto& r) { return r.method == "POST"; });
  ASSERT_NE(post, created.end());
  auto body = json::parse(post->body).as_object();
  // Boost.JSON keeps the order in which keys were parsed, so this checks that command_id comes
  // first in the body sent.
  EXPECT_EQ(body.begin()->key(), "command_id");
  EXPECT_EQ(body.at("surface"), "tui");
  std::vector<std::string> streams;
  for (auto& r : run.requests()) {
    if (r.path.find("/events") != std::string::npos) streams.push_back(r.path);
  }
  // A new session is followed from 0 and a resumed one from its history cursor, 7. Resuming s1
  // while it is followed adds no fourth request.
  EXPECT_THAT(streams, ElementsAre("/v1/sessions/s1/events?after=0", "/v1/sessions/n1/events?after=0",
                                   "/v1/sessions/s1/events?after=7"));
}

TEST(ApiTui, AStreamFailureIsReportedAndTheClientGoesOn) {
  // The status and body of the refused stream both appear in the message, and the client announces
  // a reconnect instead of quitting.
  TuiRun run(with(opening("s1"), {status_reply("GET", "/v1/sessions/s1/events", 401, "no")}));
  run.wait_for("события недоступны: SSE HTTP 401 Unauthorized: no; переподключаюсь");
  run.line("/h");
  run.wait_for(std::string(kApiTuiHelp));
  // end() also expects api_tui_main to return success, so a refused stream must not become the
  // client's own result.
  run.end();
}

}  // namespace
}  // namespace brelk
