// `tui` end to end: a real `brelk serve` whose runs talk to the scripted
// model server, and the client in a real terminal (tmux) or on a pipe.
#include <sys/wait.h>

#include <csignal>
#include <exception>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/closed_port.h"
#include "tests/support/complete_file.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux_terminal.h"
#include "tui/api_tui.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::count_of;
using ::testing::HasSubstr;
using testing::ModelServer;
using ::testing::Not;
using testing::ServeOptions;
using testing::ServeProcess;
using testing::TmuxTerminal;

const std::string kNoSession = "сессии нет; вызови /new или /resume ID";

// A server with its model script, in a home of the test's own.
class Core {
 public:
  explicit Core(const std::string& script, std::vector<std::string> args = {})
      : model_(script), args_(std::move(args)) {
    testing::write_serve_config(home_.path(), model_.base_url());
    start();
  }

  void start() { serve_ = std::make_unique<ServeProcess>(options()); }
  // Starts a stopped core again on the address it had, with its data.
  void start_again() {
    args_ = {"--listen", "127.0.0.1:" + std::to_string(serve_->port())};
    start();
  }
  // Ended by `signal`: SIGTERM shuts the core down, SIGKILL leaves it no
  // chance to.
  void stop(int signal = SIGTERM) {
    const int status = serve_->stop(signal);
    if (signal == SIGKILL) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << serve_->stderr_text();
    }
  }

  ServeProcess& serve() { return *serve_; }
  const ModelServer& model() const { return model_; }
  const fs::path& home() const { return home_.path(); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(serve_->port()); }
  std::map<std::string, std::string> env() const { return testing::isolated_env(home_.path()); }

  testing::RawResponse request(const std::string& method, const std::string& path,
                               const std::string& body = "") {
    return testing::http_request(
        serve_->port(), method, path,
        {{"Authorization", "Bearer " + serve_->token()}, {"Content-Type", "application/json"}}, body);
  }

  // A session of another client surface with one answered message, so that
  // the list holds it.
  std::string create_answered_session(const std::string& surface) {
    auto r = request("POST", "/v1/sessions",
                     R"({"command_id":"0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d","surface":")" + surface +
                         "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id(json::parse(r.body).at("id").as_string());
    r = request("POST", "/v1/sessions/" + id + "/messages",
                R"({"command_id":"1b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d","text":"из браузера"})");
    EXPECT_EQ(r.status, 202) << r.body;
    for (int i = 0; i < 400; ++i) {
      const std::string list = request("GET", "/v1/sessions").body;
      if (list.find(R"("state":"idle")") != std::string::npos && list.find(id) != std::string::npos)
        return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the session's run did not end";
    return id;
  }

 private:
  ServeOptions options() const {
    return ServeOptions{.args = args_, .env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path()};
  }

  TempDir home_;
  ModelServer model_;
  std::vector<std::string> args_;
  std::unique_ptr<ServeProcess> serve_;
};

// `brelk tui` in a terminal; its exit code written beside it.
struct Terminal {
  TmuxTerminal terminal;
  explicit Terminal(Core& core, const std::string& extra = "")
      : terminal(command(core, extra), core.env()) {
    terminal.wait_for(std::string(kApiTuiHelp));
  }
  static std::string command(Core& core, const std::string& extra) {
    // Ctrl+C reaches the whole foreground group: the shell around the client
    // must outlive it to write the exit code. The terminal's settings are
    // taken before the client starts and after it ends.
    return fmt::format(
        "trap true INT; cd '{0}' && rm -f tui.code tui.pid stty.after; stty -a > stty.before;"
        " sh -c 'echo $$ > tui.pid; exec \"$0\" tui --endpoint {2} {3}' '{1}'; echo $? > tui.code;"
        " stty -a > stty.after; sleep 600",
        core.home().string(), testing::brelk_exe(), core.endpoint(), extra);
  }
  void line(const std::string& text) const {
    terminal.type(text);
    terminal.press({"Enter"});
  }
  std::string wait_for(const std::string& text, std::size_t count = 1) const {
    return terminal.wait_for(text, count);
  }
};

std::string exit_code(const Core& core) { return wait_for_complete_file(core.home() / "tui.code"); }

