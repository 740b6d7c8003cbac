/*
 * Turns a parsed TOML table into a Config, or into an error that names the place and dotted path
 * of the offending value. The root's entries are walked in document order, and each is matched by
 * name to a rule whose setter reads the node into one field. Nested tables go through the same
 * steps with readers of their own, and the first error travels up through the Result values and
 * ends the load. Settings whose defaults come from functions are filled in after the walk, because
 * only then is it known which keys were absent. Apart from this, model names are matched to
 * profiles by prefix.
 */
#include "config/config.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/quoted_value.h"
#include "config/locations.h"

namespace brelk {

// These spellings are also what parse_recall_mode compares with, so changing one here changes what
// the configuration accepts.
std::string_view recall_mode_text(RecallMode mode) {
  switch (mode) {
    case RecallMode::kAlways:
      return "always";
    case RecallMode::kSession:
      return "session";
    case RecallMode::kOff:
      return "off";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "always";
}

// Finds the mode by comparing with the text of each listed one. The match is exact, so "Session"
// or " session" gives nullopt. A new mode has to be added to this list as well as to the switch
// above, or it could be printed but not parsed.
std::optional<RecallMode> parse_recall_mode(std::string_view text) {
  for (RecallMode m : {RecallMode::kAlways, RecallMode::kSession, RecallMode::kOff}) {
    if (text == recall_mode_text(m)) return m;
  }
  return std::nullopt;
}

namespace {

// TOML integers are signed 64-bit, so as a default limit this refuses no non-negative value.
constexpr std::uint64_t kTomlIntMax = std::numeric_limits<std::int64_t>::max();

// One value of the document under its key, with the dotted path that the
// error messages name.
struct Field {
  // Both pointers borrow from the parsed document, so a Field must not outlive the table it was
  // made from.
  const toml::source_region* where;
  const toml::node* node;
  std::string key;   // exact, as in the table
  std::string path;  // dotted, quoted where needed
};

// The names are worded to follow "а не" in the messages of the readers below.
std::string_view kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "строка";
    case toml::node_type::integer:
      return "целое число";
    case toml::node_type::floating_point:
      return "дробное число";
    case toml::node_type::boolean:
      return "логическое значение";
    case toml::node_type::array:
      return "массив";
    case toml::node_type::table:
      return "таблица";
    case toml::node_type::date:
      return "дата";
    case toml::node_type::time:
      return "время";
    case toml::node_type::date_time:
      return "дата и время";
    case toml::node_type::none:
      break;
  }
  return "пустое значение";
}

// The ranges are spelled out to keep the test to ASCII whatever the locale. An empty key is not
// bare and therefore gets quotes in a path.
bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Quotes keep a dot inside a key apart from the dots between keys: parent `models` and key `a.b`
// give `models."a.b"`. At the root the parent is empty and no leading dot is written.
std::string join_path(std::string_view parent, std::string_view key) {
  std::string part = is_bare_key(key) ? std::string(key) : fmt::format("\"{}\"", key);
  return parent.empty() ? part : fmt::format("{}.{}", parent, part);
}

Error field_error(const toml::source_region& where, std::string_view path, std::string_view what) {
  const std::string key = quoted_value(path, Quote::kBackticks);
  if (where.begin.line == 0) return Error(fmt::format("ключ {}: {}", key, what));
  return Error(fmt::format("строка {}, столбец {}: ключ {}: {}", where.begin.line, where.begin.column,
                           key, what));
}

Error field_error(const Field& f, std::string_view what) { return field_error(*f.where, f.path, what); }

// The entries of a table in the order they stand in the document, so that the
// first bad value reported is the first one written.
std::vector<Field> entries_in_document_order(const toml::table& table, std::string_view parent) {
  // A toml::table iterates by key, not by position, which is why the entries are collected and
  // then sorted.
  std::vector<Field> out;
  for (auto&& [key, node] : table) {
    // The key's position is preferred because it is where the entry starts; the value's position
    // stands in when the key has none.
    const toml::source_region* where = key.source().begin.line ? &key.source() : &node.source();
    out.push_back(Field{where, &node, std::string(key.str()), join_path(parent, key.str())});
  }
  // Lines are compared first, then columns. Being stable, the sort leaves entries with equal
  // positions, such as those with none, in table order.
  std::stable_sort(out.begin(), out.end(), [](const Field& a, const Field& b) {
    return std::pair(a.where->begin.line, a.where->begin.column) <
           std::pair(b.where->begin.line, b.where->begin.column);
  });
  return out;
}

// There is no conversion between kinds here or in the other readers: `model = 5` is an error, not
// the text "5".
Result<std::string> read_text(const Field& f) {
  if (auto* s = f.node->as_string()) return s->get();
  return field_error(f, fmt::format("ожидается строка, а не {}", kind_name(*f.node)));
}

Result<bool> read_bool(const Field& f) {
  if (auto* b = f.node->as_boolean()) return b->get();
  return field_error(f, fmt::format("ожидается true или false, а не {}", kind_name(*f.node)));
}

// Accepts 0 up to and including `max`; callers with a narrower target pass its limit.
Result<std::uint64_t> read_unsigned(const Field& f, std::uint64_t max = kTomlIntMax) {
  auto* i = f.node->as_integer();
  if (!i) return field_error(f, fmt::format("ожидается целое число ≥ 0, а не {}", kind_name(*f.node)));
  std::int64_t v = i->get();
  // The sign is checked before the cast, which would turn -1 into 18446744073709551615.
  if (v < 0) return field_error(f, fmt::format("ожидается целое число ≥ 0, а не {}", v));
  auto u = static_cast<std::uint64_t>(v);
  if (u > max) return field_error(f, fmt::format("число {} больше допустимого {}", u, max));
  return u;
}

// An empty array is valid and gives an empty list. One element of another kind fails the whole
// list, and nothing of it is returned.
Result<std::vector<std::string>> read_text_list(const Field& f) {
  auto* arr = f.node->as_array();
  if (!arr) return field_error(f, fmt::format("ожидается массив строк, а не {}", kind_name(*f.node)));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const toml::node& el = *arr->get(i);
    auto* s = el.as_string();
    if (!s) {
      // The position is the element's own while the path is the list's, so the message adds the
      // element's number, counted from 1: in `["a", 2]` it is element 2.
      return field_error(el.source(), f.path,
                         fmt::format("элемент {}: ожидается строка, а не {}", i + 1, kind_name(el)));
    }
    out.push_back(s->get());
  }
  return out;
}

