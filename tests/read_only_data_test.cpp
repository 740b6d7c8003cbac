// A sessions directory the system refuses to write (a file system mounted
// read-only), under the real `brelk run`, `brelk show` and a session created
// through `brelk serve`: each tells the user in the one Russian sentence that
// names the file and the system's reason, fails, and writes nothing.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;

// Every entry below `dir` with its size: what a write would change.
std::map<std::string, std::uintmax_t> contents(const fs::path& dir) {
  // Keyed by full path, so two snapshots compare equal whatever order the directory walk takes.
  // Anything but a regular file counts as 0.
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

// Mounts a small tmpfs on the sessions directory alone, leaving the rest of the data directory
// writable. A test first fills it through a normal run, then calls make_read_only().
class ReadOnlySessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine that does not permit the
    // mount reports a skip and not a failure.
    if (!disk_.mount(sessions(), "size=4m,mode=0700")) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here: " << disk_.failure();
    }
  }

  void make_read_only() { ASSERT_TRUE(disk_.make_read_only()) << std::strerror(errno); }

  fs::path home() const { return home_.path(); }
  fs::path sessions() const { return home() / "data" / "sessions"; }

  ChildResult brelk(std::vector<std::string> args) const { return run_brelk(home(), std::move(args)); }

  // The sentence for a transcript the system would not open.
  static std::string refusal(const fs::path& transcript_prefix) {
    // Only the start of the sentence. A new session's file name is not known beforehand, so
    // callers then pass the directory with a trailing slash.
    return "не удалось открыть " + transcript_prefix.string();
  }

  TempDir home_;
  // Declared after home_ and so destroyed before it, while the directory it was mounted in still
  // exists.
  SmallDisk disk_;
};

TEST_F(ReadOnlySessions, RunShowAndAnApiCreateEachSayItInRussianAndWriteNothing) {
  ModelServer model(R"([{"kind": "text", "content": "Готово."}])");
  write_serve_config(home(), model.base_url());
  // Must come before make_read_only(): it writes the one transcript that the later cases try to
  // open.
  ChildResult made = brelk({"run", "первая задача"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string id;
  for (const auto& e : fs::directory_iterator(sessions())) {
    if (e.path().extension() == ".jsonl") id = e.path().stem().string();
  }
  ASSERT_FALSE(id.empty());
  make_read_only();
  const auto before = contents(sessions());
  // The command line prints the message in quotes, hence the closing quote and newline here. The
  // API's message further down ends with the bare reason.
  const std::string reason = ": " + system_reason(EROFS) + "\"\n";

  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string file;
  } cases[] = {
      {"a new run", {"run", "--new", "вторая задача"}, (sessions() / "").string()},
      {"a run of the session",
       {"run", "--session", id, "третья"},
       (sessions() / (id + ".jsonl")).string()},
      {"show", {"show", "--session", id}, (sessions() / (id + ".jsonl")).string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult r = brelk(c.args);
    EXPECT_NE(r.exit_code, 0);
    const std::string line = last_line(r.err);
    // The start and the end of the line are checked separately, since for a new run the generated
    // file name stands between them.
    EXPECT_EQ(line.rfind("Error: \"" + refusal(c.file), 0), 0u) << r.err;
    EXPECT_TRUE(line.ends_with(reason)) << r.err;
    EXPECT_EQ(contents(sessions()), before);
  }

  // Starts on the same home with the sessions already read-only; the server must still come up,
  // and only the create may fail.
  ServeProcess serve(ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home()});
  auto created = http_request(
      serve.port(), "POST", "/v1/sessions",
      {{"Authorization", "Bearer " + serve.token()}, {"Content-Type", "application/json"}},
      R"({"command_id":"1700000000-1","surface":"web"})");
  EXPECT_EQ(created.status, 500) << created.body;
  const auto error = boost::json::parse(created.body).at("error");
  const std::string message(error.at("message").as_string());
  EXPECT_EQ(message.rfind(refusal(sessions() / ""), 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(": " + system_reason(EROFS))) << message;
  auto listed = http_request(serve.port(), "GET", "/v1/sessions",
                             {{"Authorization", "Bearer " + serve.token()}});
  ASSERT_EQ(listed.status, 200);
  // Just the session of the first run: the failed create must not leave an entry behind in the
  // list.
  EXPECT_EQ(boost::json::parse(listed.body).at("sessions").as_array().size(), 1u) << listed.body;
  EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
  // Compared again after the stop, so that anything written during shutdown would count as well.
  EXPECT_EQ(contents(sessions()), before);
}

}  // namespace
}  // namespace brelk::testing
