/*
 * Turns session records into a list of chat messages and decides whether a context file still
 * matches those records. If the records hold a context revision, its stored messages are the base
 * and check_projection merges in what the records from its anchor on give; otherwise the whole
 * history is projected. context_revision_state repeats that computation for the prefix a file
 * names and compares the outcome with the file. The remaining functions collect cleared calls,
 * drop calls together with their results, and recognise calls that maintain the context.
 */
#include "model/context.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "model/chat_validation.h"
#include "model/context_document.h"
#include "model/project.h"

namespace brelk {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRevisionMismatch = "context revision anchor/digest mismatch";

bool is_tool_message(const json::value& m) {
  const auto* object = m.if_object();
  if (!object) return false;
  const auto* role = object->if_contains("role");
  return role && role->is_string() && role->get_string() == "tool";
}

// The call id of a tool message; none when it has no such member.
const json::value* call_id_of(const json::value& m) {
  // m must be an object; the uses below pass it through is_tool_message first.
  return m.get_object().if_contains("tool_call_id");
}

bool same_call_id(const json::value* a, const json::value* b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Path components as compared for equality: empty elements (from repeated or
// trailing separators) and "." after the first element do not count.
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& element : path) {
    std::string text = element.string();
    if (text.empty()) continue;
    // For example, "a/./b/" and "a/b" both give {a, b}, while "./a" keeps its leading "." and
    // differs from "a". A ".." is not resolved.
    if (text == "." && !parts.empty()) continue;
    parts.push_back(std::move(text));
  }
  return parts;
}

}  // namespace

std::string records_digest(std::span<const Rec> records, std::size_t n, RecordDigests* digests) {
  if (digests) return digests->prefix(records, n);
  return revision_digest(records.first(std::min(n, records.size())));
}

Result<json::array> check_context_revision(std::span<const Rec> records, std::size_t count,
                                           const Config& config,
                                           const std::optional<std::string>& privileged_helper,
                                           RecordDigests* digests, AttachmentImageCache* images) {
  records = records.first(std::min(count, records.size()));
  // The search runs backwards and k ends as the index of the revision found, so the first k
  // records are those before it: a revision at index 4 leaves k at 4.
  std::size_t k = records.size();
  const Rec::ContextRevision* revision = nullptr;
  while (k > 0 && !revision) revision = records[--k].get_if<Rec::ContextRevision>();
  if (!revision) return project_session(records, config, privileged_helper, images);

  // Only the last revision counts: an intact earlier one does not rescue it.
  if (auto st = check_context_revision(records, k, digests); !st) return st.take_error();
  json::array messages(revision->messages.begin(), revision->messages.end());
  if (auto st = validate_chat_messages(messages, true); !st) return st.take_error();
  return check_projection(std::move(messages), records, records.size(), revision->anchor, config,
                          images);
}

Result<json::array> check_projection(json::array messages, std::span<const Rec> records,
                                     std::size_t count, std::size_t anchor, const Config& config,
                                     AttachmentImageCache* images) {
  count = std::min(count, records.size());
  // With nothing after the anchor the messages go back as given, skipping the validation at the
  // end; check_context_revision has already validated its list.
  if (anchor == count) return messages;
  if (anchor > count) return Error(std::string(kRevisionMismatch));

  // The records before the anchor only set the projector's state: which
  // calls were answered and which results were already sent.
  Projector projector(config, images);
  projector.note_results(records.first(count));
  json::array projected;
  for (const Rec& r : records.first(anchor)) {
    projector.add(r, projected);
    projected.clear();
  }
  for (const Rec& r : records.subspan(anchor, count - anchor)) projector.add(r, projected);
  if (!projector.unreadable()) return projector.unreadable().error();

  // A projected tool result replaces the one with the same call id, since a second result for one
  // call would fail the validation below; everything else goes to the end. From [call a, result a]
  // and [new result a, user] comes [call a, new result a, user].
  for (auto p = projected.begin(); p != projected.end(); ++p) {
    if (is_tool_message(*p)) {
      auto q = std::find_if(messages.begin(), messages.end(), [&](const json::value& m) {
        return is_tool_message(m) && same_call_id(call_id_of(m), call_id_of(*p));
      });
      if (q != messages.end()) {
        *q = std::move(*p);
        continue;
      }
    }
    messages.emplace_back(std::move(*p));
  }
  if (auto st = validate_chat_messages(messages, true); !st) return st.take_error();
  return messages;
}