// The settings the terminal had before the client, the window's size left
// out (a test may resize it).
void expect_terminal_restored(const Core& core) {
  auto settings = [](const std::string& stty) { return stty.substr(stty.find('\n')); };
  EXPECT_EQ(settings(wait_for_complete_file(core.home() / "stty.after")),
            settings(wait_for_complete_file(core.home() / "stty.before")));
}

// The text of the last user message of each chat request so far.
std::vector<std::string> sent_texts(const ModelServer& model) {
  std::vector<std::string> texts;
  for (const auto& request : model.requests()) {
    if (request.path.find("chat/completions") == std::string::npos) continue;
    const json::value body = request.json_body();
    const json::array& messages = body.at("messages").as_array();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->at("role") == "user" && it->at("content").is_string()) {
        texts.emplace_back(it->at("content").as_string());
        break;
      }
    }
  }
  return texts;
}

// The id the "/new" line named.
std::string new_session_id(const std::string& screen) {
  std::smatch m;
  const std::regex line("сессия ([0-9a-f-]{36})\n");
  EXPECT_TRUE(std::regex_search(screen, m, line)) << screen;
  return m.size() > 1 ? m[1].str() : "";
}

const std::string kTableAnswer =
    R"({"kind": "text", "content": ["Вот ", "таблица:\n| имя | кол |\n", "|---", "|--:|\n",
  "| яблоко | 3 |\n", "| киви | 12 |\n", "конец ответа"]})";

TEST(TuiTerminal, OnlyOtherSurfacesGiveTheTwoStartLinesAndNewMakesATuiSession) {
  Core core(R"([{"kind": "text", "content": "ответ браузеру"}])");
  const std::string web = core.create_answered_session("web");
  Terminal tui(core);
  std::string screen = tui.terminal.screen();
  EXPECT_THAT(
      screen,
      HasSubstr("нет TUI-сессии; /new или /sessions (чужие поверхности не выбраны автоматически)\n" +
                std::string(kApiTuiHelp)));
  tui.line("привет");
  tui.wait_for(kNoSession);
  tui.line("/Help");
  tui.wait_for("неизвестная команда; /help · sudo и секреты API пока не поддержаны");
  tui.line("/new");
  new_session_id(tui.wait_for("сессия "));
  tui.line("/sessions");
  tui.wait_for(web + " · web · idle");
  tui.terminal.press({"C-d"});
  EXPECT_EQ(exit_code(core), "0\n");
}

TEST(TuiTerminal, AStreamedTableIsDrawnOnceAndTheSessionResumesWithItsHistory) {
  Core core("[" + kTableAnswer + "]");
  std::string id;
  {
    Terminal tui(core);
    tui.line("/new");
    id = new_session_id(tui.wait_for("сессия "));
    tui.line("сколько фруктов?");
    const std::string screen = tui.wait_for("run завершён: ok");
    EXPECT_THAT(screen, HasSubstr("Вот таблица:\n"
                                  "┌────────┬─────┐\n"
                                  "│ имя    │ кол │\n"
                                  "├────────┼─────┤\n"
                                  "│ яблоко │   3 │\n"
                                  "│ киви   │  12 │\n"
                                  "└────────┴─────┘\n"
                                  "конец ответа\n"
                                  "run завершён: ok"));
    EXPECT_EQ(count_of(screen, "яблоко"), 1u);
    EXPECT_EQ(count_of(screen, "конец ответа"), 1u);
    EXPECT_EQ(count_of(screen, "|---"), 0u);
    tui.line("/memory on");
    tui.wait_for("память: вкл");
    EXPECT_THAT(read_file(core.home() / "config" / "config.toml").value(), HasSubstr("enabled = true"));
    tui.line("/quit");
    EXPECT_EQ(exit_code(core), "0\n");
  }
  fs::remove(core.home() / "tui.code");
  // The next client opens that session by itself and shows its transcript.
  Terminal again(core);
  std::string screen = again.terminal.screen();
  EXPECT_THAT(screen, HasSubstr("ты: сколько фруктов?\nВот таблица:\n| имя | кол |\n"));
  EXPECT_THAT(screen, HasSubstr("конец ответа\nсессия " + id + " · idle · cursor "));
  again.line("/resume " + id);
  screen = again.wait_for("ты: сколько фруктов?", 2);
  again.wait_for("сессия " + id + " · idle · cursor ", 2);
  again.terminal.press({"C-d"});
  EXPECT_EQ(exit_code(core), "0\n");
}

