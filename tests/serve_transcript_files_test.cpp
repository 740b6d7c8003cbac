// Transcripts touched by hand while a real `brelk serve` holds them open: one
// renamed over by a copy (an editor's save) or deleted gets nothing more
// written into the file it was, the run ends with an error naming it, and
// the next message goes on in what the path now names. A line added by hand
// that is not a record stops the writer too, and every later open names the
// file, the line and what to do, until the line is gone; a torn last line is
// still cut away on open. A tool result's text left in the file that is cut
// or written over ends the run naming the file and the line, and no request
// carries anything in its place.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/fs.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/session_events.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class TranscriptFilesTest : public ::testing::Test {
 protected:
  virtual json::array script() const {
    json::array script;
    for (const char* text : {"ответ 1", "ответ 2", "ответ 3"}) {
      script.push_back(json::object{{"kind", "text"}, {"content", text}});
    }
    return script;
  }

  void SetUp() override {
    model_ = std::make_unique<ModelServer>(json::serialize(script()));
    write_serve_config(home_.path(), model_->base_url());
    serve_ = std::make_unique<ServeProcess>(
        ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path()});
    id_ = create_web_session(*serve_, "1700000000-1");
  }

  fs::path transcript() const { return serve_->data_dir() / "sessions" / (id_ + ".jsonl"); }

  RawResponse post(const std::string& command, const std::string& text) {
    return api_call(*serve_, "POST", "/v1/sessions/" + id_ + "/messages",
                    R"({"command_id":")" + command + R"(","text":")" + text + R"("})");
  }

  static std::string said(const std::vector<json::value>& events) {
    std::string out;
    for (const json::value& e : events) out += json::serialize(e) + "\n";
    return out;
  }

  // Posts `text` and follows the session to that run's end: the events of
  // the run, "run.finished" last. With `after`, the stream replays from there.
  std::vector<json::value> run(const std::string& command, const std::string& text,
                               std::uint64_t after = 0) {
    SessionEvents events(serve_->port(), serve_->token(), id_, after);
    EXPECT_TRUE(events.wait_head());
    RawResponse r = post(command, text);
    EXPECT_EQ(r.status, 202) << r.body;
    if (r.status != 202) return {};
    const json::value run_id = json::parse(r.body).at("run_id");
    std::vector<json::value> seen;
    for (;;) {
      json::value e = events.next();
      if (e.is_null()) {
        ADD_FAILURE() << "the stream ended before the run did";
        return seen;
      }
      if (e.at("run_id") != run_id) continue;
      seen.push_back(e);
      if (e.at("type") == "run.finished") return seen;
    }
  }

  // The file the server holds is renamed over by a copy or deleted between
  // two messages: the second run writes nothing into it and says which file;
  // the third goes on in what the path names then.
  void touch_between_runs(bool replaced) {
    run("1700000100-1", "первое");
    // The file the server holds, kept under a second name to look at later.
    const fs::path held = home_.path() / "held.jsonl";
    fs::create_hard_link(transcript(), held);
    const std::string before = *read_file(held);
    if (replaced) {
      ASSERT_TRUE(write_file(home_.path() / "copy.jsonl", before));
      fs::rename(home_.path() / "copy.jsonl", transcript());
    } else {
      fs::remove(transcript());
    }

    std::vector<json::value> events = run("1700000100-2", "второе");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("status"), "error") << json::serialize(events.back());
    EXPECT_NE(said(events).find("файл транскрипта " + transcript().string() + " заменён или удалён"),
              std::string::npos)
        << said(events);
    EXPECT_EQ(*read_file(held), before);

    events = run("1700000100-3", "третье");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("status"), "ok") << json::serialize(events.back());
    const std::string now = *read_file(transcript());
    EXPECT_NE(now.find("третье"), std::string::npos) << now;
    EXPECT_EQ(now.find("второе"), std::string::npos) << now;
    EXPECT_EQ(*read_file(held), before);
  }

  TempDir home_;
  std::unique_ptr<ModelServer> model_;
  std::unique_ptr<ServeProcess> serve_;
  std::string id_;
};

