/*
 * Checks the record format directly and the life of a forward by running the real program against
 * an ssh target shared by the suite. Every fixture test gets its own rig and agent, so it starts
 * without a record and with its own remote port. Comparing the record's text or pid between runs
 * shows whether a forward was reused or replaced, and the agent's request list shows that traffic
 * really passed through it. The rig ends the recorded forwards when the test object is destroyed,
 * while the target still exists.
 */
#include "tunnel.h"

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desk_rig.h"
#include "fake_agent.h"
#include "tests/support/running_child.h"

namespace brelk::desk {
namespace {

namespace fs = std::filesystem;
using testing::DeskRig;
using testing::FakeAgent;
using testing::SshTarget;

TEST(TunnelRecord, IsCompactSortedJsonAndReadLeniently) {
  EXPECT_EQ(tunnel_state_json({"user@machine", 53210, 4242, 9227}),
            "{\"host\":\"user@machine\",\"local\":53210,\"pid\":4242,\"remote\":9227}");
  const TunnelState full{"h", 1, 2, 3};
  // Key order and unknown keys do not matter, while a missing field, a wrong type or a value out
  // of range rejects the whole record instead of leaving a default in place.
  const std::pair<const char*, std::optional<TunnelState>> cases[] = {
      {"{\"host\":\"h\",\"local\":1,\"pid\":2,\"remote\":3}", full},
      {"{\"remote\":3,\"pid\":2,\"local\":1,\"host\":\"h\",\"extra\":[]}", full},
      {"{\"host\":\"h\",\"local\":1,\"remote\":3}", std::nullopt},
      {"{\"host\":\"h\",\"local\":1,\"pid\":-2,\"remote\":3}", std::nullopt},
      {"{\"host\":\"h\",\"local\":1.5,\"pid\":2,\"remote\":3}", std::nullopt},
      {"{\"host\":\"h\",\"local\":70000,\"pid\":2,\"remote\":3}", std::nullopt},
      {"{\"host\":7,\"local\":1,\"pid\":2,\"remote\":3}", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_tunnel_state(text), want) << text;
}

class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { target_ = new SshTarget(); }
  static void TearDownTestSuite() {
    delete target_;
    target_ = nullptr;
  }

  testing::DeskRun apps(const std::string& host, std::uint16_t port) {
    return rig_.run({"apps", "--tunnel", host, "--port", std::to_string(port)});
  }

  static SshTarget* target_;
  // Dereferences target_ while the test object is built, which works because SetUpTestSuite runs
  // before the first test is constructed.
  DeskRig rig_{*target_};
  FakeAgent agent_;
};
SshTarget* TunnelTest::target_ = nullptr;

constexpr const char* kOneWindow =
    "{\"ok\":true,\"windows\":[{\"i\":0,\"name\":\"Блокнот\",\"class\":\"c\",\"pid\":7,"
    "\"x\":1,\"y\":2,\"w\":3,\"h\":4}]}\n";

long session_of(std::uint32_t pid) {
  auto stat = DeskRig::read(fmt::format("/proc/{}/stat", pid));
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so parsing starts two characters past the last one. From "4242 (ssh) S 1 4242 4242" this
  // leaves "S 1 4242 4242", whose fourth field is the session.
  auto fields = stat.substr(stat.rfind(')') + 2);
  // state ppid pgrp session
  long ppid = 0, pgrp = 0, session = 0;
  char state = 0;
  std::sscanf(fields.c_str(), "%c %ld %ld %ld", &state, &ppid, &pgrp, &session);
  return session;
}

TEST_F(TunnelTest, FirstRequestStartsAForwardOfItsOwnAndRecordsIt) {
  agent_.set_reply(kOneWindow);
  auto r = apps("desktarget", agent_.port());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, " 0. Блокнот [c] pid=7 1,2 3x4\n");
  auto record = rig_.record();
  ASSERT_TRUE(record.has_value()) << rig_.record_text();
  // Writing the parsed record again must give the same bytes, so the file holds the compact sorted
  // form and nothing after it.
  EXPECT_EQ(rig_.record_text(), tunnel_state_json(*record));
  EXPECT_EQ(record->host, "desktarget");
  EXPECT_EQ(record->remote, agent_.port());
  EXPECT_TRUE(is_recorded_forward(*record));
  // A session of its own: the tool's group and terminal do not reach it.
  EXPECT_EQ(session_of(record->pid), static_cast<long>(record->pid));

