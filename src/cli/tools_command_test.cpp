/*
 * Checks the two formatters on hand-built registries, without running the command or reading a
 * configuration. The listing is compared as a whole string, so a change in wording, spacing or
 * order shows up; the JSON text is checked at its start and end and then parsed to look at its
 * structure.
 */
#include "cli/tools_command.h"

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "tools/tool_definitions.h"

namespace brelk {
namespace {

TEST(ToolsCommand, ListingShowsBuiltinsAndRegistry) {
  Config config;
  config.tools_dir = "/inst/tools";
  // The schema is built to be awkward: `required` holds the number 3, which has to be skipped, and
  // `path` stands before `n` although the listing is expected to show `n` first.
  auto contract = parse_tool_contract(
      R"({"type":"object","required":["path",3],"properties":{"path":{"type":"string"},"n":{"type":"integer"}},"x-brelk":{}})");
  ASSERT_TRUE(contract.ok());
  // One entry without a contract and one with it, to reach both branches of the registry loop.
  std::vector<ToolEntry> registry = {
      {"agent", "/inst/tools/agent/agent", "Подагенты", "agent start|wait", false, std::nullopt},
      {"view", "/inst/tools/view/view", "Просмотр", "view PATH", false, *contract},
  };
  EXPECT_EQ(
      tools_listing(config, "/inst/bin", registry),
      "каталог тулов: /inst/tools\n"
      "PATH (дети и человек): /inst/bin\n\n"
      "встроенные (ядро, всегда в схеме):\n"
      "  run\n    Выполнить shell-команду (sh -c) и получить вывод: stdout, затем stderr, и код возврата.\n"
      "  ctx\n    " +
          std::string(kCtxToolDescription) +
          "\n"
          "\nреестр (процессы в каталоге тулов):\n"
          "  agent\n    Подагенты\n    [generic args] agent start|wait\n"
          "  view\n    Просмотр\n    [схема] поля: n: integer, path: string (обязательно)\n    view PATH\n");
  // An empty registry still gets its heading, followed by the placeholder line.
  EXPECT_TRUE(
      tools_listing(config, "/b", {}).ends_with("реестр (процессы в каталоге тулов):\n  (пусто)\n"));
}

TEST(ToolsCommand, JsonDocumentHasOnlyTools) {
  std::vector<ToolEntry> registry = {{"t", "/x/t/t", "a", "", false, std::nullopt}};
  const std::string text = tools_json_document(registry);
  ASSERT_TRUE(text.ends_with("}\n"));
  // The prefix pins the two-space indentation and the key order inside a definition, where
  // "description" precedes "name".
  EXPECT_TRUE(
      text.starts_with("{\n  \"tools\": [\n    {\n      \"function\": {\n        \"description\": "));
  auto doc = parse_json(text);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->get_object().size(), 1u);
  const auto& tools = doc->at("tools").get_array();
  // Two built-ins plus the one registry tool, which is included although it has no contract.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].at("function").at("name"), "run");
  EXPECT_EQ(tools[1].at("function").at("name"), "ctx");
  EXPECT_EQ(tools[2].at("function").at("name"), "t");
}

}  // namespace
}  // namespace brelk
