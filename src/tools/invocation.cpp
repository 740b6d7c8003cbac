/*
 * Merges three sources of field values in falling order of precedence: members given by name,
 * members carried in stdin, then positional texts from args, with the later two filling only names
 * still absent. The merged map must pass the check for missing names and then the one for
 * undeclared names. It then becomes argv in the order of the contract's items, with unused
 * positional texts at the end, followed by stdin text, directory and time limit. argv_text
 * converts values for both argv and the field mode of stdin, so a null vanishes in either place.
 */
#include "tools/invocation.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/unicode.h"
#include "tools/session_cwd.h"

namespace brelk {

namespace json = boost::json;

namespace {

using FieldMap = std::map<std::string, json::value>;

// A JSON text that holds an array or an object, else nullopt.
std::optional<json::value> parse_container(std::string_view text) {
  auto parsed = parse_json(text, JsonDuplicates::kKeepLast);
  if (!parsed || !(parsed->is_array() || parsed->is_object())) return std::nullopt;
  return std::move(*parsed);
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// A string is split at white space, while an array gives one text per element with no splitting
// inside it. Null elements become the text "null" here, unlike in argv_values, so positions do not
// shift. A value of another type counts as no positional texts.
std::vector<std::string> positional_values(const json::object& args) {
  const json::value* v = args.if_contains("args");
  if (!v) return {};
  if (v->is_string()) return split_white_space(v->get_string());
  std::vector<std::string> out;
  if (v->is_array()) {
    for (const json::value& e : v->get_array()) {
      out.push_back(e.is_string() ? std::string(e.get_string()) : to_json_text(e));
    }
  }
  return out;
}

// Matches by prefix, so longer type texts that begin with these words work too. An unknown or
// empty type falls through to "...".
json::value example_value(std::string_view type) {
  if (type.starts_with("array")) return json::array();
  if (type.starts_with("integer")) return 1;
  if (type.starts_with("boolean")) return false;
  return "...";
}

}  // namespace

std::optional<std::string> argv_text(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return std::string(v.get_string());
  return to_json_text(v);
}

std::vector<std::string> argv_values(const json::value& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const json::value& e : v.get_array()) {
      if (auto t = argv_text(e)) out.push_back(std::move(*t));
    }
  } else if (auto t = argv_text(v)) {
    out.push_back(std::move(*t));
  }
  return out;
}

std::optional<std::string> take_stdin_arg(const json::value& args) {
  const json::object* o = args.if_object();
  // Arguments that are not an object are treated like an object without the member.
  const json::value* v = o ? o->if_contains("stdin") : nullptr;
  if (!v) return std::nullopt;
  return argv_text(*v);
}

