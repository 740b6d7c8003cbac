/*
 * Checks chat messages in order against fixed structural rules and reports the first one broken.
 * check looks at the role and the pending results first, then at content, tool calls and the
 * result id. check_call adds each accepted call id to pending_, a matching tool message removes
 * it, and finish requires that none is left. seen_ keeps the ids for the life of the checker, so
 * one checker serves one list. Nothing is rolled back on an error.
 */
#include "model/chat_validation.h"

#include <set>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/json_read.h"

namespace brelk {

namespace {

// The tests compare these texts word for word, so a change here needs the same change there.
constexpr std::string_view kRoleNotString = "message role must be a string";
constexpr std::string_view kNotContiguous = "tool calls lack contiguous results";
constexpr std::string_view kBadRole = "unsupported or protected role";
constexpr std::string_view kBadContent = "invalid message content";
constexpr std::string_view kBadPart = "invalid content part";
constexpr std::string_view kCallsOutsideAssistant = "only assistant may call tools";
constexpr std::string_view kCallsNotArray = "tool_calls must be an array";
constexpr std::string_view kMissingCallId = "missing call id";
constexpr std::string_view kDuplicateCallId = "duplicate tool call id";
constexpr std::string_view kBadFunction = "invalid function call";
constexpr std::string_view kArgumentsNotString = "arguments must be a JSON string";
constexpr std::string_view kArgumentsNotJson = "arguments must contain valid JSON";
constexpr std::string_view kResultWithoutId = "tool result lacks call id";
constexpr std::string_view kOrphanResult = "orphan or duplicate tool result";
constexpr std::string_view kCallIdOnOther = "tool_call_id on non-tool message";
constexpr std::string_view kCallsLackResults = "tool calls lack results";

Error rule(std::string_view text) { return Error(std::string(text)); }

bool is_string_member(const boost::json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  return v && v->is_string();
}

// Checks structure only: a text may be empty, a url may be any string, and the inside of
// input_audio is not looked at. Unknown types are rejected, extra members ignored.
bool is_valid_part(const boost::json::value& part) {
  const auto* object = part.if_object();
  if (!object) return false;
  const auto* type = object->if_contains("type");
  if (!type || !type->is_string()) return false;
  const auto& name = type->get_string();
  if (name == "text") return is_string_member(*object, "text");
  if (name == "image_url") {
    const auto* image = object->if_contains("image_url");
    return image && image->is_object() && is_string_member(image->get_object(), "url");
  }
  if (name == "input_audio") {
    const auto* audio = object->if_contains("input_audio");
    return audio && audio->is_object();
  }
  return false;
}

// Only an assistant may leave content out or null, and it need not have tool calls to do so. An
// empty array passes because it has no part that could fail.
Status check_content(const boost::json::object& message, std::string_view role) {
  const auto* content = message.if_contains("content");
  if (!content || content->is_null()) {
    if (role == "assistant") return {};
    return rule(kBadContent);
  }
  if (content->is_string()) return {};
  if (!content->is_array()) return rule(kBadContent);
  for (const auto& part : content->get_array()) {
    if (!is_valid_part(part)) return rule(kBadPart);
  }
  return {};
}

}  // namespace

Status ChatChecker::check(const boost::json::value& value) {
  const auto* message = value.if_object();
  // Stays null for a value that is not an object, so that case shares the error for a missing or
  // non-string role.
  const boost::json::value* role_value = message ? message->if_contains("role") : nullptr;
  if (!role_value || !role_value->is_string()) return rule(kRoleNotString);
  const std::string_view role = role_value->get_string();
  // Tested before the role itself, so an unsupported role between a call and its result is
  // reported as a gap. After calls a and b and a result for b, pending_ is {a} and only a tool
  // message may follow.
  if (role != "tool" && !pending_.empty()) return rule(kNotContiguous);
  const bool supported = role == "user" || role == "assistant" || role == "tool" ||
                         (role == "system" && allow_system_);
  if (!supported) return rule(kBadRole);
  if (auto s = check_content(*message, role); !s) return s;
  // Presence is what counts: a null tool_calls is an error for every role.
  if (const auto* calls = message->if_contains("tool_calls")) {
    if (role != "assistant") return rule(kCallsOutsideAssistant);
    if (!calls->is_array()) return rule(kCallsNotArray);
    for (const auto& call : calls->get_array()) {
      if (auto s = check_call(call); !s) return s;
    }
  }
  const auto* call_id = message->if_contains("tool_call_id");
  if (role == "tool") {
    if (!call_id || !call_id->is_string()) return rule(kResultWithoutId);
    // Erasing the id makes a second result for it fail as a duplicate. Pending calls may be
    // answered in any order.
    auto it = pending_.find(std::string(call_id->get_string()));
    if (it == pending_.end()) return rule(kOrphanResult);
    pending_.erase(it);
  } else if (call_id) {
    return rule(kCallIdOnOther);
  }
  return {};
}

Status ChatChecker::finish() const {
  if (!pending_.empty()) return rule(kCallsLackResults);
  return {};
}

Status ChatChecker::check_call(const boost::json::value& value) {
  const auto* call = value.if_object();
  const boost::json::value* id_value = call ? call->if_contains("id") : nullptr;
  if (!id_value || !id_value->is_string() || id_value->get_string().empty()) return rule(kMissingCallId);
  std::string id(id_value->get_string());
  // seen_ is never reduced, so an id cannot be used again even after its result has arrived.
  if (!seen_.insert(id).second) return rule(kDuplicateCallId);
  const auto* type = call->if_contains("type");
  const auto* function = call->if_contains("function");
  if (!type || !type->is_string() || type->get_string() != "function" || !function ||
      !function->is_object()) {
    return rule(kBadFunction);
  }
  const auto& fn = function->get_object();
  const auto* name = fn.if_contains("name");
  if (!name || !name->is_string() || name->get_string().empty()) return rule(kBadFunction);
  const auto* arguments = fn.if_contains("arguments");
  if (!arguments || !arguments->is_string()) return rule(kArgumentsNotString);
  // Any JSON value is accepted, such as 42 or [1,2], not only an object; the parsed value is not
  // kept.
  if (!parse_json(arguments->get_string(), JsonDuplicates::kKeepLast)) return rule(kArgumentsNotJson);
  pending_.insert(std::move(id));
  return {};
}

Status validate_chat_messages(const boost::json::array& messages, bool allow_system) {
  ChatChecker checker(allow_system);
  for (const auto& message : messages) {
    if (auto s = checker.check(message); !s) return s;
  }
  // Needed because check cannot know that the list has ended with calls still open.
  return checker.finish();
}

}  // namespace brelk
