/*
 * Tests the command line at two levels. Help, unknown words and the exit codes are checked on the
 * real executable, run as a child process; `act` is run against a fake agent that records request
 * lines and answers with a reply set beforehand. Requests are compared as whole text, which pins
 * key order, refs, token and the null window all at once.
 */
#include "desk_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desk_cli.h"
#include "desk_rig.h"
#include "fake_agent.h"
#include "fake_agent_suite.h"
#include "tests/support/child.h"

namespace brelk::desk {
namespace {

namespace fs = std::filesystem;
using testing::DeskRig;
using testing::DeskRun;
using testing::FakeAgent;
using testing::FakeAgentSuite;
using testing::SshTarget;

// The child is given only PATH and a HOME that does not exist. BRELK_DESK_HOST is not among them,
// and the last check of the test below relies on there being no host.
brelk::testing::ChildResult run_desk(std::vector<std::string> args) {
  args.insert(args.begin(), BRELK_DESK_EXE);
  return brelk::testing::run_child(args, {.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}}});
}

TEST(DeskMain, HelpOnlyInFirstPlaceAndUnknownWordsExitTwo) {
  const std::string help = std::string(kDeskHelp) + "\n";
  // No arguments at all means help too, and a command word after -h is not looked at.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"-h", "launch"}}) {
    auto r = run_desk(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(help.starts_with("desk — не браузер: окна и приложения машины пользователя"));
  EXPECT_TRUE(help.ends_with("\n\nКоды: 0 — успех, 2 — неверные аргументы, 1 — ошибка выполнения.\n"));

  const std::string short_text = std::string(kDeskShortDescription) + "\n";
  // The first argument is the command word whatever it looks like: an option put before the word,
  // a different letter case and an empty string are all unknown words.
  for (const char* word : {"--tunnel", "help", "", "Apps", "-x"}) {
    auto r = run_desk({word, "host", "status"});
    EXPECT_EQ(r.exit_code, 2) << word;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("desk: неизвестная команда {}\n", word) + short_text);
  }

  // After the command word "--help" is only a flag: the command runs.
  auto r = run_desk({"status", "--help"});
  // Exit code 1 with the missing host named shows that `status` really ran, instead of help being
  // printed.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "desk: нужен --tunnel user@machine (где живёт агент)\n");
}

class ActTest : public FakeAgentSuite {};

// Each of these fails inside desk_act before desk_request is reached, so the exit code is 1, not
// 2, and the agent has recorded no request.
TEST_F(ActTest, BadActionTextsFailBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // One free argument lands in free[0], which desk_act does not read, so it counts as no text at
  // all. "--json=" is different: the option is there with an empty value, which fails as JSON.
  const Case cases[] = {
      {{"act"}, "desk act: нужен --json '<массив действий>'\n"},
      {{"act", "[{\"click\":\"e1\"}]"}, "desk act: нужен --json '<массив действий>'\n"},
      {{"act", "--json", "{\"click\":\"e3\"}"},
       "desk act: ожидается массив действий, напр. [{\"click\":\"e3\"}]\n"},
      {{"act", "--json="}, "desk act: не JSON: "},
      {{"act", "--json", "[1,]"}, "desk act: не JSON: "},
  };
  for (const auto& c : cases) {
    auto r = desk(c.args);
    EXPECT_EQ(r.code, 1) << c.args.back();
    // Only the beginning is compared, because the parser's own message follows "не JSON: ".
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  EXPECT_TRUE(agent_->requests().empty());
}

TEST_F(ActTest, SendsTheActionsWithTheLastSnapshotsRefsAndMarksEachResult) {
  // Four results cover the marks: a plain text, a text starting with "ошибка", a number and
  // another plain text.
  agent_->set_reply(
      "{\"ok\":true,\"window\":\"w\",\"results\":[\"click e1 → invoke\",\"ошибка: адрес e9 неизвестен "
      "(сделай snap)\",5,\"wait 500 мс\"]}\n");
  // No snapshot yet: an empty address table.
  auto r = desk({"act", "--json", "[{\"click\":\"e1\"}]", "--window", "Окно"});
  // The second action failed, yet the exit code stays 0.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "✓ click e1 → invoke\n✗ ошибка: адрес e9 неизвестен (сделай snap)\n✓ \n✓ wait 500 мс\n");
  // desk_act puts cmd first; the line as sent has its keys in ascending order.
  EXPECT_EQ(agent_->requests().back(),
            "{\"actions\":[{\"click\":\"e1\"}],\"cmd\":\"act\",\"focus_window\":true,\"refs\":[],"
            "\"window\":\"Окно\"}");

  // The stored table goes back as it is; the equals form and the second free
  // argument carry the same array.
  fs::create_directories(host_dir());
  // The keys are already in ascending order here, so the table comes back as the same text after
  // being parsed and written out sorted.
  const std::string refs =
      "[{\"addr\":\"e1\",\"aid\":\"\",\"name\":\"Да\",\"path\":\"0/2\",\"type\":\"Button\"}]";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next command reads it.
  std::ofstream(host_dir() / "refs.json") << refs;
  // This reply has no results, hence the empty output expected below.
  agent_->set_reply("{\"ok\":true,\"window\":\"w\"}\n");
  for (auto args : std::vector<std::vector<std::string>>{
           {"act", "--json=[{\"set\":{\"ref\":\"e1\",\"text\":\"--x\"}}]"},
           {"act", "ignored", "[{\"set\":{\"ref\":\"e1\",\"text\":\"--x\"}}]"}}) {
    r = desk(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(agent_->requests().back(),
              "{\"actions\":[{\"set\":{\"ref\":\"e1\",\"text\":\"--x\"}}],\"cmd\":\"act\","
              "\"focus_window\":true,\"refs\":" +
                  refs + ",\"window\":null}");
  }

  // A launch's token goes with every request, in its sorted place.
  std::ofstream(host_dir() / "agent.token") << "tok";
  // An empty array is a valid list of actions and is sent. The token file holds "tok" without a
  // line feed, as its text is used untrimmed.
  r = desk({"act", "--json", "[]"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(agent_->requests().back(),
            "{\"actions\":[],\"cmd\":\"act\",\"focus_window\":true,\"refs\":" + refs +
                ",\"token\":\"tok\",\"window\":null}");
  // Removed so that a later request using this directory carries no token.
  fs::remove(host_dir() / "agent.token");
}

}  // namespace
}  // namespace brelk::desk
