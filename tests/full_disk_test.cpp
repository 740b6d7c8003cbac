// A full disk under the real `brelk run` and `brelk serve`: the user reads a
// Russian sentence that names the file and the system's reason, and nothing
// is left broken: the transcript reads as before, the store opens again.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "log/log_read.h"
#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/model_server.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mount(data(), "size=1m"))
      GTEST_SKIP() << "a tmpfs cannot be mounted here: " << disk_.failure();
  }

  fs::path home() const { return home_.path(); }
  fs::path data() const { return home() / "data"; }
  void fill_disk() { disk_.fill(4096); }
  void free_disk() { disk_.free(); }

  ChildResult brelk(std::vector<std::string> args) const { return run_brelk(home(), std::move(args)); }

  std::vector<std::string> transcript_lines(const fs::path& p) const {
    auto records = read_log_lines(p, std::cerr);
    std::vector<std::string> out;
    if (records) {
      for (const auto& r : *records) out.emplace_back(r.kind_name());
    }
    return out;
  }

  TempDir home_;
  SmallDisk disk_;
};

TEST_F(FullDisk, ARunOnAFullDiskSaysSoInRussianAndTheTranscriptStillReads) {
  ModelServer model(R"([{"kind": "text", "content": "Первый."}, {"kind": "text", "content": "Второй."},
                        {"kind": "text", "content": "Третий."}])");
  write_serve_config(home(), model.base_url());
  ChildResult first = brelk({"run", "первая задача"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::string id;
  for (const auto& e : fs::directory_iterator(data() / "sessions")) {
    if (e.path().extension() == ".jsonl") id = e.path().stem().string();
  }
  ASSERT_FALSE(id.empty());
  const fs::path transcript = data() / "sessions" / (id + ".jsonl");
  const auto before = transcript_lines(transcript);
  ASSERT_FALSE(before.empty());

  fill_disk();
  ChildResult full = brelk({"run", "--session", id, "вторая задача"});
  EXPECT_EQ(full.exit_code, 1);
  // The first file that did not fit is the session's own: its transcript or
  // a file in its output directory.
  const std::string session_files = (data() / "sessions" / id).string();
  const std::string error_line = last_line(full.err);
  EXPECT_EQ(error_line.rfind("Error: \"не удалось записать " + session_files, 0), 0u) << full.err;
  EXPECT_TRUE(error_line.ends_with(": " + system_reason(ENOSPC) + "\"\n")) << full.err;
  const auto after_full = transcript_lines(transcript);
  ASSERT_GE(after_full.size(), before.size());
  EXPECT_EQ(std::vector<std::string>(after_full.begin(), after_full.begin() + before.size()), before);

  free_disk();
  ChildResult again = brelk({"run", "--session", id, "третья задача"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_GT(transcript_lines(transcript).size(), after_full.size());
}

TEST_F(FullDisk, AServerStartedOnAFullDiskSaysSoInRussianAndTheStoreOpensLater) {
  ModelServer model("[]");
  write_serve_config(home(), model.base_url());
  // A store made afresh fails at its first write; a kept one (in WAL mode)
  // at the shared-memory index it makes when it opens, which SQLite reports
  // as an I/O error: the user reads that the disk is full either way.
  const struct {
    const char* what;
    std::vector<const char*> removed;
  } cases[] = {
      {"a new store", {"store.sqlite3", "store.sqlite3-wal", "store.sqlite3-shm"}},
      {"a kept store without its index", {"store.sqlite3-wal", "store.sqlite3-shm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ServeOptions options;
      options.home = home();
      ServeProcess serve(options);
      ASSERT_EQ(serve.stop(), 0) << serve.stderr_text();
    }
    for (const char* name : c.removed) fs::remove(data() / "surface-api" / name);
    fill_disk();
    {
      ServeOptions options;
      options.home = home();
      options.wait_ready = false;
      ServeProcess serve(options);
      EXPECT_NE(serve.wait(), 0);
      const std::string err = serve.stderr_text();
      EXPECT_EQ(last_line(err), "Error: \"не удалось записать " +
                                    (data() / "surface-api" / "store.sqlite3").string() +
                                    ": database or disk is full\"\n")
          << err;
    }
    free_disk();
    ServeOptions options;
    options.home = home();
    ServeProcess serve(options);
    EXPECT_TRUE(serve.running());
    ASSERT_EQ(serve.stop(), 0) << serve.stderr_text();
  }
}

// A session create that cannot write its transcript leaves no file behind:
// nothing that `brelk sessions` would list or a lookup would answer for, and
// a retry once there is room creates afresh.
TEST_F(FullDisk, ACreateOnAFullDiskLeavesNoFileAndARetryCreatesAfresh) {
  ModelServer model("[]");
  write_serve_config(home(), model.base_url());
  ServeOptions options;
  options.home = home();
  ServeProcess serve(options);
  const fs::path sessions = data() / "sessions";
  const auto files = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sessions, ec))
      names.push_back(e.path().filename().string());
    return names;
  };
  const std::vector<std::string> before = files();

  fill_disk();
  for (int i = 0; i < 3; ++i) {
    RawResponse r = api_call(serve, "POST", "/v1/sessions", R"({"command_id":"1-1","surface":"web"})");
    EXPECT_TRUE(r.status == 409 || r.status == 500) << r.status << " " << r.body;
  }
  EXPECT_EQ(files(), before);

  free_disk();
  RawResponse created = api_call(serve, "POST", "/v1/sessions",
                                 R"({"command_id":"1-1","surface":"web"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id(boost::json::parse(created.body).at("id").as_string());
  EXPECT_EQ(transcript_lines(sessions / (id + ".jsonl")), std::vector<std::string>{"meta"});
  EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

}  // namespace
}  // namespace brelk::testing
