/*
 * Exercises the registry in two layers: first the helpers that turn help text, a schema.json and a
 * directory listing into values, then whole loads that really start processes. Each test builds
 * its tools in its own TempDir and collects notices in a string stream, so results and messages
 * can be compared exactly. For a full load, script_tool writes shell scripts as tools and load
 * drives the coroutine to its end on a private io_context. The resulting entries are then passed
 * to external_tool_schema, which ties the registry's order and contracts to the generated
 * definitions.
 */
#include "tools/registry.h"

#include <exception>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"
#include "tools/tool_definitions.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

TEST(Registry, HelpLines) {
  using Lines = std::optional<std::pair<std::string, std::string>>;
  // Leading blank lines are skipped, the "\r" goes with the trimming, and "third" is dropped
  // because two lines are enough.
  EXPECT_EQ(help_lines("\n\n  first tool line \r\nsecond\nthird\n"),
            (Lines{{"first tool line", "second"}}));
  EXPECT_EQ(help_lines("only"), (Lines{{"only", ""}}));
  // "[stderr]" gets no special treatment and takes the first of the two places.
  EXPECT_EQ(help_lines("[stderr]\nusage: x\n"), (Lines{{"[stderr]", "usage: x"}}));
  // U+3000 is the ideographic space, so blank means Unicode white space, not just the ASCII kind.
  EXPECT_EQ(help_lines(" \n\t\r\n\u3000\n"), std::nullopt);
  EXPECT_EQ(help_lines(""), std::nullopt);
}

TEST(Registry, EntryFromHelpReadsStdinCaseSensitively) {
  TempDir tmp;
  std::ostringstream notices;
  // Upper-case "STDIN" leaves the flag false, while the entry itself is still built.
  auto e = tool_entry_from_help(tmp.path(), "t", tmp.path() / "t", "Reads STDIN\n", notices);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->reads_stdin);
  // The lower-case match is a plain substring search: "mystdinput" contains "stdin", and it is
  // found on the second line.
  e = tool_entry_from_help(tmp.path(), "t", tmp.path() / "t", "x\nfrom mystdinput\n", notices);
  EXPECT_TRUE(e->reads_stdin);
  EXPECT_FALSE(e->contract.has_value());
  EXPECT_EQ(notices.str(), "");
  // No notice was written by the calls above, so the stream holds exactly this one line
  // afterwards.
  EXPECT_FALSE(tool_entry_from_help(tmp.path(), "t", tmp.path() / "t", "\n \n", notices));
  EXPECT_EQ(notices.str(), "[brelk] тул t: пустой --help\n");
}

TEST(Registry, ContractNotices) {
  TempDir tmp;
  std::ostringstream notices;
  // An absent schema.json is a normal state: no contract and no notice.
  EXPECT_FALSE(read_tool_contract(tmp.path(), "t", notices));
  EXPECT_EQ(notices.str(), "");

  // The byte 0xFF can never occur in UTF-8, so the file is refused for its encoding.
  ASSERT_TRUE(write_file(tmp.path() / "schema.json", "\xff"));
  EXPECT_FALSE(read_tool_contract(tmp.path(), "t", notices));
  ASSERT_TRUE(write_file(tmp.path() / "schema.json", R"({"type":"object"})"));
  EXPECT_FALSE(read_tool_contract(tmp.path(), "t", notices));
  // Both refusals are in the one stream, in call order, since it is not cleared between the calls.
  EXPECT_EQ(notices.str(),
            "[brelk] тул t: schema.json не принят: файл не в кодировке UTF-8\n"
            "[brelk] тул t: schema.json не принят: нет ключа x-brelk\n");

  // An empty x-brelk object is enough for acceptance; the contract then simply has no argv items.
  ASSERT_TRUE(
      write_file(tmp.path() / "schema.json", R"({"type":"object","properties":{},"x-brelk":{}})"));
  auto c = read_tool_contract(tmp.path(), "t", notices);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->argv.empty());
}