TEST_F(TranscriptFilesTest, ATranscriptRenamedOverIsNeverWrittenAndTheRunSaysWhichFile) {
  touch_between_runs(true);
}

TEST_F(TranscriptFilesTest, ADeletedTranscriptIsNeverWrittenAndTheRunSaysWhichFile) {
  touch_between_runs(false);
}

TEST_F(TranscriptFilesTest, AStrayLineNamesTheFileTheLineAndWhatToDoUntilItIsGone) {
  run("1700000100-1", "первое");
  const std::string before = *read_file(transcript());
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  {
    std::ofstream by_hand(transcript(), std::ios::app);
    by_hand << "строка от руки\n";
  }

  // The writer finds what it did not write and stops before it.
  std::vector<json::value> events = run("1700000100-2", "второе");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("status"), "error") << said(events);
  EXPECT_NE(said(events).find("файл транскрипта " + transcript().string() +
                              " изменён не этой сессией после строки " + std::to_string(lines)),
            std::string::npos)
      << said(events);
  EXPECT_EQ(*read_file(transcript()), before + "строка от руки\n");

  const std::string stray = std::to_string(lines + 1);
  const std::string advice = "строка " + stray + " файла " + transcript().string() +
                             " — не запись транскрипта (дописана вручную?): исправьте её или удалите";
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "while serving");
    if (restarted) {
      ASSERT_EQ(serve_->stop(), 0) << serve_->stderr_text();
      serve_ = std::make_unique<ServeProcess>(
          ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path()});
    }
    RawResponse refused = post("1700000100-3", "третье");
    EXPECT_EQ(refused.status, 500) << refused.body;
    const std::string message(json::parse(refused.body).at("error").at("message").as_string());
    EXPECT_NE(
        message.find("corrupt session log " + transcript().string() + " at complete line " + stray),
        std::string::npos)
        << message;
    EXPECT_NE(message.find(advice), std::string::npos) << message;
    RawResponse history = api_call(*serve_, "GET", "/v1/sessions/" + id_ + "/history");
    EXPECT_NE(history.body.find(advice), std::string::npos) << history.body;
  }

  // Gone again, and a torn last line besides: that one is cut on open.
  ASSERT_TRUE(write_file(transcript(), before + "{\"kind\":\"us"));
  events = run("1700000100-4", "четвёртое");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("status"), "ok") << said(events);
  const std::string now = *read_file(transcript());
  EXPECT_EQ(now.rfind(before, 0), 0u) << now;
  EXPECT_EQ(now.find("{\"kind\":\"us{"), std::string::npos) << now;
  EXPECT_NE(now.find("четвёртое"), std::string::npos) << now;
}

