// Edits of config.toml and .env through the real program: from many processes
// at once, and after edits killed midway inside a pid namespace, where every
// start has pid 1 as a restarted container's process does.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/dotenv.h"
#include "platform/fs.h"
#include "platform/lock_file.h"
#include "tests/support/command_home.h"
#include "tests/support/model_server.h"
#include "tests/support/run_home.h"
#include "tests/support/running_child.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::CommandHome;

constexpr int kProcesses = 10;

// Ten profiles, each with a key variable of its own.
std::string ten_profiles() {
  std::string toml = "model = \"m\"\n";
  for (int i = 0; i < kProcesses; ++i) {
    toml += fmt::format(
        "\n[providers.p{}]\nbase_url = \"http://127.0.0.1:1/v1\"\nmodel = \"m\"\n"
        "key_env = \"K{}\"\n",
        i, i);
  }
  return toml;
}

// Settings `config` takes, one per process.
const char* const kSettings[kProcesses] = {
    "max_turns=11",          "review_min_turns=12", "review_idle_seconds=13", "timeout_seconds=14",
    "max_result_chars=1500", "ctx_window=16000",    "context_budget=1700",    "subagent_model=sub",
    "reduce_output=false",   "attachments=false"};

std::vector<ChildResult> run_in_parallel(const std::vector<std::vector<std::string>>& argvs,
                                         const testing::ChildOptions& options) {
  std::vector<ChildResult> results(argvs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < argvs.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = testing::run_child(argvs[i], options); });
  }
  for (auto& t : threads) t.join();
  return results;
}

std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp") != std::string::npos)
      out.push_back(e.path().filename());
  }
  return out;
}

TEST(ConcurrentEdits, TenProcessesStoringKeysKeepEveryKey) {
  CommandHome home;
  ASSERT_TRUE(write_file(home.file(), ten_profiles()));
  std::vector<std::vector<std::string>> argvs;
  for (int i = 0; i < kProcesses; ++i) {
    argvs.push_back(
        {testing::brelk_exe(), "providers", "key", fmt::format("p{}", i), fmt::format("secret{}", i)});
  }
  auto results = run_in_parallel(argvs, home.options);
  for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(results[i].exit_code, 0) << i << results[i].err;
  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_EQ(read_dotenv(fmt::format("K{}", i), home.dotenv()), fmt::format("secret{}", i)) << i;
  }
  EXPECT_EQ(temp_files_in(home.dir()), std::vector<std::string>{});
}