TEST(Registry, DirectoriesInByteOrder) {
  TempDir tmp;
  // Created out of order on purpose. In byte order upper case comes first: "C" (0x43), "Z" (0x5A),
  // "a" (0x61), "b" (0x62).
  for (const char* d : {"b", "a", "C"}) ASSERT_TRUE(make_directories(tmp.path() / d));
  ASSERT_TRUE(write_file(tmp.path() / "plain", "x"));
  // "Z" leads to a directory and is listed under its own name; "y" leads to a regular file and is
  // left out just like "plain".
  fs::create_directory_symlink(tmp.path() / "a", tmp.path() / "Z");
  fs::create_symlink(tmp.path() / "plain", tmp.path() / "y");
  std::vector<fs::path> expected;
  for (const char* d : {"C", "Z", "a", "b"}) expected.push_back(tmp.path() / d);
  EXPECT_EQ(tool_directories(tmp.path()), expected);
  EXPECT_TRUE(tool_directories(tmp.path() / "missing").empty());
}

// A tool directory whose executable is a shell script.
void script_tool(const fs::path& tools, const std::string& name, const std::string& body,
                 const char* schema = nullptr) {
  // A failed ASSERT leaves only this helper, not the calling test, which goes on with an
  // incomplete tool.
  ASSERT_TRUE(make_directories(tools / name));
  const fs::path exe = tools / name / name;
  ASSERT_TRUE(write_file(exe, "#!/bin/sh\n" + body));
  // Gives the owner execute permission; the "noexec" tool in the load test is written without this
  // step and is rejected.
  fs::permissions(exe, fs::perms::owner_all);
  if (schema) {
    ASSERT_TRUE(write_file(tools / name / "schema.json", schema));
  }
}

std::vector<ToolEntry> load(const fs::path& tools_dir, std::ostringstream& notices) {
  Config config;
  config.tools_dir = tools_dir.string();
  boost::asio::io_context io;
  std::vector<ToolEntry> registry;
  // The coroutine takes config and notices by reference, so both must stay alive until io.run()
  // returns.
  boost::asio::co_spawn(io, load_tool_registry(config, notices),
                        [&](std::exception_ptr e, std::vector<ToolEntry> r) {
                          // Rethrowing here carries an exception of the load out of io.run() and
                          // into the test.
                          if (e) std::rethrow_exception(e);
                          registry = std::move(r);
                        });
  // Returns once the load has completed and no work is left, so registry is filled by then.
  io.run();
  return registry;
}

