/*
 * Strips the tool calls that maintain the working-context document from a list of chat messages
 * and from the log records after an anchor, then passes both to check_projection to be joined.
 * Messages take two passes: maintenance_ids_in collects the ids of matching calls, then
 * without_calls drops those calls and the tool messages answering them. A tool message is matched
 * by its call id alone, so the ids must be known before anything is removed. Messages and records
 * use separate id sets, so a match on one side removes nothing from the other.
 */
#include "model/context_filter.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/object.hpp>

#include "base/json_read.h"
#include "model/context.h"

namespace brelk {

namespace {

namespace json = boost::json;

const json::string* string_at(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// Arguments that fail to parse make this false, so such a call and its result stay.
bool is_maintenance(std::string_view name, std::string_view arguments,
                    const std::filesystem::path& context_path) {
  auto parsed = parse_json(arguments, JsonDuplicates::kKeepLast);
  return parsed.ok() && is_context_maintenance_call(name, *parsed, context_path);
}

std::unordered_set<std::string> maintenance_ids_in(const json::array& messages,
                                                   const std::filesystem::path& context_path) {
  std::unordered_set<std::string> ids;
  for (const auto& message : messages) {
    const auto* obj = message.if_object();
    const auto* calls = obj ? obj->if_contains("tool_calls") : nullptr;
    if (!calls || !calls->is_array()) continue;
    for (const auto& call : calls->get_array()) {
      const auto* c = call.if_object();
      if (!c) continue;
      std::string_view name, arguments;
      if (const auto* fn = c->if_contains("function"); fn && fn->is_object()) {
        if (const auto* n = string_at(fn->get_object(), "name")) name = *n;
        if (const auto* a = string_at(fn->get_object(), "arguments")) arguments = *a;
      }
      const auto* id = string_at(*c, "id");
      // A call without a string id is left in, since no result could be matched to it.
      if (id && is_maintenance(name, arguments, context_path)) ids.emplace(*id);
    }
  }
  return ids;
}

json::array without_calls(json::array messages, const std::unordered_set<std::string>& ids) {
  json::array out;
  for (auto& message : messages) {
    auto* obj = message.if_object();
    if (!obj) {
      out.push_back(std::move(message));
      continue;
    }
    const auto* role = string_at(*obj, "role");
    const auto* call_id = string_at(*obj, "tool_call_id");
    if (role && *role == "tool" && call_id && ids.contains(std::string(*call_id))) continue;
    auto* calls = obj->if_contains("tool_calls");
    if (calls && calls->is_array() && !calls->get_array().empty()) {
      json::array kept;
      for (auto& call : calls->get_array()) {
        const auto* c = call.if_object();
        const auto* id = c ? string_at(*c, "id") : nullptr;
        if (!(id && ids.contains(std::string(*id)))) kept.push_back(std::move(call));
      }
      // Reached only when the array held calls and all were dropped; an array that came in empty
      // is passed on as it is. The message then survives only if its content is something other
      // than absent, null or "".
      if (kept.empty()) {
        obj->erase("tool_calls");
        const auto* content = obj->if_contains("content");
        bool no_content = !content || content->is_null() ||
                          (content->is_string() && content->get_string().empty());
        if (no_content) continue;
      } else {
        *calls = std::move(kept);
      }
    }
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace

Result<json::array> filter_context_maintenance_calls(json::array messages,
                                                     const std::filesystem::path& context_path,
                                                     std::size_t anchor, std::span<const Rec> records,
                                                     const Config& config) {
  auto in_messages = maintenance_ids_in(messages, context_path);
  if (!in_messages.empty()) messages = without_calls(std::move(messages), in_messages);

  // Clamping keeps subspan and the iterator arithmetic below in range: anchor 4 with 1 record
  // becomes 1, which leaves an empty tail.
  anchor = std::min(anchor, records.size());
  std::unordered_set<std::string> in_records;
  for (const auto& rec : records.subspan(anchor)) {
    const auto* assistant = rec.get_if<Rec::Assistant>();
    if (!assistant) continue;
    for (const auto& call : assistant->tool_calls) {
      if (is_maintenance(call.name, call.args, context_path)) in_records.insert(call.id);
    }
  }
  // Records before the anchor are copied unfiltered, so index `anchor` still marks the same
  // boundary in `combined` when check_projection gets it.
  std::vector<Rec> combined(records.begin(), records.begin() + anchor);
  for (auto& rec : drop_items_by_call_ids(records.subspan(anchor), in_records)) {
    combined.push_back(std::move(rec));
  }
  return check_projection(std::move(messages), combined, combined.size(), anchor, config);
}

}  // namespace brelk
