/*
 * Turns the text of a schema.json into a ToolContract and renders property schemas as short type
 * texts. Parsing goes from the document to its "x-brelk" block, through argv and stdin, and then
 * to the schema that remains; the first failure returns at once, so the order of the checks
 * decides which message is seen. Inside the block, a member of the wrong JSON type is mostly
 * treated as if it were absent.
 */
#include "tools/tool_contract.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_write.h"

namespace brelk {

namespace json = boost::json;

namespace {

// A member counts only when its value is a string.
std::optional<std::string> string_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

Result<ArgvItem> read_argv_item(const json::value& element) {
  if (!element.is_object()) return Error("argv: элемент не объект");
  const json::object& o = element.get_object();
  auto field = string_member(o, "field");
  auto flag = string_member(o, "flag");
  auto constant = string_member(o, "const");
  // A constant stands alone, and an element must have at least one of the three strings.
  // {"field":5} has none, because the number doesn't count, and so it is refused.
  if ((constant && (field || flag)) || (!constant && !field && !flag)) {
    return Error(fmt::format("argv: непонятный элемент {}", to_json_text(element)));
  }
  ArgvItem item;
  if (constant) {
    item.kind = ArgvItem::Kind::kConst;
    item.name = *constant;
  } else if (flag) {
    // flag is tested before field: when both are present, the item is a flag and field names the
    // source of its values.
    item.kind = ArgvItem::Kind::kFlag;
    item.name = *flag;
    item.field = field;
    item.when_field = string_member(o, "when_field");
  } else {
    // The check above leaves field as the only string that can be set here, so the dereference
    // holds.
    item.kind = ArgvItem::Kind::kField;
    item.name = *field;
  }
  return item;
}

Result<StdinMode> read_stdin_mode(const json::object& block) {
  StdinMode mode;
  const json::value* stdin_value = block.if_contains("stdin");
  // A missing or non-object stdin means no input, not an error. The same goes for an object
  // without a string mode.
  if (!stdin_value || !stdin_value->is_object()) return mode;
  const json::object& s = stdin_value->get_object();
  auto word = string_member(s, "mode");
  if (!word || *word == "none") return mode;
  if (*word == "json") {
    mode.kind = StdinMode::Kind::kJson;
    if (const json::value* fields = s.if_contains("fields"); fields && fields->is_array()) {
      for (const json::value& f : fields->get_array()) {
        // Non-strings are dropped: ["a", 1, "b"] gives a and b.
        if (f.is_string()) mode.fields.emplace_back(f.get_string());
      }
    }
    return mode;
  }
  if (*word == "field") {
    auto field = string_member(s, "field");
    if (!field) return Error("stdin mode=field без field");
    mode.kind = StdinMode::Kind::kField;
    mode.field = *field;
    return mode;
  }
  // Modes match exactly, so "JSON" in capitals ends here.
  return Error(fmt::format("stdin: неизвестный mode {}", *word));
}

}  // namespace

Result<ToolContract> parse_tool_contract(std::string_view text) {
  // A free-form JSON schema: a repeated member keeps its last value, as in
  // any other free-form JSON the harness reads.
  auto doc = parse_json(text, JsonDuplicates::kKeepLast);
  if (!doc) return Error(fmt::format("не JSON: {}", doc.error().message()));
  // A document that isn't an object, such as [1], gets the same refusal as one without the block.
  const json::value* block = doc->is_object() ? doc->get_object().if_contains("x-brelk") : nullptr;
  if (!block || !block->is_object()) return Error("нет ключа x-brelk");

  ToolContract contract;
  // An argv that isn't an array is ignored and leaves the list empty.
  if (const json::value* argv = block->get_object().if_contains("argv"); argv && argv->is_array()) {
    for (const json::value& element : argv->get_array()) {
      auto item = read_argv_item(element);
      if (!item) return item.take_error();
      contract.argv.push_back(std::move(*item));
    }
  }
  auto mode = read_stdin_mode(block->get_object());
  if (!mode) return mode.take_error();
  contract.stdin_mode = std::move(*mode);

  // The schema is copied, so erasing the member doesn't touch doc, which block points into.
  contract.schema = doc->get_object();
  contract.schema.erase("x-brelk");
  const json::value* type = contract.schema.if_contains("type");
  // Only the plain string passes; ["object"] is refused.
  if (!type || !type->is_string() || type->get_string() != "object") {
    return Error("type должен быть object");
  }
  const json::value* properties = contract.schema.if_contains("properties");
  if (!properties || !properties->is_object()) return Error("нет properties");
  return contract;
}

std::string schema_type_text(const json::value& property) {
  const json::object* o = property.if_object();
  const json::value* type = o ? o->if_contains("type") : nullptr;
  std::string text = "any";
  if (type && type->is_string()) {
    text = std::string(type->get_string());
  } else if (type && type->is_array()) {
    text.clear();
    bool first = true;
    for (const json::value& t : type->get_array()) {
      // Skipped elements add no separator: ["string", 3, "null"] gives "string|null", and [1]
      // gives an empty text. The flag, unlike a test for empty text, also stays right if the first
      // name is an empty string.
      if (!t.is_string()) continue;
      if (!first) text += '|';
      first = false;
      text += std::string(t.get_string());
    }
  }
  // The text can be "array" only if o was an object, so o is not null here. The call recurses, so
  // nested arrays become "array<array<object>>".
  if (text == "array" && o->contains("items")) {
    return "array<" + schema_type_text(o->at("items")) + ">";
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> walk_tool_schema(const json::object& schema) {
  std::vector<std::pair<std::string, std::string>> fields;
  const json::value* properties = schema.if_contains("properties");
  if (!properties || !properties->is_object()) return fields;
  for (const auto& member : properties->get_object()) {
    fields.emplace_back(std::string(member.key()), schema_type_text(member.value()));
  }
  // Names are unique within an object, so the type text never decides the order.
  std::sort(fields.begin(), fields.end());
  return fields;
}

}  // namespace brelk