// False means the file does not match: unreadable, malformed revision, wrong digest or different
// content. An error means the messages or the document could not be rebuilt. Records after the
// first n do not matter, so a file still matches while the history grows.
Result<bool> context_revision_state(std::string_view file, std::span<const Rec> records,
                                    std::size_t count, const Config& config,
                                    const std::optional<std::string>& privileged_helper,
                                    RecordDigests* digests, AttachmentImageCache* images) {
  auto document = deserialize_context_document(file);
  if (!document.ok()) return false;
  std::string_view revision = document->revision;
  // The revision reads as count, colon, digest: "+12:ab" gives n = 12 and the digest "ab".
  auto colon = revision.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view number = revision.substr(0, colon);
  // from_chars accepts no plus sign, so it is removed here.
  if (number.starts_with('+')) number.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // The end check refuses trailing characters, as in 12x, and ec covers overflow and text without
  // digits.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return false;
  if (n > count) return false;
  if (records_digest(records, n, digests) != revision.substr(colon + 1)) return false;
  auto messages = check_context_revision(records.first(n), n, config, privileged_helper, digests,
                                         images);
  if (!messages.ok()) return messages.take_error();
  auto rebuilt = build_context_document(*messages, std::string(revision));
  if (!rebuilt.ok()) return rebuilt.take_error();
  return rebuilt->document == *document;
}

std::map<std::string, std::string> cleared_call_ids(std::span<const Rec> records, std::size_t count) {
  std::map<std::string, std::string> cleared;
  for (const Rec& r : records.first(std::min(count, records.size()))) {
    if (const auto* ctx = r.get_if<Rec::Ctx>()) {
      // Later records overwrite earlier ones, so an id cleared twice keeps its last text.
      for (const auto& [id, text] : ctx->cleared) cleared[id] = text;
    }
  }
  return cleared;
}

std::vector<Rec> drop_items_by_call_ids(std::span<const Rec> records,
                                        const std::unordered_set<std::string>& call_ids) {
  std::vector<Rec> kept;
  kept.reserve(records.size());
  for (const Rec& r : records) {
    // With no ids the list is copied whole; without this branch a reply with neither text nor
    // calls would be dropped below.
    if (call_ids.empty()) {
      kept.push_back(r);
    } else if (const auto* result = r.get_if<Rec::ToolResult>()) {
      if (!call_ids.contains(result->call_id)) kept.push_back(r);
    } else if (const auto* reply = r.get_if<Rec::Assistant>()) {
      // The input is const, so calls are removed from a copy. With ids {a}, a reply calling a and
      // b keeps b, while one calling only a stays only if it has text.
      Rec::Assistant copy = *reply;
      std::erase_if(copy.tool_calls, [&](const Call& c) { return call_ids.contains(c.id); });
      if (copy.tool_calls.empty() && (!copy.text || copy.text->empty())) continue;
      kept.push_back(std::move(copy));
    } else {
      kept.push_back(r);
    }
  }
  return kept;
}

// Judges a call mainly by its first argument, which is set only if args is an array starting with
// a string; otherwise no path can match.
bool is_context_maintenance_call(std::string_view name, const json::value& arguments,
                                 const fs::path& context_path) {
  const json::object* object = arguments.if_object();
  std::optional<std::string_view> first;
  if (object) {
    if (const auto* args = object->if_contains("args"); args && args->is_array()) {
      const json::array& list = args->get_array();
      if (!list.empty() && list[0].is_string()) first = list[0].get_string();
    }
  }
  if (name == "write" || name == "read" || name == "edit") {
    return first && path_components(fs::path(*first)) == path_components(context_path);
  }
  if (name == "ctx") {
    // An empty object counts, but {"args":[]} does not, as that object has a member.
    if (object && object->empty()) return true;
    if (object) {
      const auto* action = object->if_contains("action");
      if (action && action->is_string() && action->get_string() == "commit") return true;
    }
    // The positional form: args ["commit"] counts just as action "commit" does.
    return first && *first == "commit";
  }
  return false;
}

}  // namespace brelk
