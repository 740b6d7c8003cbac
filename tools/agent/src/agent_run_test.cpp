// The tool inside real runs: `brelk run` with the scripted model server and
// the agent tool in its tools directory; the model starts a sub-agent, waits
// for it, is asked a question by it and answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "agent_family.h"
#include "agent_log.h"
#include "agent_test_home.h"
#include "tests/support/model_server.h"

namespace brelk::agent {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using brelk::testing::ModelServer;

json::object run_call(const std::string& command) {
  return {{"kind", "tool_calls"}, {"calls", {{{"name", "run"}, {"arguments", {{"command", command}}}}}}};
}
json::object text_reply(const std::string& text) { return {{"kind", "text"}, {"content", text}}; }

// A configuration naming the server and the directories, with the real
// agent tool of the build tree in the tools directory.
struct RunHome : testing::AgentHome {
  explicit RunHome(const ModelServer& server) {
    fs::create_directories(dir() / "tools");
    fs::create_directory_symlink(fs::path(BRELK_AGENT_EXE).parent_path(), dir() / "tools" / "agent");
    put(config(),
        fmt::format(
            "base_url = \"{}\"\nmodel = \"test-model\"\nsessions_dir = \"{}\"\nmail_dir = \"{}\"\n"
            "tools_dir = \"{}\"\nskills_dir = \"{}\"\n",
            server.base_url(), sessions().string(), mail().string(), (dir() / "tools").string(),
            (dir() / "skills").string()));
    options.env = {{"HOME", dir().string()},
                   {"PATH", "/usr/bin:/bin"},
                   {"BRELK_CONFIG", config().string()},
                   {"BRELK_API_KEY", "test-key"}};
  }
  fs::path config() const { return dir() / "config.toml"; }
  brelk::testing::ChildResult brelk(std::vector<std::string> args) const {
    args.insert(args.begin(), brelk::testing::brelk_exe());
    return brelk::testing::run_child(args, options);
  }
  // The session without a parent, and its only child.
  std::pair<std::string, std::string> family() const {
    std::string parent;
    for (const auto& name : list_mailbox_ids(mail())) {
      if (!list_children(mail(), name).empty()) parent = name;
    }
    auto kids = list_children(mail(), parent);
    if (kids.size() != 1) throw std::runtime_error("expected one child");
    return {parent, kids[0]};
  }
};

constexpr const char* kChildrenOfMine = "$(ls \"$BRELK_MAIL_DIR/$BRELK_SESSION/children\")";

TEST(AgentInARun, TheModelStartsASubAgentAndWaitsForItsAnswer) {
  json::array replies{
      run_call("agent wait \"$(agent start 'посчитай до трёх')\""),
      text_reply("раз, два, три"),  // the child's only turn
      {{"kind", "tool_calls"}, {"calls", {{{"name", "agent"}, {"arguments", {{"args", {"list"}}}}}}}},
      text_reply("ребёнок посчитал"),
  };
  ModelServer server(json::serialize(replies));
  RunHome home(server);
  auto r = home.brelk({"run", "--new", "поручи счёт подагенту"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("ребёнок посчитал"), std::string::npos) << r.out;

  auto [parent, child] = home.family();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[1].body.find("посчитай до трёх"), std::string::npos);
  // The wait's output reached the parent's model as the tool result.
  EXPECT_NE(requests[2].body.find(fmt::format("подагент {}: ok\\nраз, два, три", child)),
            std::string::npos)
      << requests[2].body;
  // The registry tool called by name lists the finished child.
  EXPECT_NE(requests[3].body.find(fmt::format("- {}: готов, ходов 1", child)), std::string::npos)
      << requests[3].body;
  EXPECT_EQ(done_status(home.sessions(), child), "ok");
  EXPECT_EQ(done_status(home.sessions(), parent), "ok");
}

TEST(AgentInARun, AChildsQuestionEndsTheParentsWaitAndTheAnswerReachesIt) {
  json::array replies{
      run_call("agent wait \"$(agent start 'узнай цвет')\""),
      run_call("agent ask --parent --timeout 60 'какой цвет?'"),  // the child
      run_call(fmt::format("agent send {0} синий && agent wait {0}", kChildrenOfMine)),
      text_reply("цвет синий"),  // the child, answered
      text_reply("всё"),
  };
  ModelServer server(json::serialize(replies));
  RunHome home(server);
  auto r = home.brelk({"run", "--new", "поручи и ответь"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  auto [parent, child] = home.family();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[2].body.find(fmt::format("в ящике вопрос от {}: какой цвет?", child)),
            std::string::npos)
      << requests[2].body;
  EXPECT_NE(requests[3].body.find("синий"), std::string::npos) << requests[3].body;
  EXPECT_NE(requests[4].body.find(fmt::format("подагент {}: ok\\nцвет синий", child)), std::string::npos)
      << requests[4].body;
  EXPECT_EQ(final_text(home.sessions(), child), "цвет синий");
}

}  // namespace
}  // namespace brelk::agent