// The pointer refers into the document and is not owned by the caller.
Result<const toml::table*> read_table(const Field& f) {
  if (auto* t = f.node->as_table()) return t;
  return field_error(f, fmt::format("ожидается таблица, а не {}", kind_name(*f.node)));
}

// Relies on the library's stream operators, which print dates and times in TOML form.
template <class T>
std::string toml_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// TOML to JSON of the same kind. Dates and times keep their TOML text; a
// float without a JSON form (inf, nan) becomes null.
boost::json::value to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return boost::json::string(node.as_string()->get());
    case toml::node_type::integer:
      // Stays a signed 64-bit integer, so large values lose no precision through a double.
      return node.as_integer()->get();
    case toml::node_type::floating_point: {
      double d = node.as_floating_point()->get();
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    case toml::node_type::date:
      return boost::json::string(toml_text(node.as_date()->get()));
    case toml::node_type::time:
      return boost::json::string(toml_text(node.as_time()->get()));
    case toml::node_type::date_time:
      return boost::json::string(toml_text(node.as_date_time()->get()));
    case toml::node_type::array: {
      boost::json::array out;
      for (const toml::node& el : *node.as_array()) out.push_back(to_json(el));
      return out;
    }
    case toml::node_type::table: {
      boost::json::object out;
      // Recursion carries nested tables and arrays over at any depth.
      for (auto&& [key, value] : *node.as_table()) out[key.str()] = to_json(value);
      return out;
    }
    case toml::node_type::none:
      break;
  }
  return nullptr;
}

// The document order matters only for which bad entry is reported first, as the resulting map
// sorts by name.
Result<std::map<std::string, std::string>> read_headers(const Field& f) {
  auto table = read_table(f);
  if (!table) return table.take_error();
  std::map<std::string, std::string> out;
  for (const Field& entry : entries_in_document_order(**table, f.path)) {
    auto text = read_text(entry);
    if (!text) return text.take_error();
    out[entry.key] = std::move(*text);
  }
  return out;
}

// Values of every kind convert, so the only failure is a node that is not a table. With no entry
// to report, the order does not matter and the table is walked directly.
Result<std::map<std::string, boost::json::value>> read_body_patch(const Field& f) {
  auto table = read_table(f);
  if (!table) return table.take_error();
  std::map<std::string, boost::json::value> out;
  for (auto&& [key, value] : **table) out[std::string(key.str())] = to_json(value);
  return out;
}

