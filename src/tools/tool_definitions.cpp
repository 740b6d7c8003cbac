/*
 * Builds the JSON values that describe tools to the model. Built-in and registry tools both pass
 * through definition(), which adds the common function wrapper around a name, a description and a
 * parameter schema. The built-in schemas are written out here, while a registry entry uses its
 * contract's schema if it has one and a generic args/stdin form if not.
 */
#include "tools/tool_definitions.h"

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace brelk {

namespace json = boost::json;

// The adjacent literals join into one text. The raw one keeps $'\t' as a backslash and a t, where
// an ordinary literal would put in a tab. The extern declaration in the header gives this const
// external linkage, so the header must be included before it.
const std::string_view kRunToolDescription =
    "Выполнить shell-команду (sh -c) и получить вывод: stdout, затем stderr, и код возврата.\n"
    "run <команда> [--cwd каталог]\n"
    R"(Оболочка — sh (dash), не bash: нет ${x:0:n}, [[ ]], массивов, $'\t'; нужен bash — зови `bash -c '...'`. )"
    "Код возврата при `;`-цепочке — от последней команды, поэтому хвостовой `which`/`grep` может "
    "покрасить успешную команду в ошибку (для bash-измов это частая причина).";

const std::string_view kCtxToolDescription =
    "Управление рабочим контекстом. commit — применить правку LIVE_CONTEXT.json (после всех "
    "результатов шага; статус придёт перед следующим запросом). status — путь и бюджет. clear — "
    "хирургически вырезать результаты инструментов, не трогая диалог: либо call_ids (точечно), "
    "либо before (всё строго до указанного), либо keep_last (все старше последних N), с масками "
    "tool и min_bytes.";

namespace {

constexpr std::string_view kStdinRequired = "stdin обязателен: JSON правки / содержимое файла.";
constexpr std::string_view kArgsDescription =
    "Аргументы argv. Предпочитай массив: строка разбивается по пробелам и пробел внутри аргумента "
    "так не передать";

// parameters is taken by value so that callers can move a finished schema in.
json::value definition(std::string_view name, std::string_view description, json::value parameters) {
  return json::object{
      {"type", "function"},
      {"function", json::object{{"name", name},
                                {"description", description},
                                {"parameters", std::move(parameters)}}},
  };
}

json::object typed(std::string_view type, std::string_view description) {
  return json::object{{"type", type}, {"description", description}};
}

// stdin is listed as a property in both cases and only the required list changes: ["args"] without
// stdin, ["args", "stdin"] with it.
json::value generic_parameters(bool reads_stdin) {
  json::array required{"args"};
  if (reads_stdin) required.emplace_back("stdin");
  return json::object{
      {"type", "object"},
      {"properties",
       json::object{
           {"args", json::object{{"type", json::array{"array", "string"}},
                                 {"items", json::object{{"type", "string"}}},
                                 {"description", kArgsDescription}}},
           {"stdin", typed("string", "Что подать на stdin")},
           {"timeout_seconds", json::object{{"type", "integer"}}},
       }},
      {"required", std::move(required)},
  };
}

}  // namespace

std::vector<json::value> builtin_tool_definitions() {
  json::value run_parameters = json::object{
      {"type", "object"},
      {"properties", json::object{{"command", typed("string", "Команда для sh -c")},
                                  {"cwd", typed("string", "Рабочий каталог")},
                                  {"timeout_seconds", typed("integer", "Таймаут в секундах")}}},
      {"required", json::array{"command"}},
  };
  // The schema is flat and can't say which members belong to which action, so the descriptions of
  // the clear arguments begin with "clear:".
  json::value ctx_parameters = json::object{
      {"type", "object"},
      {"properties",
       json::object{
           {"action",
            json::object{{"type", "string"}, {"enum", json::array{"commit", "status", "clear"}}}},
           {"call_ids", json::object{{"type", "array"},
                                     {"items", json::object{{"type", "string"}}},
                                     {"description", "clear: какие результаты вырезать"}}},
           {"before", typed("string", "clear: вырезать всё строго до этого call_id")},
           {"keep_last", typed("integer", "clear: оставить N последних результатов")},
           {"tool", typed("string", "clear: только результаты этого инструмента")},
           {"min_bytes", typed("integer", "clear: только результаты не меньше N байт")},
       }},
  };
  // Callers may rely on the order run, ctx.
  std::vector<json::value> out;
  out.push_back(definition("run", kRunToolDescription, std::move(run_parameters)));
  out.push_back(definition("ctx", kCtxToolDescription, std::move(ctx_parameters)));
  return out;
}

std::vector<json::value> external_tool_schema(const std::vector<ToolEntry>& registry) {
  std::vector<json::value> out;
  out.reserve(registry.size());
  for (const ToolEntry& entry : registry) {
    // The line break is added even if the second help line is empty, so "Читает файл" alone
    // becomes "Читает файл\n".
    std::string description = entry.help_line1 + "\n" + entry.help_line2;
    json::value parameters;
    // A contract takes precedence over reads_stdin: such an entry gets neither the stdin reminder
    // nor the generic parameters, even when the flag is true.
    if (entry.contract) {
      std::string fields;
      // The walk returns names in byte order, so the list is stable however the schema was
      // written, for example "lines: array<integer>, path: string".
      for (const auto& [name, type] : walk_tool_schema(*entry.contract)) {
        if (!fields.empty()) fields += ", ";
        fields += name + ": " + type;
      }
      // The label is added even if the schema has no fields, and then nothing follows it.
      description += "\nполя: " + fields;
      // The schema is copied, since the registry is const and keeps its own.
      parameters = entry.contract->schema;
    } else {
      if (entry.reads_stdin) description += "\n" + std::string(kStdinRequired);
      parameters = generic_parameters(entry.reads_stdin);
    }
    out.push_back(definition(entry.name, description, std::move(parameters)));
  }
  return out;
}

}  // namespace brelk