TEST(ConcurrentEdits, TenProcessesEditingSettingsKeepEveryEdit) {
  CommandHome home;
  ASSERT_TRUE(write_file(home.file(), "# mine\nmodel = \"m\"\n"));
  ASSERT_TRUE(set_file_mode(home.file(), 0600));
  std::vector<std::vector<std::string>> argvs;
  for (const char* setting : kSettings) argvs.push_back({testing::brelk_exe(), "config", setting});
  auto results = run_in_parallel(argvs, home.options);
  for (int i = 0; i < kProcesses; ++i)
    EXPECT_EQ(results[i].exit_code, 0) << kSettings[i] << results[i].err;
  const std::string text = CommandHome::text(home.file());
  EXPECT_TRUE(text.starts_with("# mine\nmodel = \"m\"\n")) << text;
  for (std::string setting : kSettings) {
    const auto eq = setting.find('=');
    std::string value = setting.substr(eq + 1);
    if (value == "sub") value = "\"sub\"";
    const std::string line = setting.substr(0, eq) + " = " + value + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(file_mode(home.file()), 0600u);
  EXPECT_EQ(temp_files_in(home.dir()), std::vector<std::string>{});
}

bool pid_namespaces_work() {
  return testing::run_child({"unshare", "-fp", "true"}, {.env = {{"PATH", "/usr/bin:/bin"}}})
             .exit_code == 0;
}

// Whether the lock can be taken within a minute (then it is released again).
// Where no run got as far as making the sessions directory, none took it.
bool session_lock_free(const std::filesystem::path& path) {
  for (int i = 0; i < 3000; ++i) {
    if (!std::filesystem::exists(path.parent_path())) return true;
    auto lock = LockFile::open(path);
    if (lock && lock->try_lock_exclusive()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// argv run as pid 1 of a fresh pid namespace. `setsid` makes `unshare` lead
// a process group of its own, so that `kill_pid_one` reaches pid 1 with it.
std::vector<std::string> as_pid_one(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setsid", "unshare", "-fp", "--kill-child=SIGKILL"});
  return argv;
}

// Kills `unshare` and the program it runs as pid one together. Killing
// `unshare` alone leaves its child to its death signal, which a child not yet
// set up to receive it never gets: it then edits or runs on after the test
// moved on.
void kill_pid_one(testing::RunningChild& child) {
  ::kill(-child.pid(), SIGKILL);
  child.wait();
}

TEST(ConcurrentEdits, EditsKilledMidwayAsPidOneLeaveLaterEditsWorking) {
  if (!pid_namespaces_work()) GTEST_SKIP() << "no pid namespaces here";
  CommandHome home;
  ASSERT_TRUE(write_file(home.file(), ten_profiles()));
  // What the old naming left after a kill of pid 1: the same name every time.
  ASSERT_TRUE(write_file(home.dir() / "config.toml.tmp1.0", "half"));
  ASSERT_TRUE(write_file(home.dir() / ".env.env.tmp1.0", "half"));

  for (int i = 0; i < 30; ++i) {
    const std::string setting = fmt::format("max_turns={}", 100 + i);
    testing::RunningChild config(as_pid_one({testing::brelk_exe(), "config", setting}),
                                 home.options.env);
    testing::RunningChild key(
        as_pid_one({testing::brelk_exe(), "providers", "key", fmt::format("p{}", i % kProcesses), "x"}),
        home.options.env);
    // Varies where in the edit the kill lands; what is checked below holds
    // wherever it does.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * i));
    kill_pid_one(config);
    kill_pid_one(key);
  }

  auto config = testing::run_child(as_pid_one({testing::brelk_exe(), "config", "max_turns=7"}),
                                   home.options);
  EXPECT_EQ(config.exit_code, 0) << config.err;
  EXPECT_NE(CommandHome::text(home.file()).find("max_turns = 7\n"), std::string::npos);
  for (int i = 0; i < kProcesses; ++i) {
    auto key = testing::run_child(as_pid_one({testing::brelk_exe(), "providers", "key",
                                              fmt::format("p{}", i), fmt::format("final{}", i)}),
                                  home.options);
    EXPECT_EQ(key.exit_code, 0) << key.err;
  }
  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_EQ(read_dotenv(fmt::format("K{}", i), home.dotenv()), fmt::format("final{}", i)) << i;
  }
  EXPECT_EQ(temp_files_in(home.dir()), std::vector<std::string>{});
}

TEST(ConcurrentEdits, RunsKilledMidwayAsPidOneLeaveLaterRunsWorking) {
  if (!pid_namespaces_work()) GTEST_SKIP() << "no pid namespaces here";
  std::string replies = "[";
  for (int i = 0; i < 13; ++i) {
    replies += R"({"kind": "text", "delay_ms": 2, "content": ["ответ ", "по ", "частям"]},)";
  }
  replies.back() = ']';
  testing::ModelServer server(replies);
  testing::RunHome home(server);
  for (int i = 0; i < 12; ++i) {
    testing::RunningChild run(
        as_pid_one({testing::brelk_exe(), "run", "--session", "s", fmt::format("задача {}", i)}),
        home.options.env);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
    kill_pid_one(run);
  }
  // The killed runs may still be ending, with the session's lock held.
  ASSERT_TRUE(session_lock_free(home.sessions() / "s.lock"));

  auto last = testing::run_child(
      as_pid_one({testing::brelk_exe(), "run", "--session", "s", "последняя"}), home.options);
  EXPECT_EQ(last.exit_code, 0) << last.err;
  EXPECT_NE(last.out.find("ответ по частям"), std::string::npos) << last.out;
  const auto records = home.records("s");
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records.back().get_if<Rec::Done>(), nullptr);
  // The last write of the working context and of the side file the next
  // process takes over cleared what the killed ones left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.sessions() / "s.out"))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".LIVE_CONTEXT.state", "LIVE_CONTEXT.json"}));
}

}  // namespace
}  // namespace brelk