// Shared by both forms of the setting, so a wrong mode reads the same whether it was a string or a
// key.
Error unknown_recall(const Field& f, std::string_view text) {
  return field_error(f, fmt::format("неизвестный режим {}: ожидается always, session или off",
                                    quoted_value(text, Quote::kGuillemets)));
}

// A mode's text, or a table with that text as its one key and an empty table
// as its value.
Result<RecallMode> read_recall(const Field& f) {
  // `recall = "session"` and `recall = { session = {} }` both end as kSession.
  if (auto* s = f.node->as_string()) {
    if (auto mode = parse_recall_mode(s->get())) return *mode;
    return unknown_recall(f, s->get());
  }
  auto* table = f.node->as_table();
  if (!table) {
    return field_error(f, fmt::format("ожидается строка или таблица с одним ключом "
                                      "(always, session или off), а не {}",
                                      kind_name(*f.node)));
  }
  // Both an empty table and one with two modes stop here, with 0 or 2 as the count in the message.
  if (table->size() != 1) {
    return field_error(
        f, fmt::format("ожидается ровно один ключ (always, session или off), а их {}", table->size()));
  }
  const toml::key* key = nullptr;
  const toml::node* value = nullptr;
  // The size check above makes this run exactly once, so both pointers are set when the loop ends.
  for (auto&& [k, v] : *table) key = &k, value = &v;
  // Makes the inner key a field of its own, so errors name for example `memory.recall.session` and
  // point at that key, or at the outer entry when the key has no position.
  Field inner{key->source().begin.line ? &key->source() : f.where, value, std::string(key->str()),
              join_path(f.path, key->str())};
  auto mode = parse_recall_mode(key->str());
  if (!mode) return unknown_recall(inner, key->str());
  auto* empty = value->as_table();
  // `empty` is null when the value is not a table, so the message can tell a filled table from
  // another kind.
  if (!empty || !empty->empty()) {
    return field_error(inner, fmt::format("значение режима `{}` должно быть пустой таблицей, а не {}",
                                          key->str(), empty ? "непустая таблица" : kind_name(*value)));
  }
  return *mode;
}

// On failure `out` is untouched. T is deduced from both arguments, so the field and the reader's
// result must have exactly the same type; an optional field or a narrower integer needs its own
// handling.
template <class T>
Status assign(T& out, Result<T> value) {
  if (!value) return value.take_error();
  out = std::move(*value);
  return {};
}

// Starts from a default Memory and overwrites just the keys present, so a partial table keeps the
// defaults of the rest.
Result<Memory> read_memory(const Field& f) {
  auto table = read_table(f);
  if (!table) return table.take_error();
  Memory m;
  for (const Field& e : entries_in_document_order(**table, f.path)) {
    const std::string& key = e.key;
    Status s;
    if (key == "cmd")
      s = assign(m.cmd, read_text(e));
    else if (key == "enabled")
      s = assign(m.enabled, read_bool(e));
    else if (key == "recall")
      s = assign(m.recall, read_recall(e));
    else if (key == "retain")
      s = assign(m.retain, read_bool(e));
    else if (key == "timeout_seconds")
      s = assign(m.timeout_seconds, read_unsigned(e));
    else if (key == "tag")
      s = assign(m.tag, read_text_list(e));
    // A key that matched no branch leaves `s` at its default, which is success, so unknown keys
    // are ignored.
    if (!s) return s.take_error();
  }
  return m;
}

// Works as read_memory does: absent keys keep the struct's defaults, unknown ones are passed over,
// and the first bad value discards the whole provider.
Result<Provider> read_provider(const Field& f) {
  auto table = read_table(f);
  if (!table) return table.take_error();
  Provider p;
  for (const Field& e : entries_in_document_order(**table, f.path)) {
    const std::string& key = e.key;
    Status s;
    if (key == "base_url")
      s = assign(p.base_url, read_text(e));
    else if (key == "model")
      s = assign(p.model, read_text(e));
    else if (key == "key_env")
      s = assign(p.key_env, read_text(e));
    if (!s) return s.take_error();
  }
  return p;
}

// The two numbers are read independently; nothing here compares one with the other.
Result<ModelProfile> read_model_profile(const Field& f) {
  auto table = read_table(f);
  if (!table) return table.take_error();
  ModelProfile p;
  for (const Field& e : entries_in_document_order(**table, f.path)) {
    const std::string& key = e.key;
    Status s;
    if (key == "context_budget")
      s = assign(p.context_budget, read_unsigned(e));
    else if (key == "context_target")
      s = assign(p.context_target, read_unsigned(e));
    if (!s) return s.take_error();
  }
  return p;
}