TEST(TuiTerminal, ReasoningIsHiddenUntilReasoningShowsIt) {
  Core core(R"([{"kind": "text", "reasoning": ["первая мысль\n"], "content": "первый ответ"},
               {"kind": "text", "reasoning": ["вторая мысль\n"], "content": "второй ответ"}])");
  Terminal tui(core);
  tui.line("/new");
  tui.wait_for("сессия ");
  tui.line("раз");
  std::string screen = tui.wait_for("run завершён: ok");
  EXPECT_THAT(screen, HasSubstr("первый ответ"));
  EXPECT_THAT(screen, Not(HasSubstr("первая мысль"))) << screen;
  tui.line("/reasoning");
  tui.wait_for("рассуждение: показано");
  tui.line("два");
  screen = tui.wait_for("run завершён: ok", 2);
  EXPECT_THAT(screen, HasSubstr("вторая мысль\nвторой ответ"));
  EXPECT_THAT(screen, Not(HasSubstr("первая мысль"))) << screen;
  // Printed as the model wrote it, without a style of its own.
  EXPECT_THAT(tui.terminal.styled_screen(), HasSubstr("\nвторая мысль\nвторой ответ\n"));
  tui.line("/reasoning");
  tui.wait_for("рассуждение: скрыто");
  tui.terminal.press({"C-d"});
  EXPECT_EQ(exit_code(core), "0\n");
}

// An answer that begins and then goes quiet for longer than any test runs,
// so only a stop can end it.
constexpr const char* kSlowAnswer =
    R"([{"kind": "text", "content": ["начало\n"], "finish_reason": null, "usage": null, "done": false, "stall_ms": 600000}])";

// A new session whose answer has begun.
void begin_slow_answer(const Terminal& tui) {
  tui.line("/new");
  tui.wait_for("сессия ");
  tui.line("медленно");
  tui.wait_for("начало");
}

TEST(TuiTerminal, CtrlCDuringASlowAnswerStopsTheRun) {
  Core core(kSlowAnswer);
  Terminal tui(core);
  begin_slow_answer(tui);
  tui.terminal.press({"C-c"});
  tui.wait_for("остановка: stopping");
  const std::string screen = tui.wait_for("run завершён: cancelled");
  EXPECT_EQ(count_of(screen, "конец"), 0u);
  // Ctrl+C did not end the client.
  tui.line("/h");
  tui.wait_for(std::string(kApiTuiHelp), 2);
  tui.terminal.press({"C-d"});
  EXPECT_EQ(exit_code(core), "0\n");
}

TEST(TuiTerminal, NoLineIsPrintedTwiceAfterTheServerRestarts) {
  // A core that shuts down, and one killed without a chance to.
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    Core core(
        R"([{"kind": "text", "content": ["первый ", "ответ"]}, {"kind": "text", "content": "второй ответ"}])");
    Terminal tui(core);
    tui.line("/new");
    tui.wait_for("сессия ");
    tui.line("раз");
    tui.wait_for("run завершён: ok");
    core.stop(signal);
    tui.wait_for("события недоступны: SSE ");
    core.start_again();
    tui.line("два");
    const std::string screen = tui.wait_for("run завершён: ok", 2);
    EXPECT_THAT(screen, HasSubstr("второй ответ\nrun завершён: ok"));
    EXPECT_EQ(count_of(screen, "первый ответ"), 1u);
    EXPECT_EQ(count_of(screen, "message.applied: раз"), 1u);
    EXPECT_EQ(count_of(screen, "message.applied: два"), 1u);
    tui.terminal.press({"C-d"});
    EXPECT_EQ(exit_code(core), "0\n");
  }
}