// A first run whose tool prints more than the writer keeps in memory, so its
// text is read back from the transcript for the next request.
class StoredResultTest : public TranscriptFilesTest {
 protected:
  json::array script() const override {
    return json::parse(R"([
      {"kind": "tool_calls", "calls": [{"name": "run", "id": "call-1", "arguments": {"command": "seq 1 600"}}]},
      {"kind": "text", "content": "ответ 1"},
      {"kind": "text", "content": "ответ 2"},
      {"kind": "text", "content": "ответ 3"}])")
        .as_array();
  }

  std::size_t chat_requests() const {
    std::size_t n = 0;
    for (const RecordedRequest& r : model_->requests()) n += r.path.ends_with("/chat/completions");
    return n;
  }

  // The result's line: its number from 1, where it starts and its bytes.
  struct Line {
    std::size_t number = 0;
    std::size_t start = 0;
    std::string text;
  };
  Line line_with(const std::string& content, const std::string& part) const {
    const std::size_t at = content.find(part);
    EXPECT_NE(at, std::string::npos) << content;
    if (at == std::string::npos) return {};
    const std::size_t start = content.rfind('\n', at) + 1;
    const std::size_t end = content.find('\n', at);
    return {static_cast<std::size_t>(std::count(content.begin(), content.begin() + start, '\n')) + 1,
            start, content.substr(start, end - start)};
  }

  // After a first run, `touch` changes the result's line under the writer
  // (given the file's bytes and the line); the next run fails with an error
  // holding what `named` gives and asks the model nothing.
  void expect_run_stopped(const std::function<void(const std::string&, const Line&)>& touch,
                          const std::function<std::string(const std::string&, const Line&)>& named,
                          std::string* finished_error = nullptr) {
    ASSERT_EQ(run("1700000100-1", "первое").back().at("status"), "ok");
    ASSERT_EQ(chat_requests(), 2u);
    const std::string before = *read_file(transcript());
    const Line result = line_with(before, R"("kind":"tool_result")");
    ASSERT_GT(result.text.size(), 1024u);
    touch(before, result);

    std::vector<json::value> events = run("1700000100-2", "второе");
    ASSERT_FALSE(events.empty());
    const json::value& finished = events.back();
    EXPECT_EQ(finished.at("status"), "error") << said(events);
    // A run that could not start says why in a notice; one that started,
    // in its end.
    EXPECT_NE(said(events).find(named(before, result)), std::string::npos) << said(events);
    if (finished_error) {
      const json::value* error = finished.as_object().if_contains("error");
      *finished_error = error && error->is_string() ? std::string(error->as_string()) : "";
    }
    EXPECT_EQ(chat_requests(), 2u) << "a request went out without the result's text";

    // The next message goes on in what the file holds now, without the
    // text; the stream from the start holds the failed run's end once,
    // before the later run's.
    const json::value failed_run = finished.at("run_id");
    const std::vector<json::value> later = run("1700000100-3", "третье");
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later.back().at("status"), "ok") << said(later);
    ASSERT_EQ(chat_requests(), 3u);
    EXPECT_EQ(model_->requests().back().body.find("599"), std::string::npos);
    const json::value later_run = later.back().at("run_id");
    SessionEvents replay(serve_->port(), serve_->token(), id_);
    std::size_t ends = 0;
    for (;;) {
      json::value e = replay.next("run.finished");
      ASSERT_FALSE(e.is_null()) << "the stream ended before the later run's end";
      if (e.at("run_id") == failed_run) ++ends;
      if (e.at("run_id") == later_run) break;
    }
    EXPECT_EQ(ends, 1u);
  }
};

TEST_F(StoredResultTest, AResultLineCutUnderTheWriterStopsTheNextRunNamingTheFileAndTheLine) {
  expect_run_stopped(
      [this](const std::string&, const Line& result) {
        fs::resize_file(transcript(), result.start + result.text.size() / 2);
      },
      [this](const std::string& before, const Line&) {
        return "файл транскрипта " + transcript().string() + " изменён не этой сессией после строки " +
               std::to_string(std::count(before.begin(), before.end(), '\n'));
      });
}

TEST_F(StoredResultTest, AResultLineWrittenOverInPlaceStopsTheNextRunNamingTheFileAndTheLine) {
  std::string named;
  std::string finished_error;
  expect_run_stopped(
      [this](const std::string& before, const Line& result) {
        // Another record of the same length in its place, as an editor
        // writing over the file would leave it: the file's size is as before.
        const Line user = line_with(before, R"("kind":"user")");
        std::string over = user.text;
        over.insert(over.find("первое") + std::string("первое").size(),
                    std::string(result.text.size() - user.text.size(), 'u'));
        {
          std::fstream file(transcript(), std::ios::in | std::ios::out | std::ios::binary);
          file.seekp(static_cast<std::streamoff>(result.start));
          file.write(over.data(), static_cast<std::streamsize>(over.size()));
        }
        // A write in the same clock tick as the writer's last one could
        // leave the time as it was; an editor's save is later than that.
        fs::last_write_time(transcript(), fs::last_write_time(transcript()) - std::chrono::seconds(10));
      },
      [this, &named](const std::string&, const Line& result) {
        named = "строка " + std::to_string(result.number) + " транскрипта " + transcript().string() +
                " больше не держит результат инструмента";
        return named;
      },
      &finished_error);
  EXPECT_EQ(finished_error.find(named), 0u) << finished_error;
  EXPECT_NE(finished_error.find("следующий запуск сессии откроет его заново"), std::string::npos)
      << finished_error;
}

}  // namespace
}  // namespace brelk::testing
