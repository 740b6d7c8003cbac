/*
 * Turns the raw argument text of a tool call into usable values, and shapes the texts returned
 * when a call is killed or refused. parse_call_arguments comes first; the field readers take its
 * result and accept any JSON value, so malformed input reaches them as an object without fields.
 * The attachment path and the kill note depend on their own arguments alone, and nothing is kept
 * between calls.
 */
#include "runtime/dispatch.h"

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/unicode.h"

namespace brelk {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kArgsTypeError = "args: ожидался массив или строка, получено {}";
constexpr std::string_view kKillNote =
    "[процесс убит сигналом (exit -1): команда не завершилась сама — убийца снаружи или\n"
    "   обёртка совпала с собственным шаблоном]";
constexpr std::string_view kSelfKillHint =
    "\n[похоже на `pkill -f`: шаблон встречается в тексте самой команды, обёртка\n"
    "   убивает себя и хвост `;`-цепочки не выполняется. Убивай по pid: `pgrep -f <шаблон>\n"
    "   | grep -v $$` → kill, либо сузь шаблон до `[p]attern`]";

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    auto c = decode_utf8(text, pos);
    if (!c) {
      // A byte that does not decode is kept in the word as it is, and pos is set by hand so the
      // loop moves on.
      pos = start + 1;
      word += text[start];
    } else if (is_white_space(*c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it has to be emptied before the next
      // word.
      word.clear();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

json::value parse_call_arguments(std::string_view args) {
  auto parsed = parse_json(args, JsonDuplicates::kKeepLast);
  if (!parsed) return json::object();
  return std::move(*parsed);
}

// Distinct ids must not share a directory or leave attach. Escaping "%" itself keeps the mapping
// reversible: "a/b" becomes "a%2Fb", while the id "a%2Fb" becomes "a%252Fb".
fs::path call_attach_dir(const fs::path& output_dir, std::string_view call_id) {
  std::string name;
  if (call_id.empty() || call_id == "." || call_id == "..") {
    // The escaped forms of these cannot come from any other id, since a
    // plain "%" is always escaped as well.
    name = "%";
    for (char c : call_id) name += fmt::format("{:02X}", static_cast<unsigned char>(c));
  } else {
    for (char c : call_id) {
      if (c == '/' || c == '%' || c == '\0') {
        name += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      } else {
        name += c;
      }
    }
  }
  return output_dir / "attach" / name;
}

std::optional<std::uint64_t> timeout_field(const json::value& args) {
  const auto* object = args.if_object();
  if (!object) return std::nullopt;
  const auto* field = object->if_contains("timeout_seconds");
  if (!field) return std::nullopt;
  // Boost.JSON parses 5 as a signed integer and uses the unsigned kind only above the signed
  // maximum, so both kinds have to be checked.
  if (const auto* u = field->if_uint64()) return *u;
  if (const auto* i = field->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

Result<std::vector<std::string>> generic_tool_arguments(const json::value& args) {
  const auto* object = args.if_object();
  const json::value* field = object ? object->if_contains("args") : nullptr;
  if (!field) return std::vector<std::string>{};
  if (const auto* text = field->if_string()) return split_white_space(*text);
  if (const auto* array = field->if_array()) {
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
      if (const auto* s = element.if_string()) {
        out.emplace_back(*s);
      } else {
        out.push_back(to_json_text(element));
      }
    }
    return out;
  }
  return Error(fmt::format(fmt::runtime(kArgsTypeError), to_json_text(*field)));
}

void add_kill_note(ExecResult& result, std::string_view command) {
  if (result.exit >= 0) return;
  std::string note(kKillNote);
  if (command.find("pkill -f") != std::string_view::npos ||
      command.find("pgrep -f") != std::string_view::npos) {
    note += kSelfKillHint;
  }
  // bytes counts the command's own output and is not raised for the note, so it still reads 0 when
  // the command printed nothing.
  if (result.bytes == 0) {
    result.text = std::move(note);
  } else {
    result.text += '\n';
    result.text += note;
  }
}

ExecResult refusal(std::string text) {
  ExecResult result;
  result.text = std::move(text);
  // Negative like a signal death, so add_kill_note would append its note to a refusal passed to
  // it.
  result.exit = -1;
  return result;
}

}  // namespace brelk