Result<ToolInvocation> build_tool_invocation(std::string_view tool_name, const ToolContract& contract,
                                             const json::value& args,
                                             const std::filesystem::path& session_cwd) {
  const auto walked = walk_tool_schema(contract);
  std::vector<std::string> allowed;
  // The transparent comparator lets is_allowed search by string_view without building a string.
  // The vector beside it keeps the walk order for the error messages.
  std::map<std::string, std::string, std::less<>> types;
  for (const auto& [name, type] : walked) {
    allowed.push_back(name);
    types.emplace(name, type);
  }
  auto is_allowed = [&](std::string_view name) { return types.find(name) != types.end(); };

  FieldMap fields;
  std::vector<std::string> trailing;
  if (const json::object* o = args.if_object()) {
    for (const auto& member : *o) {
      const std::string name(member.key());
      // These two are read separately below. Copied here, a declared args would be used by name
      // and its text would be appended again as a leftover positional.
      if (name == "args" || name == "stdin") continue;
      auto t = types.find(name);
      // An undeclared name gets an empty type, so its value is stored untouched and reported by
      // the later check.
      const std::string type = t == types.end() ? "" : t->second;
      json::value value = member.value();
      const bool container = type.starts_with("object") || type.starts_with("array");
      if (container && value.is_string()) {
        // Text that does not parse to an array or object stays a string, so "not json" for an
        // object field is passed on as given.
        if (auto parsed = parse_container(value.get_string())) value = std::move(*parsed);
      }
      // Must follow the parsing above: for an array field the text {"x":1} first becomes an object
      // and then the one-element array [{"x":1}].
      if (type.starts_with("array") && value.is_object()) value = json::array{std::move(value)};
      fields[name] = std::move(value);
    }

    if (const json::value* in = o->if_contains("stdin")) {
      std::optional<json::value> carried;
      if (in->is_string()) {
        if (auto parsed = parse_json(in->get_string(), JsonDuplicates::kKeepLast))
          carried = std::move(*parsed);
      } else if (in->is_array() || in->is_object()) {
        carried = *in;
      }
      if (carried && carried->is_array()) {
        // A bare array has no names of its own, so edits is the one field it can fill, and a
        // top-level edits wins over it.
        if (is_allowed("edits") && !fields.contains("edits")) fields["edits"] = std::move(*carried);
      } else if (carried && carried->is_object()) {
        std::vector<const json::key_value_pair*> members;
        for (const auto& kv : carried->get_object()) members.push_back(&kv);
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        for (const auto* kv : members) {
          const std::string name(kv->key());
          // Unknown names inside stdin are dropped silently, whereas unknown top-level names lead
          // to an error.
          if (is_allowed(name) && !fields.contains(name)) fields[name] = kv->value();
        }
      }
    }

    trailing = positional_values(*o);
    std::size_t next = 0;
    for (const ArgvItem& item : contract.argv) {
      if (next == trailing.size()) break;
      // Constants and flags take no positional text. A field already present, even as null, is
      // passed over without using one up.
      if (item.kind != ArgvItem::Kind::kField || fields.contains(item.name)) continue;
      fields[item.name] = json::value(trailing[next++]);
    }
    // Removes exactly the texts that became fields. With items src and dst, "one two three" fills
    // both, next is 2, and only "three" is left for the end of argv.
    trailing.erase(trailing.begin(), trailing.begin() + static_cast<std::ptrdiff_t>(next));
  }

  std::vector<std::string> required;
  if (const json::value* r = contract.schema.if_contains("required"); r && r->is_array()) {
    for (const json::value& name : r->get_array()) {
      if (name.is_string()) required.emplace_back(name.get_string());
    }
  }
  std::vector<std::string> missing;
  for (const auto& name : required) {
    // Presence of the key is what counts, so a required field given as null passes.
    if (!fields.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    json::object example;
    // The example shows all required fields, not just the missing ones, so it is a complete call.
    for (const auto& name : required) {
      auto t = types.find(name);
      example[name] = example_value(t == types.end() ? "" : t->second);
    }
    return Error(fmt::format("{}: не хватает обязательных полей: {}. Поля тула: {}. Пример: {}",
                             tool_name, join(missing), join(allowed), to_json_text(example)));
  }
  std::vector<std::string> undeclared;
  for (const auto& [name, value] : fields) {
    // cwd and timeout_seconds are accepted for every tool, even when its schema does not declare
    // them.
    if (!is_allowed(name) && name != "cwd" && name != "timeout_seconds") undeclared.push_back(name);
  }
  if (!undeclared.empty()) {
    return Error(fmt::format("{}: неизвестные поля: {}. Допустимые: {}.", tool_name, join(undeclared),
                             join(allowed)));
  }

  ToolInvocation inv;
  auto append = [&inv](std::vector<std::string> texts) {
    for (auto& t : texts) inv.argv.push_back(std::move(t));
  };
  for (const ArgvItem& item : contract.argv) {
    switch (item.kind) {
      case ArgvItem::Kind::kField:
        if (auto it = fields.find(item.name); it != fields.end()) append(argv_values(it->second));
        break;
      case ArgvItem::Kind::kConst:
        inv.argv.push_back(item.name);
        break;
      case ArgvItem::Kind::kFlag: {
        if (item.when_field) {
          auto it = fields.find(*item.when_field);
          // Only a JSON true enables the flag; the string "true" and the number 1 do not. The
          // break leaves the switch and so skips just this item.
          if (it == fields.end() || !it->second.is_bool() || !it->second.get_bool()) break;
        }
        if (!item.field) {
          inv.argv.push_back(item.name);
          break;
        }
        auto it = fields.find(*item.field);
        if (it == fields.end()) break;
        // The flag is repeated before each value: -t with ["x","y"] gives -t x -t y, and an empty
        // array or null gives nothing.
        for (auto& text : argv_values(it->second)) {
          inv.argv.push_back(item.name);
          inv.argv.push_back(std::move(text));
        }
        break;
      }
    }
  }
  append(std::move(trailing));

  switch (contract.stdin_mode.kind) {
    case StdinMode::Kind::kNone:
      break;
    case StdinMode::Kind::kField:
      if (auto it = fields.find(contract.stdin_mode.field); it != fields.end()) {
        inv.stdin_text = argv_text(it->second);
      }
      break;
    case StdinMode::Kind::kJson: {
      json::object body;
      for (const auto& name : contract.stdin_mode.fields) {
        auto it = fields.find(name);
        if (it == fields.end() || it->second.is_null()) continue;
        // Null and empty containers are left out of the body, but an empty string is kept. If
        // nothing remains, stdin_text stays unset instead of becoming {}.
        if (it->second.is_array() && it->second.get_array().empty()) continue;
        if (it->second.is_object() && it->second.get_object().empty()) continue;
        body[name] = it->second;
      }
      if (!body.empty()) inv.stdin_text = to_json_text(body);
      break;
    }
  }

  auto cwd = fields.find("cwd");
  inv.cwd = cwd != fields.end() && cwd->second.is_string()
                ? resolve_in_session_cwd(cwd->second.get_string(), session_cwd)
                : session_cwd;
  if (auto t = fields.find("timeout_seconds"); t != fields.end()) {
    // Signed and unsigned integers are separate kinds in a JSON value, so both are read. Negative,
    // fractional and non-numeric values leave the limit unset, while 0 is stored as 0.
    if (t->second.is_uint64()) inv.timeout_seconds = t->second.get_uint64();
    if (t->second.is_int64() && t->second.get_int64() >= 0) {
      inv.timeout_seconds = static_cast<std::uint64_t>(t->second.get_int64());
    }
  }
  return inv;
}

}  // namespace brelk
