// `desk launch` and every command end to end: a real sshd as the target, the
// Linux desk agent deployed through it into a graphical session of its own
// (Xvfb, a session bus, a GTK window), and the real tool on this side.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_read.h"
#include "desk/agent_scripts.h"
#include "desk_rig.h"
#include "platform/tcp.h"
#include "tests/support/platform/loopback_listener.h"
#include "tests/support/running_child.h"
#include "tests/support/temp_dir.h"

namespace brelk::desk {
namespace {

namespace fs = std::filesystem;
using brelk::testing::RunningChild;
using testing::DeskRig;
using testing::DeskRun;
using testing::SshTarget;

const char* const kFixture = BRELK_SOURCE_DIR "/tests/desk_agent/fixture_window.py";

// Xvfb, a session bus with a private runtime directory and one GTK window,
// ended by pid in reverse order.
class GraphicalSession {
 public:
  // Each process prints one line when it is ready, and the constructor blocks on that line before
  // going on. The order is fixed by the data: the display number from Xvfb and the address from
  // the bus must be in env_ before the window, which needs both, is started.
  GraphicalSession() {
    // With -displayfd 1 the server picks a free display itself and prints its number on standard
    // output, so no fixed number can clash with a display already in use. -noreset keeps it from
    // resetting when its last client disconnects.
    xvfb_ = std::make_unique<RunningChild>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1",
                                                                    "-screen", "0", "1024x768x24",
                                                                    "-nolisten", "tcp", "-noreset"});
    auto number = xvfb_->read_line();
    if (!number || number->empty()) throw std::runtime_error("Xvfb did not start");
    display_number_ = std::stoi(*number);
    env_["DISPLAY"] = ":" + *number;
    env_["GDK_BACKEND"] = "x11";
    env_["XDG_RUNTIME_DIR"] = runtime_.path().string();
    env_["PATH"] = "/usr/bin:/bin";
    ::chmod(runtime_.path().c_str(), 0700);
    bus_ = std::make_unique<RunningChild>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
        env_);
    auto address = bus_->read_line();
    if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not start");
    env_["DBUS_SESSION_BUS_ADDRESS"] = *address;
    // HOME is set on a copy, so the window gets the temporary directory as its home while env_
    // stays without one.
    auto window_env = env_;
    window_env["HOME"] = runtime_.path().string();
    window_ = std::make_unique<RunningChild>(
        std::vector<std::string>{"/usr/bin/python3", kFixture, "form", "Анкета"}, window_env);
    if (window_->read_line() != "shown") throw std::runtime_error("the fixture window did not show");
  }
  ~GraphicalSession() {
    // The window is a client of both servers, so it goes first and does not lose its display or
    // bus while still running.
    window_->kill_and_wait(SIGTERM);
    bus_->kill_and_wait(SIGTERM);
    xvfb_->kill_and_wait(SIGTERM);
  }

  int display_number() const { return display_number_; }
  // The session's environment file as the graphical session writes it.
  std::string env_file() const {
    std::string text;
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GDK_BACKEND"}) {
      // Values are quoted in shell style, giving a line such as DISPLAY=':99'. at() throws if a
      // name was not set by the constructor.
      text += fmt::format("{}='{}'\n", name, env_.at(name));
    }
    return text;
  }

 private:
  TempDir runtime_;
  std::map<std::string, std::string> env_;
  int display_number_ = 0;
  std::unique_ptr<RunningChild> xvfb_;
  std::unique_ptr<RunningChild> bus_;
  std::unique_ptr<RunningChild> window_;
};

class DeskSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    target_ = new SshTarget();
    session_ = new GraphicalSession();
  }
  static void TearDownTestSuite() {
    delete session_;
    delete target_;
  }
  void SetUp() override {
    // Written anew before each test because some tests overwrite or remove this file in the home
    // directory that the suite shares.
    std::ofstream(target_->home() / "brelk-desk.env") << session_->env_file();
    // The target runs on this same machine, so a port that is free here is also free for the
    // agent. A test that needs another port assigns port_ before calling desk().
    auto port = free_loopback_port();
    ASSERT_TRUE(port.ok());
    port_ = std::to_string(*port);
  }
  void TearDown() override {
    // Whatever agent a launch left behind ends with the test.
    for (auto pid : agent_pids_) ::kill(pid, SIGTERM);
    // Waiting starts only after all have been signalled, so the agents shut down side by side. A
    // pid that the test already saw end may be in the list too.
    for (auto pid : agent_pids_) brelk::testing::wait_process_gone(pid);
  }

  // The tunnel and port options go after the caller's arguments, so a test passes only the command
  // and its own options.
  DeskRun desk(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.end(), {"--tunnel", "desktarget", "--port", port_});
    return rig_.run(args, env);
  }
  // The pid in the agent's ready file, remembered for the tear-down.
  pid_t agent_pid() {
    // Call it after each launch that starts an agent: tear-down ends only the pids collected here.
    // Text without "pid=" and digits, which includes a missing file, gives -1 and adds nothing to
    // the list.
    std::smatch m;
    const std::string ready = DeskRig::read(target_->home() / "brelk-desk.out");
    if (!std::regex_search(ready, m, std::regex("pid=(\\d+)"))) return -1;
    pid_t pid = std::stoi(m[1]);
    agent_pids_.push_back(pid);
    return pid;
  }
  // Looks up the first element with this name in the refs file, so it needs an earlier snap. A
  // missing file, a value that is not an array or an unknown name gives an empty string, which the
  // caller must check before building an action from it.
  std::string address_of(const std::string& name) {
    auto refs = parse_json(DeskRig::read(rig_.state() / "desktarget/refs.json"));
    if (!refs || !refs->is_array()) return {};
    for (const auto& r : refs->as_array()) {
      if (r.at("name").as_string() == name) return std::string(r.at("addr").as_string());
    }
    return {};
  }

  static SshTarget* target_;
  static GraphicalSession* session_;
  // A new rig for each test means a new state directory, so no token, refs or tunnel record
  // carries over, although the target's home directory is shared.
  DeskRig rig_{*target_};
  std::string port_;
  std::vector<pid_t> agent_pids_;
};
SshTarget* DeskSessionTest::target_ = nullptr;
GraphicalSession* DeskSessionTest::session_ = nullptr;

mode_t mode_of(const fs::path& p) {
  // Starts zeroed, so a missing file gives mode 0 and fails the comparison with 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // st_mode also carries the file type; the mask turns 0100600 of a regular file into 0600.
  return st.st_mode & 0777;
}