// Each key of the table becomes a name in the map, and `read_one` reads the table under it.
// `[models.abc]` with `context_budget = 1000` gives the entry "abc" holding a profile with that
// budget. One bad entry fails the whole map.
template <class T, class ReadOne>
Result<std::map<std::string, T>> read_named_tables(const Field& f, ReadOne read_one) {
  auto table = read_table(f);
  if (!table) return table.take_error();
  std::map<std::string, T> out;
  for (const Field& e : entries_in_document_order(**table, f.path)) {
    auto one = read_one(e);
    if (!one) return one.take_error();
    out[e.key] = std::move(*one);
  }
  return out;
}

// Wraps the text so that its type matches the optional fields, as assign requires. An empty string
// gives a present, empty value, distinct from an absent key.
Result<std::optional<std::string>> read_optional_text(const Field& f) {
  auto text = read_text(f);
  if (!text) return text.take_error();
  return std::optional<std::string>(std::move(*text));
}

using Setter = Status (*)(Config&, const Field&);

// The setters are lambdas without captures, which convert to plain function pointers; everything
// they need comes in as arguments.
struct KeyRule {
  std::string_view key;
  Setter set;
};

// The 36 keys in declaration order.
const std::array<KeyRule, 36> kKeyRules = {{
    {"base_url", [](Config& c, const Field& f) { return assign(c.base_url, read_text(f)); }},
    {"model", [](Config& c, const Field& f) { return assign(c.model, read_text(f)); }},
    {"subagent_model",
     [](Config& c, const Field& f) { return assign(c.subagent_model, read_optional_text(f)); }},
    {"key_env", [](Config& c, const Field& f) { return assign(c.key_env, read_text(f)); }},
    {"providers",
     [](Config& c, const Field& f) {
       // Entries get paths below this one, such as `providers.abc.model`, because the Field is
       // handed down.
       return assign(c.providers, read_named_tables<Provider>(f, read_provider));
     }},
    {"active_provider",
     [](Config& c, const Field& f) { return assign(c.active_provider, read_text(f)); }},
    {"body_patch", [](Config& c, const Field& f) { return assign(c.body_patch, read_body_patch(f)); }},
    {"headers", [](Config& c, const Field& f) { return assign(c.headers, read_headers(f)); }},
    {"stream_usage", [](Config& c, const Field& f) { return assign(c.stream_usage, read_bool(f)); }},
    {"ctx_window", [](Config& c, const Field& f) { return assign(c.ctx_window, read_unsigned(f)); }},
    {"context_budget",
     [](Config& c, const Field& f) { return assign(c.context_budget, read_unsigned(f)); }},
    {"models",
     [](Config& c, const Field& f) {
       return assign(c.models, read_named_tables<ModelProfile>(f, read_model_profile));
     }},
    {"keep_results",
     [](Config& c, const Field& f) { return assign(c.keep_results, read_unsigned(f)); }},
    {"context_reserve",
     [](Config& c, const Field& f) { return assign(c.context_reserve, read_unsigned(f)); }},
    {"context_target",
     [](Config& c, const Field& f) { return assign(c.context_target, read_unsigned(f)); }},
    {"max_result_chars",
     [](Config& c, const Field& f) { return assign(c.max_result_chars, read_unsigned(f)); }},
    {"timeout_seconds",
     [](Config& c, const Field& f) { return assign(c.timeout_seconds, read_unsigned(f)); }},
    {"max_process_chars",
     [](Config& c, const Field& f) { return assign(c.max_process_chars, read_unsigned(f)); }},
    {"system_prompt",
     [](Config& c, const Field& f) { return assign(c.system_prompt, read_optional_text(f)); }},
    {"sessions_dir", [](Config& c, const Field& f) { return assign(c.sessions_dir, read_text(f)); }},
    {"tools_dir", [](Config& c, const Field& f) { return assign(c.tools_dir, read_text(f)); }},
    {"reduce_output", [](Config& c, const Field& f) { return assign(c.reduce_output, read_bool(f)); }},
    {"attachments", [](Config& c, const Field& f) { return assign(c.attachments, read_bool(f)); }},
    {"max_attachment_bytes",
     [](Config& c, const Field& f) { return assign(c.max_attachment_bytes, read_unsigned(f)); }},
    {"shell", [](Config& c, const Field& f) { return assign(c.shell, read_text_list(f)); }},
    {"tickets_dir", [](Config& c, const Field& f) { return assign(c.tickets_dir, read_text(f)); }},
    {"skills_dir", [](Config& c, const Field& f) { return assign(c.skills_dir, read_text(f)); }},
    {"review_min_turns",
     [](Config& c, const Field& f) { return assign(c.review_min_turns, read_unsigned(f)); }},
    {"review_idle_seconds",
     [](Config& c, const Field& f) { return assign(c.review_idle_seconds, read_unsigned(f)); }},
    {"approval_timeout_seconds",
     [](Config& c, const Field& f) { return assign(c.approval_timeout_seconds, read_unsigned(f)); }},
    {"max_turns",
     [](Config& c, const Field& f) {
       // The limit is checked before narrowing, so 4294967296 is reported as too large instead of
       // wrapping to 0.
       auto v = read_unsigned(f, std::numeric_limits<std::uint32_t>::max());
       if (!v) return Status(v.take_error());
       c.max_turns = static_cast<std::uint32_t>(*v);
       // Both returns spell out Status so that the lambda has a single return type.
       return Status();
     }},
    {"stream_idle_seconds",
     [](Config& c, const Field& f) { return assign(c.stream_idle_seconds, read_unsigned(f)); }},
    {"review_prompt",
     [](Config& c, const Field& f) { return assign(c.review_prompt, read_optional_text(f)); }},
    {"instance_git", [](Config& c, const Field& f) { return assign(c.instance_git, read_bool(f)); }},
    {"mail_dir", [](Config& c, const Field& f) { return assign(c.mail_dir, read_text(f)); }},
    {"memory", [](Config& c, const Field& f) { return assign(c.memory, read_memory(f)); }},
}};

}  // namespace

