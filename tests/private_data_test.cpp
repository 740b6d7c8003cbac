// The data directory holds conversations and secrets: whichever command makes
// a directory or file there first, under an ordinary umask of 022, only the
// user may read it; what an older run left readable is narrowed by the next.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using Headers = std::vector<std::pair<std::string, std::string>>;

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every entry under `root` (and `root` itself) whose bits let anyone but the
// user in, with its mode.
std::map<std::string, unsigned> readable_to_others(const fs::path& root) {
  std::map<std::string, unsigned> out;
  if ((mode_of(root) & 077) != 0) out[root.string()] = mode_of(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const unsigned mode = mode_of(entry.path());
    if ((mode & 077) != 0) out[entry.path().string()] = mode;
  }
  return out;
}

// Widens everything under `root` the way an older version left it.
void widen(const fs::path& root) {
  ::chmod(root.c_str(), 0755);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
}

class PrivateDataTest : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  fs::path data() const { return home() / "data"; }

  std::map<std::string, std::string> env() const {
    auto e = isolated_env(home());
    e["BRELK_API_KEY"] = "test-key";
    return e;
  }

  ChildResult brelk(std::vector<std::string> args) const {
    args.insert(args.begin(), brelk_exe());
    ChildOptions options;
    options.env = env();
    options.cwd = home();
    return run_child(args, options);
  }

  // A session of the API with an upload, and a paired device: the store,
  // the attachments and clients/<id>.json all get written.
  static void use_the_api(const ServeProcess& serve) {
    const Headers auth = {{"Authorization", "Bearer " + serve.token()}};
    Headers with_json = auth;
    with_json.push_back({"Content-Type", "application/json"});
    auto created = http_request(
        serve.port(), "POST", "/v1/sessions", with_json,
        R"({"command_id":"0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d","surface":"web"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id(json::parse(created.body).at("id").as_string());
    auto uploaded = http_request(serve.port(), "POST",
                                 "/v1/sessions/" + id +
                                     "/attachments?command_id=1b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d"
                                     "&filename=notes.txt",
                                 auth, "личные заметки");
    ASSERT_EQ(uploaded.status, 201) << uploaded.body;

    auto start = http_request(serve.port(), "POST", "/v1/pair/start", auth);
    ASSERT_EQ(start.status, 200) << start.body;
    json::object claim{{"code", json::parse(start.body).at("code")}, {"name", "телефон"}};
    auto claimed = http_request(serve.port(), "POST", "/v1/pair/claim",
                                {{"Content-Type", "application/json"}}, json::serialize(claim));
    ASSERT_EQ(claimed.status, 200) << claimed.body;
  }

  // A run of the command line with one tool call, then a server on the same
  // data directory used through its API; checked while the server still has
  // its store open (with its WAL beside it) and again after it stopped.
  void run_then_serve() {
    ChildResult run = brelk({"run", "запиши что-нибудь"});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    ServeOptions options;
    options.home = home();
    options.env = {{"BRELK_API_KEY", "test-key"}};
    ServeProcess serve(options);
    use_the_api(serve);
    EXPECT_EQ(readable_to_others(data()), (std::map<std::string, unsigned>{}));
    EXPECT_TRUE(fs::exists(data() / "surface-api" / "store.sqlite3-wal"));
    ASSERT_EQ(serve.stop(), 0) << serve.stderr_text();
    EXPECT_EQ(readable_to_others(data()), (std::map<std::string, unsigned>{}));
  }

  // What must be there for the walk to mean anything.
  void expect_layout(const std::string& cli_session) const {
    const fs::path sessions = data() / "sessions";
    const std::vector<fs::path> required = {
        data(),
        sessions,
        sessions / (cli_session + ".jsonl"),
        sessions / (cli_session + ".lock"),
        data() / "api.token",
        data() / "surface-api",
        data() / "surface-api" / "server.lock",
        data() / "surface-api" / "store.sqlite3",
        data() / "clients",
    };
    for (const fs::path& p : required) EXPECT_TRUE(fs::exists(p)) << p;
    std::size_t client_files = 0;
    for (const auto& e : fs::directory_iterator(data() / "clients"))
      client_files += e.path().extension() == ".json";
    EXPECT_EQ(client_files, 1u);
    std::size_t uploads = 0;
    for (const auto& e : fs::directory_iterator(sessions)) {
      if (e.path().extension() != ".attachments") continue;
      for (const auto& f : fs::directory_iterator(e.path())) uploads += f.is_regular_file();
    }
    EXPECT_EQ(uploads, 1u);
  }

  TempDir home_;
};

std::string text_of(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string();
}

// The transcript the command-line run wrote: the one holding its task.
std::string cli_session_in(const fs::path& sessions) {
  for (const auto& e : fs::directory_iterator(sessions)) {
    if (e.path().extension() == ".jsonl" &&
        text_of(e.path()).find("запиши что-нибудь") != std::string::npos) {
      return e.path().stem().string();
    }
  }
  return "";
}

std::string tool_then_text_script(int runs) {
  json::array replies;
  for (int i = 0; i < runs; ++i) {
    replies.push_back(json::parse(
        R"({"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "echo тайна"}}]})"));
    replies.push_back(json::parse(R"({"kind": "text", "content": "Готово."})"));
  }
  return json::serialize(replies);
}

TEST_F(PrivateDataTest, WhatTheFirstRunAndThenTheServerMakeIsTheUsersAlone) {
  UmaskScope umask(022);
  ModelServer model(tool_then_text_script(1));
  write_serve_config(home(), model.base_url());
  ASSERT_FALSE(fs::exists(data()));

  run_then_serve();
  const std::string cli_session = cli_session_in(data() / "sessions");
  ASSERT_FALSE(cli_session.empty());
  expect_layout(cli_session);
}

// The data directory, its directories and those of the sessions are
// narrowed (what lies deeper is then out of others' reach), and the files
// that hold the conversations and secrets by name: transcripts, the store,
// the token, the paired clients.
TEST_F(PrivateDataTest, WhatAnOlderVersionLeftReadableIsNarrowedByTheNextRunAndServer) {
  UmaskScope umask(022);
  ModelServer model(tool_then_text_script(1));
  write_serve_config(home(), model.base_url());
  run_then_serve();
  const std::string cli_session = cli_session_in(data() / "sessions");
  ASSERT_FALSE(cli_session.empty());
  widen(data());

  ServeOptions options;
  options.home = home();
  ServeProcess serve(options);
  ASSERT_EQ(serve.stop(), 0) << serve.stderr_text();

  std::vector<fs::path> named = {data() / "api.token", data() / "surface-api" / "store.sqlite3",
                                 data() / "surface-api" / "server.lock"};
  for (const auto& e : fs::directory_iterator(data() / "sessions")) {
    if (!e.is_directory()) named.push_back(e.path());
  }
  for (const auto& e : fs::directory_iterator(data() / "clients")) named.push_back(e.path());
  ASSERT_GE(named.size(), 7u);
  for (const fs::path& p : named) EXPECT_EQ(mode_of(p), 0600u) << p;
  std::map<std::string, unsigned> open_directories;
  std::vector<fs::path> directories = {data()};
  for (const fs::path& parent : {data(), data() / "sessions"}) {
    for (const auto& e : fs::directory_iterator(parent)) {
      if (e.is_directory()) directories.push_back(e.path());
    }
  }
  for (const fs::path& d : directories) {
    if (mode_of(d) != 0700) open_directories[d.string()] = mode_of(d);
  }
  EXPECT_EQ(open_directories, (std::map<std::string, unsigned>{}));
}

}  // namespace
}  // namespace brelk::testing