TEST(TuiTerminal, TheEditedLineIsSentAndUpRecallsItAtTheNextStart) {
  Core core(R"([{"kind": "text", "content": "первый"}, {"kind": "text", "content": "второй"}])");
  {
    Terminal tui(core);
    tui.line("/new");
    tui.wait_for("сессия ");
    tui.terminal.type("привет");
    tui.terminal.press({"Left", "Left", "BSpace"});
    tui.terminal.type("Х");
    tui.terminal.press({"Home"});
    tui.terminal.type("«");
    tui.terminal.press({"End"});
    tui.terminal.type("»");
    tui.wait_for("> «приХет»");
    tui.terminal.press({"Enter"});
    const std::string screen = tui.wait_for("run завершён: ok");
    EXPECT_THAT(sent_texts(core.model()), ::testing::ElementsAre("«приХет»"));
    EXPECT_EQ(count_of(screen, "^["), 0u) << screen;
    EXPECT_EQ(count_of(screen, "[D"), 0u) << screen;
    // Up brings the line back onto the prompt; Ctrl+U clears it again.
    tui.terminal.press({"Up"});
    tui.wait_for("> «приХет»", 2);
    tui.terminal.press({"C-u", "C-d"});
    EXPECT_EQ(exit_code(core), "0\n");
    expect_terminal_restored(core);
  }
  const fs::path history = core.serve().data_dir() / "history.txt";
  EXPECT_EQ(read_file(history).value(), "/new\n«приХет»\n");
  EXPECT_EQ(file_mode(history), kPrivateFileMode);

  Terminal again(core);
  again.terminal.press({"Up"});
  again.wait_for("> «приХет»");
  again.terminal.press({"Up"});
  again.wait_for("> /new");
  again.terminal.press({"Down", "BSpace", "Enter"});
  again.wait_for("второй");
  EXPECT_THAT(sent_texts(core.model()), ::testing::ElementsAre("«приХет»", "«приХет"));
  again.terminal.press({"C-d"});
  EXPECT_EQ(exit_code(core), "0\n");
  expect_terminal_restored(core);
}

TEST(TuiTerminal, AResizeDuringAnAnswerRedrawsThePromptAndSigtermRestoresTheTerminal) {
  Core core(kSlowAnswer);
  Terminal tui(core);
  begin_slow_answer(tui);
  tui.terminal.type("набираю");
  tui.terminal.resize(60, 20);
  // The prompt with what was typed is the last row of the smaller window.
  tui.terminal.wait_for_last_row("> набираю");
  tui.terminal.press({"C-c"});
  tui.wait_for("run завершён: cancelled");
  // Ctrl+C dropped the typed text, and the prompt stayed.
  tui.line("/h");
  tui.wait_for(std::string(kApiTuiHelp), 2);
  const long pid = std::stol(wait_for_complete_file(core.home() / "tui.pid"));
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  wait_for_complete_file(core.home() / "tui.code");
  expect_terminal_restored(core);
}

TEST(TuiTerminal, AToolTurnShowsTheCommandAndTheAnswerOnce) {
  Core core(
      R"([{"kind": "tool_calls", "content": "Сейчас проверю.", "calls": [{"name": "run", "arguments": {"command": "printf 'a.txt\\nb.txt\\n' && echo готово"}}]},
                {"kind": "text", "content": ["Итог: ", "два файла"]}])");
  Terminal tui(core);
  tui.line("/new");
  tui.wait_for("сессия ");
  tui.line("что там?");
  const std::string screen = tui.wait_for("run завершён: ok");
  EXPECT_THAT(screen,
              HasSubstr("Сейчас проверю.\n[run] printf 'a.txt\\nb.txt\\n' && echo готово → exit=0 "));
  EXPECT_THAT(screen, HasSubstr("  a.txt\n  b.txt\n  готово\nИтог: два файла\nrun завершён: ok"));
  EXPECT_EQ(count_of(screen, "Итог: два файла"), 1u);
  EXPECT_EQ(count_of(screen, "Ответ восстановлен целиком"), 0u);
  EXPECT_EQ(count_of(screen, "{\\\""), 0u) << "no escaped JSON";
  tui.terminal.press({"C-d"});
  EXPECT_EQ(exit_code(core), "0\n");
}

// One streamed chat frame carrying `delta`.
std::string chat_frame(json::object delta, const char* finish_reason = nullptr) {
  json::object choice{{"index", 0}, {"delta", std::move(delta)}};
  if (finish_reason) choice["finish_reason"] = finish_reason;
  const json::object chunk{{"id", "chatcmpl-held"},
                           {"object", "chat.completion.chunk"},
                           {"created", 1},
                           {"model", "test-model"},
                           {"choices", json::array{std::move(choice)}}};
  return "data: " + json::serialize(chunk) + "\n\n";
}