// The steps form one chain and depend on their order: act needs the address that snap stored, the
// second snap shows what the click did, and stop ends the agent started by the second launch.
TEST_F(DeskSessionTest, LaunchStartsTheAgentInTheSessionAndEveryCommandReachesIt) {
  auto r = desk({"launch"});
  ASSERT_EQ(r.code, 0) << r.err << DeskRig::read(target_->home() / "brelk-desk.err");
  const pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(r.out, fmt::format("агент запущен на desktarget, порт {} (в сессии пользователя)\n"
                               "готов: сессия {}, pid {}\n",
                               port_, session_->display_number(), pid));

  // The script arrived byte for byte; the token sits in private files on both sides.
  EXPECT_FALSE(kLinuxAgentScript.empty());
  // read() returns empty text for a missing file, so the check above that the script is not empty
  // keeps this comparison from passing without a deployed copy.
  EXPECT_EQ(DeskRig::read(target_->home() / "brelk-desk-agent.py"), kLinuxAgentScript);
  // Also compares the script built into the program with its source file, which catches a build
  // that embeds an outdated copy.
  EXPECT_EQ(DeskRig::read(BRELK_SOURCE_DIR "/tools/desk/src/brelk-desk-agent.py"), kLinuxAgentScript);
  const std::string token = DeskRig::read(rig_.state() / "desktarget/agent.token");
  // The length also proves that the local file exists; without it two missing token files would
  // compare as equal below.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(DeskRig::read(target_->home() / "brelk-desk.token"), token);
  EXPECT_EQ(mode_of(rig_.state() / "desktarget/agent.token"), 0600u);
  EXPECT_EQ(mode_of(target_->home() / "brelk-desk.token"), 0600u);

  r = desk({"apps"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The pattern leaves out the index before the dot and the class inside the brackets, since
  // neither is fixed by this test.
  EXPECT_NE(r.out.find(". Анкета ["), std::string::npos) << r.out;

  r = desk({"snap", "--window", "Анкета"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Анкета — ")) << r.out;
  const std::string tree = DeskRig::read(rig_.state() / "desktarget/tree.txt");
  EXPECT_NE(tree.find("\"Нажми\""), std::string::npos) << tree;
  const std::string button = address_of("Нажми");
  ASSERT_FALSE(button.empty());

  // The address is pasted into the JSON text as it is, and the output must name the same address.
  // What follows the arrow is left open.
  r = desk({"act", "--window", "Анкета", "--json", "[{\"click\":\"" + button + "\"}]"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("✓ click " + button + " → ")) << r.out;
  r = desk({"snap", "--window", "Анкета"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The new snapshot replaced tree.txt, so this text shows that the click changed the window and
  // was not merely accepted by the agent.
  EXPECT_NE(DeskRig::read(rig_.state() / "desktarget/tree.txt").find("\"нажато\""), std::string::npos);

  const fs::path attach = rig_.scratch() / "attach";
  r = desk({"shot", "--window", "Анкета"}, {{"BRELK_ATTACH_DIR", attach.string()}});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<fs::path> pictures;
  for (const auto& e : fs::directory_iterator(attach)) pictures.push_back(e.path());
  // Exactly one file must appear in the attachment directory; stopping here on any other count
  // also protects the access to pictures[0] below.
  ASSERT_EQ(pictures.size(), 1u);
  // These eight bytes are the PNG signature, so the file is checked by its content and not by its
  // name.
  EXPECT_TRUE(DeskRig::read(pictures[0]).starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_TRUE(r.out.starts_with(pictures[0].string() + ": image/png ")) << r.out;

  r = desk({"focus", "--window", "Анкета"});
  EXPECT_EQ(r.out, "в фокусе: Анкета\n") << r.err;
  r = desk({"status"});
  EXPECT_EQ(r.out, fmt::format("агент на desktarget жив: сессия {}, pid {}\n",
                               session_->display_number(), pid));

  // A second launch replaces the first agent.
  r = desk({"launch"});
  ASSERT_EQ(r.code, 0) << r.err;
  const pid_t second = agent_pid();
  EXPECT_NE(second, pid);
  // The first agent must really exit, since both launches use the same port and the second could
  // not listen on it otherwise.
  EXPECT_TRUE(brelk::testing::wait_process_gone(pid));

  r = desk({"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "агент остановлен на desktarget\n");
  EXPECT_TRUE(brelk::testing::wait_process_gone(second));
}

TEST_F(DeskSessionTest, ABusyAgentPortEndsTheLaunchAfterTenSeconds) {
  auto busy = listen_loopback(0);
  ASSERT_TRUE(busy.ok());
  // Replaces the port from SetUp with one that is already taken. The listener has to stay in scope
  // until the launch has returned, or the port would become free.
  port_ = std::to_string(busy->port());
  auto r = desk({"launch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            fmt::format("порт {} на desktarget занят другим процессом: освободи его или возьми --port\n",
                        busy->port()));
}

TEST_F(DeskSessionTest, AnAgentThatNeverAnswersEndsTheLaunchAtTheReadyLimit) {
  // A display that does not exist: the agent cannot start.
  std::ofstream(target_->home() / "brelk-desk.env") << "DISPLAY=':9999'\n";
  // The limit is cut to 2 seconds and shows up in the message. ssh accepts connections on its
  // local end whether or not anything listens on the target, so an open port alone does not mean
  // that an agent is running.
  auto r = desk({"launch"}, {{"BRELK_DESK_READY_SECONDS", "2"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("агент на desktarget не ответил за 2 с: порт открыт, но агент не "
                        "отвечает на ping\nвывод агента:\nнет brelk-desk.out"))
      << r.err;
}

TEST_F(DeskSessionTest, ATargetWithoutTheSessionsEnvironmentFileSaysSo) {
  // Only this test is affected, because SetUp writes the file again before the next one.
  fs::remove(target_->home() / "brelk-desk.env");
  auto r = desk({"launch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(
      r.err.find("нет окружения графической сессии: " + (target_->home() / "brelk-desk.env").string()),
      std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace brelk::desk