// Returns either a complete Config or the first error, never a partly filled one.
Result<Config> deserialize_config(const toml::table& root) {
  Config config;
  // Runs parallel to kKeyRules: slot i tells whether rule i's key was read.
  std::array<bool, kKeyRules.size()> seen{};
  for (const Field& entry : entries_in_document_order(root, "")) {
    const std::string& key = entry.key;
    auto rule = std::find_if(kKeyRules.begin(), kKeyRules.end(),
                             [&](const KeyRule& r) { return r.key == key; });
    // Keys without a rule are skipped silently, so a misspelled setting keeps its default without
    // an error.
    if (rule == kKeyRules.end()) continue;
    if (auto s = rule->set(config, entry); !s) return s.take_error();
    seen[static_cast<std::size_t>(rule - kKeyRules.begin())] = true;
  }
  // A name that has no rule counts as absent, so the names passed below must match the table's
  // spelling exactly.
  auto absent = [&](std::string_view key) {
    for (std::size_t i = 0; i < kKeyRules.size(); ++i) {
      if (kKeyRules[i].key == key) return !seen[i];
    }
    return true;
  };
  // The test is for the key's presence, not for an empty value: `shell = []` stays an empty list
  // and is not replaced by the default.
  if (absent("sessions_dir")) config.sessions_dir = default_sessions_dir();
  if (absent("tools_dir")) config.tools_dir = default_tools_dir();
  if (absent("shell")) config.shell = default_shell();
  if (absent("tickets_dir")) config.tickets_dir = default_tickets_dir();
  if (absent("skills_dir")) config.skills_dir = default_skills_dir();
  if (absent("mail_dir")) config.mail_dir = default_mail_dir();
  return config;
}

// Picks the profile whose name is the longest prefix of `model`. With "ab" and "abc" configured,
// "abcd" gets the profile of "abc", "abx" that of "ab", and "b" none. Case matters.
std::optional<ModelProfile> model_profile_for(const std::map<std::string, ModelProfile>& models,
                                              std::string_view model) {
  // Points into `models`, which does not change during the search; the result is a copy.
  const std::pair<const std::string, ModelProfile>* best = nullptr;
  for (const auto& entry : models) {
    const std::string& slug = entry.first;
    // A name longer than the model cannot be its prefix. An empty name passes for every model and
    // so acts as a fallback that any longer match beats.
    if (slug.size() > model.size() || model.compare(0, slug.size(), slug) != 0) continue;
    // Ties cannot occur, since two prefixes of one string with equal length are the same key.
    if (!best || slug.size() > best->first.size()) best = &entry;
  }
  if (!best) return std::nullopt;
  return best->second;
}

}  // namespace brelk