// An answer whose first line stops half-way until `go` exists.
std::string held_answer(const fs::path& go) {
  const json::array frames{chat_frame({{"role", "assistant"}, {"content", ""}}),
                           chat_frame({{"content", "Первая строка "}}),
                           chat_frame({{"content", "ответа идёт"}}),
                           json::object{{"text", chat_frame({{"content", " медленно\nи вторая"}})},
                                        {"await_file", go.string()}},
                           chat_frame({{"content", " тоже"}}),
                           chat_frame(json::object{}, "stop"),
                           "data: [DONE]\n\n"};
  return json::serialize(json::array{json::object{{"kind", "sse"}, {"frames", frames}}});
}

TEST(TuiTerminal, TheLineBeingStreamedShowsAboveThePromptBeforeItEnds) {
  TempDir gate;
  const fs::path go = gate.path() / "go";
  Core core(held_answer(go));
  Terminal tui(core);
  tui.line("/new");
  tui.wait_for("сессия ");
  tui.line("расскажи");
  // Half a line, its line feed still to come, stands right above the prompt.
  tui.terminal.wait_for_last_row("\nПервая строка ответа идёт\n>");
  tui.terminal.type("пишу");
  tui.terminal.wait_for_last_row("\nПервая строка ответа идёт\n> пишу");
  ASSERT_TRUE(write_file(go, ""));
  const std::string screen = tui.wait_for("run завершён: ok");
  EXPECT_THAT(screen,
              HasSubstr("\nПервая строка ответа идёт медленно\nи вторая тоже\nrun завершён: ok"));
  EXPECT_EQ(count_of(screen, "Первая строка"), 1u) << screen;
  EXPECT_EQ(count_of(screen, "Ответ восстановлен целиком"), 0u);
  // What was typed meanwhile is still on the prompt, at the bottom.
  tui.terminal.wait_for_last_row("run завершён: ok\n> пишу");
  tui.terminal.press({"C-u", "C-d"});
  EXPECT_EQ(exit_code(core), "0\n");
}

TEST(TuiTerminal, ARunsNotesGoToTheServersOutputNotToTheClient) {
  Core core(R"([{"kind": "text", "content": "ответ"}])");
  // A tool directory without its program: the run's registry reports it.
  ASSERT_TRUE(make_directories(core.home() / "tools" / "сломанный"));
  Terminal tui(core);
  tui.line("/new");
  tui.wait_for("сессия ");
  tui.line("привет");
  // The stream is ordered: a note sent as an event would be on screen by now.
  const std::string screen = tui.wait_for("run завершён: ok");
  EXPECT_THAT(screen, HasSubstr("message.applied: привет"));
  EXPECT_THAT(screen, Not(HasSubstr("сломанный"))) << screen;
  const std::string out = core.serve().stdout_text();
  EXPECT_THAT(out, HasSubstr("[brelk] тул сломанный: нет исполняемого файла "));
  EXPECT_EQ(count_of(out, "[brelk] [brelk]"), 0u) << out;
  tui.terminal.press({"C-d"});
  EXPECT_EQ(exit_code(core), "0\n");
}