  struct stat st {};
  ASSERT_EQ(::stat(rig_.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(rig_.state())) names.push_back(e.path().filename());
  // The record is written through a temporary file and a replace; a single name in the directory
  // shows that no temporary file stayed behind.
  EXPECT_EQ(names, std::vector<std::string>{"tunnel.json"});
}

TEST_F(TunnelTest, ALiveForwardIsReusedAndAChangeOfPortOrHostReplacesIt) {
  agent_.set_reply(kOneWindow);
  ASSERT_EQ(apps("desktarget", agent_.port()).code, 0);
  const auto first = rig_.record_text();
  const auto first_pid = rig_.record()->pid;
  ASSERT_EQ(apps("desktarget", agent_.port()).code, 0);
  // Equal text means equal pid and local port, so the second run started no ssh of its own. The
  // two requests counted next show that both runs got through.
  EXPECT_EQ(rig_.record_text(), first);
  EXPECT_EQ(agent_.requests().size(), 2u);

  // A second agent listens on another port, so only the remote port differs from the record; the
  // later run with othertarget changes only the host.
  FakeAgent other;
  other.set_reply(kOneWindow);
  ASSERT_EQ(apps("desktarget", other.port()).code, 0);
  auto second = rig_.record();
  EXPECT_NE(second->pid, first_pid);
  EXPECT_EQ(second->remote, other.port());
  // The program sends its signal without waiting for ssh to exit, so the old process may still be
  // there for a moment and has to be waited for.
  EXPECT_TRUE(brelk::testing::wait_process_gone(first_pid));
  EXPECT_EQ(other.requests().size(), 1u);

  ASSERT_EQ(apps("othertarget", other.port()).code, 0);
  auto third = rig_.record();
  EXPECT_EQ(third->host, "othertarget");
  EXPECT_NE(third->pid, second->pid);
  EXPECT_TRUE(brelk::testing::wait_process_gone(second->pid));
}

TEST_F(TunnelTest, ARecordNamingSomeoneElsesProcessAndListenerIsNeitherReusedNorKilled) {
  auto foreign = listen_loopback(0);
  ASSERT_TRUE(foreign.ok());
  brelk::testing::RunningChild bystander({"/bin/sleep", "60"});
  fs::create_directories(rig_.state());
  // Host and remote port match the request and the local port accepts connections, so the check of
  // the process's command line is the one thing that can turn this record down.
  std::ofstream(rig_.state() / "tunnel.json") << tunnel_state_json(
      {"desktarget", foreign->port(), static_cast<std::uint32_t>(bystander.pid()), agent_.port()});
  agent_.set_reply(kOneWindow);
  auto r = apps("desktarget", agent_.port());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(agent_.requests().size(), 1u);
  auto record = rig_.record();
  EXPECT_NE(record->local, foreign->port());
  EXPECT_NE(record->pid, static_cast<std::uint32_t>(bystander.pid()));
  EXPECT_EQ(::kill(bystander.pid(), 0), 0) << "the bystander was killed";
}

TEST_F(TunnelTest, TheForwardOutlivesAKillOfTheToolsProcessGroup) {
  agent_.set_reply(kOneWindow);
  // The tool runs in a group of its own that is killed as a whole after it.
  auto killed = brelk::testing::run_child({"/usr/bin/setsid", "/bin/sh", "-c",
                                           "\"$0\" apps --tunnel desktarget --port \"$1\"; kill -KILL 0",
                                           BRELK_DESK_EXE, std::to_string(agent_.port())},
                                          {.env = target_->desk_env(rig_.state())});
  // The signal to group 0 also hits the shell that sends it, so the child has no ordinary exit
  // status to report.
  EXPECT_EQ(killed.exit_code, -1) << killed.err;
  auto record = rig_.record();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(is_recorded_forward(*record));
  ASSERT_EQ(apps("desktarget", agent_.port()).code, 0);
  // The same pid after another run means the surviving forward was not just alive but still good
  // enough to be reused.
  EXPECT_EQ(rig_.record()->pid, record->pid);
}

TEST_F(TunnelTest, AForwardThatNeverOpensFailsAtTheOpenLimitAndStatusStillExitsZero) {
  auto r = rig_.run({"status", "--tunnel", "deadtarget"}, {{"BRELK_DESK_TUNNEL_SECONDS", "1"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "агент на deadtarget недоступен: ssh-туннель к deadtarget:9227 не открыл порт за 1 с\n");
  // The record is written only once the port answers, so a forward that ran into the limit must
  // leave no file that a later run would have to examine.
  EXPECT_FALSE(fs::exists(rig_.state() / "tunnel.json"));
}

}  // namespace
}  // namespace brelk::desk
