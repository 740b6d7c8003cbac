/*
 * Checks prepare_run_tools against real files in a temporary directory. The fixture points the
 * configuration there, add_tool writes small shell scripts as tools, and prepare runs the
 * coroutine to its end and hands back the result.
 */
#include "runtime/run_startup.h"

#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class RunStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved once here, so the bin path expected below starts
    // from the resolved form.
    root_ = fs::canonical(dir_.path());
    config_.tools_dir = (root_ / "tools").string();
    config_.sessions_dir = (root_ / "data/sessions").string();
    config_.mail_dir = (root_ / "data/mail").string();
  }

  void add_tool(const std::string& name) {
    fs::path exe = root_ / "tools" / name / name;
    ASSERT_TRUE(make_directories(exe.parent_path()).ok());
    ASSERT_TRUE(write_file(exe, "#!/bin/sh\n[ \"$1\" = --help ] && { echo '" + name +
                                    " tool'; echo 'usage: " + name + "'; exit 0; }\necho ran\n")
                    .ok());
    // The written script needs its execute bit to be run as a program.
    fs::permissions(exe, fs::perms::owner_all);
  }

  Result<RunTools> prepare(const std::vector<json::value>& client_tools = {}) {
    // A placeholder the coroutine overwrites; if it did not finish, the tests would see this
    // error.
    Result<RunTools> result = Error("not finished");
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          result = co_await prepare_run_tools(config_, client_tools, notices_);
        },
        [](std::exception_ptr e) { ASSERT_FALSE(e); });
    // Blocks until the coroutine is done, which keeps the locals it captured by reference alive
    // long enough.
    io.run();
    return result;
  }

  static std::vector<std::string> names(const std::vector<json::value>& definitions) {
    std::vector<std::string> out;
    for (const auto& d : definitions) {
      out.emplace_back(d.at("function").at("name").as_string());
    }
    return out;
  }

  TempDir dir_;
  fs::path root_;
  Config config_;
  std::ostringstream notices_;
};

TEST_F(RunStartupTest, ToolListIsBuiltInsRegistryThenClientTools) {
  // Added in the reverse of the expected order, so the check on "grep" before "hello" cannot pass
  // by order of creation.
  add_tool("hello");
  add_tool("grep");
  json::value client = {{"type", "function"},
                        {"function", {{"name", "pick_file"}, {"parameters", json::object()}}}};
  auto tools = prepare({client});
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  EXPECT_EQ(names(tools->definitions),
            (std::vector<std::string>{"run", "ctx", "grep", "hello", "pick_file"}));
  EXPECT_EQ(tools->definitions.back(), client);
  ASSERT_EQ(tools->registry.size(), 2u);
  EXPECT_EQ(tools->registry[0].name, "grep");
  EXPECT_EQ(notices_.str(), "");
}

TEST_F(RunStartupTest, SearchPathEndsWithTheSyncedBinDirectory) {
  add_tool("hello");
  auto tools = prepare();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_TRUE(tools->search_path);
  std::string bin = (root_ / "bin").string();
  // The leading colon shows that bin is a whole last entry with others before it.
  EXPECT_TRUE(tools->search_path->ends_with(":" + bin)) << *tools->search_path;
  EXPECT_TRUE(path_is_file(root_ / "bin/hello"));
}

TEST_F(RunStartupTest, ABinDirectoryThatCannotBeSyncedEndsTheRun) {
  add_tool("hello");
  // A plain file takes the name the bin directory needs, so linking fails.
  ASSERT_TRUE(write_file(root_ / "bin", "in the way").ok());
  EXPECT_FALSE(prepare().ok());
}

}  // namespace
}  // namespace brelk
