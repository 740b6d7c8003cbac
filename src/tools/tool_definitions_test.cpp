/*
 * Pins the exact tool definitions sent to the model by comparing serialized JSON with full
 * expected strings. The writer sorts keys, so the order in which members are built has no effect,
 * but a change to a name, description, type or required list does. Registry entries are built by
 * hand here, without reading tools from disk.
 */
#include "tools/tool_definitions.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/json_write.h"

namespace brelk {
namespace {

TEST(ToolDefinitions, BuiltinDescriptionsHaveTheirByteCounts) {
  // size() counts UTF-8 bytes, not characters. A Cyrillic letter takes two, so adding one raises
  // the count by 2.
  EXPECT_EQ(kRunToolDescription.size(), 598u);
  EXPECT_EQ(kCtxToolDescription.size(), 616u);
}

TEST(ToolDefinitions, BuiltinsAreRunThenCtx) {
  auto defs = builtin_tool_definitions();
  // The elements are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(defs.size(), 2u);
  // The description goes through to_json_text as well, so its line breaks and quotes are escaped
  // the same way on both sides. The rest is spelled out literally.
  EXPECT_EQ(
      to_json_text(defs[0]),
      std::string(R"({"function":{"description":)") +
          to_json_text(boost::json::value(kRunToolDescription)) +
          R"(,"name":"run","parameters":{"properties":{"command":{"description":"Команда для sh -c","type":"string"},)"
          R"("cwd":{"description":"Рабочий каталог","type":"string"},)"
          R"("timeout_seconds":{"description":"Таймаут в секундах","type":"integer"}},)"
          R"("required":["command"],"type":"object"}},"type":"function"})");
  // Unlike run, ctx has no required list, so type follows properties directly.
  EXPECT_EQ(
      to_json_text(defs[1]),
      std::string(R"({"function":{"description":)") +
          to_json_text(boost::json::value(kCtxToolDescription)) +
          R"(,"name":"ctx","parameters":{"properties":{"action":{"enum":["commit","status","clear"],"type":"string"},)"
          R"("before":{"description":"clear: вырезать всё строго до этого call_id","type":"string"},)"
          R"("call_ids":{"description":"clear: какие результаты вырезать","items":{"type":"string"},"type":"array"},)"
          R"("keep_last":{"description":"clear: оставить N последних результатов","type":"integer"},)"
          R"("min_bytes":{"description":"clear: только результаты не меньше N байт","type":"integer"},)"
          R"("tool":{"description":"clear: только результаты этого инструмента","type":"string"}},)"
          R"("type":"object"}},"type":"function"})");
  // Looks for a backslash followed by t. A real tab in the text would mean the escape had been
  // processed on the way.
  EXPECT_TRUE(kRunToolDescription.find("$'\\t'") != std::string_view::npos);
  EXPECT_EQ(std::count(kRunToolDescription.begin(), kRunToolDescription.end(), '\n'), 2);
}

TEST(ToolDefinitions, RegistryToolsWithAndWithoutContract) {
  // The four entries cover the branches: no contract without stdin, no contract with stdin, a
  // contract with fields, and a contract with none.
  ToolEntry plain{"plain", "/t/plain/plain", "Читает файл", "", false, std::nullopt};
  ToolEntry stdin_tool{"edit", "/t/edit/edit", "Правка", "patch via stdin", true, std::nullopt};
  ToolContract contract;
  // path is put in before lines, while the expected text has lines first, both in the field list
  // and in the serialized schema.
  contract.schema = boost::json::object{
      {"type", "object"},
      {"description", "d"},
      {"properties",
       boost::json::object{{"path", {{"type", "string"}}},
                           {"lines", {{"type", "array"}, {"items", {{"type", "integer"}}}}}}},
      {"required", boost::json::array{"path"}}};
  // reads_stdin is true on purpose: with a contract present, the stdin reminder and the generic
  // parameters must still not appear.
  ToolEntry with{"view2", "/t/view2/view2", "Показ", "view2 PATH", true, contract};
  ToolContract empty;
  empty.schema = boost::json::object{{"type", "object"}, {"properties", boost::json::object{}}};
  ToolEntry bare{"bare", "/t/bare/bare", "a", "b", false, empty};

  auto defs = external_tool_schema({plain, stdin_tool, with, bare});
  ASSERT_EQ(defs.size(), 4u);
  // Both tools without a contract share this part; their definitions differ in name, description
  // and required list.
  const std::string generic_args =
      R"("args":{"description":"Аргументы argv. Предпочитай массив: строка разбивается по пробелам и пробел внутри аргумента так не передать","items":{"type":"string"},"type":["array","string"]},)"
      R"("stdin":{"description":"Что подать на stdin","type":"string"},"timeout_seconds":{"type":"integer"}})";
  EXPECT_EQ(to_json_text(defs[0]),
            R"({"function":{"description":"Читает файл\n","name":"plain","parameters":{"properties":{)" +
                generic_args + R"(,"required":["args"],"type":"object"}},"type":"function"})");
  // Inside a raw string \n is two characters, the JSON escape for a line break, which is what the
  // serialized text contains.
  EXPECT_EQ(
      to_json_text(defs[1]),
      R"({"function":{"description":"Правка\npatch via stdin\nstdin обязателен: JSON правки / содержимое файла.","name":"edit","parameters":{"properties":{)" +
          generic_args + R"(,"required":["args","stdin"],"type":"object"}},"type":"function"})");
  EXPECT_EQ(
      to_json_text(defs[2]),
      R"({"function":{"description":"Показ\nview2 PATH\nполя: lines: array<integer>, path: string","name":"view2",)"
      R"("parameters":{"description":"d","properties":{"lines":{"items":{"type":"integer"},"type":"array"},"path":{"type":"string"}},)"
      R"("required":["path"],"type":"object"}},"type":"function"})");
  // This reads the value itself and not its serialized form, so \n is a real line break here. The
  // label stays with nothing after it because the contract has no fields.
  EXPECT_EQ(defs[3].at("function").at("description"), "a\nb\nполя: ");
  EXPECT_TRUE(external_tool_schema({}).empty());
}

}  // namespace
}  // namespace brelk