TEST(TuiPiped, TheEndOfThePipeEndsTheClientAfterItsLastLine) {
  Core core(R"([{"kind": "text", "content": "ответ"}])");
  const std::string web = core.create_answered_session("web");
  auto r = testing::run_child({testing::brelk_exe(), "tui", "--endpoint", core.endpoint() + "/"},
                              {.env = core.env(), .stdin_text = "/new\n  /sessions"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  new_session_id(r.out);
  // The last line had no line feed and was still handled.
  EXPECT_THAT(r.out, ::testing::EndsWith(web + " · web · idle\n"));
}

TEST(TuiPiped, ASessionWhoseRunFailedIsResumedWithItsTranscript) {
  // The provider refuses both attempts: the run ends in an error.
  Core core(R"([{"kind": "status", "status": 400, "body": "нет такой модели"},
               {"kind": "status", "status": 400, "body": "нет такой модели"}])");
  const std::string id = core.create_answered_session("web");
  const std::string history = core.request("GET", "/v1/sessions/" + id + "/history").body;
  ASSERT_THAT(history, HasSubstr(R"("status":"error")")) << history;
  auto r = testing::run_child({testing::brelk_exe(), "tui", "--endpoint", core.endpoint()},
                              {.env = core.env(), .stdin_text = "/resume " + id + "\n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("ты: из браузера\nсессия " + id + " · ")) << r.out;
}

TEST(TuiPiped, StartUpRefusesUnknownOptionsAndNeverCreatesTheToken) {
  TempDir home;
  auto env = testing::isolated_env(home.path());
  auto unknown = testing::run_child({testing::brelk_exe(), "tui", "--colour", "x"}, {.env = env});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("--colour"));

  auto no_token = testing::run_child({testing::brelk_exe(), "tui"}, {.env = env, .stdin_text = "/q\n"});
  EXPECT_EQ(no_token.exit_code, 1);
  EXPECT_THAT(no_token.err, ::testing::StartsWith("Error: "));
  EXPECT_EQ(no_token.out, "");
  EXPECT_FALSE(fs::exists(home.path() / "data" / "api.token"));

  // A token that breaks the file's rule is refused the same way.
  ASSERT_TRUE(write_file(home.path() / "short.token", "short\n"));
  auto short_token = testing::run_child(
      {testing::brelk_exe(), "tui", "--token-file", (home.path() / "short.token").string()},
      {.env = env});
  EXPECT_EQ(short_token.exit_code, 1);
  EXPECT_EQ(short_token.out, "");
}

TEST(TuiPiped, TheConfigurationNamesWhereTheTokenIs) {
  TempDir home;
  const fs::path data = home.path() / "elsewhere";
  ASSERT_TRUE(make_directories(data / "sessions"));
  ASSERT_TRUE(write_file(home.path() / "other.toml",
                         "sessions_dir = \"" + (data / "sessions").string() + "\"\n"));
  ASSERT_TRUE(write_file(data / "api.token", "0123456789abcdef0123456789abcdef\r\n"));
  // Nothing listens there: the client starts, reports nothing for the failed
  // list and ends with its input.
  const ClosedPort closed;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(closed.port());
  auto r = testing::run_child(
      {testing::brelk_exe(), "tui", "--config", (home.path() / "other.toml").string(), "--endpoint",
       endpoint},
      {.env = testing::isolated_env(home.path()), .stdin_text = "/q\nне дойдёт\n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kApiTuiHelp) + "\n");
}

// Without --endpoint the client goes to the core's default address. In a
// network namespace of its own nothing can answer there, so the refusal names
// the address; where no namespace can be made, a core the developer runs on
// that address may answer instead, and any answer shows the address was used.
TEST(TuiPiped, WithoutAnEndpointTheDefaultAddressIsUsed) {
  TempDir home;
  ASSERT_TRUE(make_directories(home.path() / "data" / "sessions"));
  ASSERT_TRUE(write_file(home.path() / "c.toml",
                         "sessions_dir = \"" + (home.path() / "data" / "sessions").string() + "\"\n"));
  ASSERT_TRUE(write_file(home.path() / "data" / "api.token", "0123456789abcdef0123456789abcdef\n"));
  const auto env = testing::isolated_env(home.path());
  bool own_network = false;
  try {
    own_network = testing::run_child({"unshare", "-rn", "true"}, {.env = env}).exit_code == 0;
  } catch (const std::exception&) {
    // No unshare on this machine.
  }
  std::vector<std::string> argv = {testing::brelk_exe(), "tui", "--config",
                                   (home.path() / "c.toml").string()};
  if (own_network) argv.insert(argv.begin(), {"unshare", "-rn"});
  auto r = testing::run_child(argv, {.env = env, .stdin_text = "/new\n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Refused, the transport's error names the address it tried.
  const bool refused = r.out.find("127.0.0.1 port 7420") != std::string::npos;
  // A reply of any kind: a session made, or an error the server sent back.
  const bool answered = r.out.find("сессия ") != std::string::npos ||
                        (r.out.find("ошибка") != std::string::npos &&
                         r.out.find("HTTP: ") == std::string::npos);
  if (own_network) {
    EXPECT_TRUE(refused) << r.out;
  } else {
    EXPECT_TRUE(refused || answered) << r.out;
  }
}

}  // namespace
}  // namespace brelk