TEST(Registry, LoadsFixtureToolsInOrderWithNotices) {
  TempDir tmp;
  const fs::path tools = tmp.path() / "tools";
  // The C++ literal doubles the backslashes so that the shell's printf, not the compiler, expands
  // the escapes.
  script_tool(tools, "b", "printf '\\n\\n   Бета   \\r\\nsecond line\\nthird\\n'\n");
  script_tool(tools, "a", "echo 'Alpha via stdin'\n",
              R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"],
                 "x-brelk":{"argv":[{"field":"path"}]}})");
  script_tool(tools, "C", "echo 'Upper'\n");
  // The script prints usable help, yet the non-zero exit code alone keeps the tool out.
  script_tool(tools, "exit2", "echo usage; exit 2\n");
  script_tool(tools, "empty", "printf ' \\n\\t\\n'\n");
  // Help written only to stderr is accepted, with a "[stderr]" line in front of it.
  script_tool(tools, "errhelp", "echo 'usage: errhelp' >&2\n");
  // The array form of type is refused, but this costs only the contract: the tool itself stays in
  // the registry.
  script_tool(tools, "badschema", "echo 'Bad schema'\n",
              R"({"type":["object"],"properties":{},"x-brelk":{}})");
  // Sleeps far past the 5 s probe limit, so this test takes at least that long; the timeout is
  // reported as code 124.
  script_tool(tools, "hang", "sleep 30\n");
  // Three ways to lack a startable program: another file name, a directory in the executable's
  // place, and a file without execute permission.
  ASSERT_TRUE(make_directories(tools / "other"));
  ASSERT_TRUE(write_file(tools / "other" / "different", "x"));
  ASSERT_TRUE(make_directories(tools / "direxe" / "direxe"));
  ASSERT_TRUE(make_directories(tools / "noexec"));
  ASSERT_TRUE(write_file(tools / "noexec" / "noexec", "#!/bin/sh\necho hi\n"));
  // A plain file directly in the tools directory is not a candidate and gives no notice.
  ASSERT_TRUE(write_file(tools / "README", "not a tool"));

  std::ostringstream notices;
  auto registry = load(tools, notices);

  std::vector<std::string> names;
  for (const auto& e : registry) names.push_back(e.name);
  // Later checks index into this order: 0 is "C", 1 "a", 2 "b", 3 "badschema", 4 "errhelp".
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b", "badschema", "errhelp"}));
  const std::string err = notices.str();
  const std::vector<std::string> expected_lines = {
      "[brelk] тул badschema: schema.json не принят: type должен быть object",
      "[brelk] тул direxe: нет исполняемого файла " + (tools / "direxe" / "direxe").string(),
      "[brelk] тул empty: пустой --help",
      "[brelk] тул exit2: --help вернул код 2",
      "[brelk] тул hang: --help вернул код 124",
  };
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line each for badschema, direxe, empty, exit2, hang, noexec and other; the remaining tools
  // are silent.
  ASSERT_EQ(lines.size(), 7u) << err;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected_lines) << err;
  // Only the prefix is compared, leaving the reason for the failed start open.
  EXPECT_TRUE(lines[5].starts_with("[brelk] тул noexec: ")) << err;
  EXPECT_EQ(lines[6],
            "[brelk] тул other: нет исполняемого файла " + (tools / "other" / "other").string());

  const ToolEntry& b = registry[2];
  EXPECT_EQ(b.help_line1, "Бета");
  EXPECT_EQ(b.help_line2, "second line");
  EXPECT_EQ(b.exe, tools / "b" / "b");
  EXPECT_FALSE(b.contract);
  EXPECT_TRUE(registry[1].reads_stdin);
  ASSERT_TRUE(registry[1].contract);
  EXPECT_FALSE(registry[3].contract);
  EXPECT_EQ(registry[4].help_line1, "[stderr]");
  EXPECT_EQ(registry[4].help_line2, "usage: errhelp");

  // Definitions keep the registry's order, so defs[1] belongs to "a" and defs[0] to "C".
  auto defs = external_tool_schema(registry);
  // With a contract, the parameters come from schema.json without its x-brelk key, and the fields
  // are also listed in the description.
  EXPECT_EQ(
      to_json_text(defs[1]),
      R"({"function":{"description":"Alpha via stdin\n\nполя: path: string","name":"a","parameters":)"
      R"({"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"})");
  // Without a contract the tool gets the generic args, stdin and timeout_seconds parameters. The
  // description ends in "\n" because the second help line is empty.
  EXPECT_EQ(
      to_json_text(defs[0]),
      R"({"function":{"description":"Upper\n","name":"C","parameters":{"properties":{"args":{"description":)"
      R"("Аргументы argv. Предпочитай массив: строка разбивается по пробелам и пробел внутри аргумента так не передать",)"
      R"("items":{"type":"string"},"type":["array","string"]},"stdin":{"description":"Что подать на stdin","type":"string"},)"
      R"("timeout_seconds":{"type":"integer"}},"required":["args"],"type":"object"}},"type":"function"})");
}

TEST(Registry, MissingToolsDirectoryIsEmptyAndSilent) {
  TempDir tmp;
  std::ostringstream notices;
  // No executable or directory is needed for a load to succeed: it completes normally with nothing
  // in it.
  EXPECT_TRUE(load(tmp.path() / "missing", notices).empty());
  EXPECT_EQ(notices.str(), "");
}

}  // namespace
}  // namespace brelk
