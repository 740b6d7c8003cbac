/*
 * Turns the records of a session log into the chat messages sent to the model. project_session
 * writes the system message, then has a Projector scan all records for answered tool calls before
 * it converts them in log order; that scan must come first, because an assistant turn needs to
 * know whether results follow later. The Projector remembers which call ids already have a tool
 * message, so a call gets only one. project_context starts from a revised context or, failing
 * that, the plain projection, then swaps cleared tool results and appends the pending recall last.
 */
#include "model/project.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/unicode.h"
#include "model/attachment_content.h"
#include "model/context.h"
#include "model/system_prompt.h"
#include "platform/parallel.h"

namespace brelk {

namespace json = boost::json;

namespace {

// Results of fewer bytes in all are cut in order: a thread is not worth it.
constexpr std::size_t kParallelCutBytes = 8 << 20;
// More parts than threads, so a thread that finishes early can take another part instead of
// waiting for the slowest.
constexpr std::size_t kCutParts = 16;
constexpr std::size_t kCutThreads = 4;

json::object message(std::string_view role, json::value content) {
  json::object m;
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

json::object tool_message(std::string_view call_id, json::value content) {
  json::object m = message("tool", std::move(content));
  m["tool_call_id"] = call_id;
  return m;
}

// The model's arguments text when it is one JSON value, else that text
// wrapped so the provider still gets a JSON object.
std::string call_arguments(const std::string& args) {
  // Valid text goes out exactly as the model wrote it, duplicate keys included; the parse is only
  // a test. Text such as `ls -l` is not JSON and becomes the single string member of a new object.
  if (parse_json(args, JsonDuplicates::kKeepLast)) return args;
  json::object wrapped;
  wrapped[kInvalidArgumentsKey] = args;
  return to_json_text(wrapped);
}

// Without a sender there is no prefix, whatever `via` says. An unlisted `via` is shown as it
// stands, so "x" from "bob" gives "[x от bob] ".
std::string steer_prefix(const Rec::Steer& steer) {
  if (steer.from.empty()) return "";
  if (steer.via == "ask") return fmt::format("[вопрос от {}] ", steer.from);
  if (steer.via == "report") return fmt::format("[итог от {}] ", steer.from);
  if (steer.via == "steer") return "[сообщение от человека] ";
  return fmt::format("[{} от {}] ", steer.via, steer.from);
}

}  // namespace

// Must see the whole log before the first add: a call whose id is missing here is treated as
// interrupted and gets a placeholder.
void Projector::note_results(std::span<const Rec> records) {
  for (const Rec& r : records) {
    if (const auto* result = r.get_if<Rec::ToolResult>()) answered_.insert(result->call_id);
  }
}

// Accepts 1 to 64 ASCII characters. The ranges are spelled out so that the result does not depend
// on the locale and bytes of multibyte characters fail.
bool is_sendable_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
  });
}

void Projector::add(const Rec& record, json::array& out) {
  std::visit([&](const auto& r) { on(r, out); }, record.value);
}

void Projector::on(const Rec::User& user, json::array& out) {
  std::string_view role = "user";
  if (user.source == "review" || user.source == "improve") {
    role = "system";
    // The preamble is sent at most once, and only when there is an earlier conversation to close.
    // A log that opens with a review goes without it, but a later review after an ordinary message
    // still gets it.
    if (!preamble_emitted_ && (replay_seen_ || ordinary_user_seen_)) {
      out.emplace_back(message("system", json::string(kClosedSessionPreamble)));
      preamble_emitted_ = true;
    }
  } else {
    ordinary_user_seen_ = true;
  }
  out.emplace_back(message(role, attachment_parts(user.text, user.parts, attachments_, images_)));
}

void Projector::on(const Rec::Assistant& reply, json::array& out) {
  json::value content = nullptr;
  // Missing and empty text both become null, the usual content of a turn that only calls tools.
  if (reply.text && !reply.text->empty()) content = json::string(*reply.text);
  json::object m = message("assistant", std::move(content));
  if (!reply.tool_calls.empty()) {
    json::array calls;
    for (const Call& call : reply.tool_calls) {
      json::object function;
      // Only the name is replaced; the id stays, so the result still pairs with its call.
      function["name"] = is_sendable_tool_name(call.name) ? std::string_view(call.name)
                                                          : kInvalidNameTool;
      function["arguments"] = call_arguments(call.args);
      json::object c;
      c["id"] = call.id;
      c["type"] = "function";
      c["function"] = std::move(function);
      calls.emplace_back(std::move(c));
    }
    m["tool_calls"] = std::move(calls);
    // Providers that name their reasoning "reasoning_content" refuse a
    // request after a tool turn unless it comes back on that message.
    if (reply.reasoning && !reply.reasoning->empty() && reply.reasoning_field == "reasoning_content") {
      m["reasoning_content"] = *reply.reasoning;
    }
  }
  out.emplace_back(std::move(m));
  // Placeholders follow the assistant message directly, since providers expect an answer to every
  // call in it. Marking the id as sent makes a later result for it drop out.
  for (const Call& call : reply.tool_calls) {
    if (!answered_.contains(call.id)) {
      out.emplace_back(tool_message(call.id, json::string(kInterruptedCallPlaceholder)));
      sent_tool_ids_.insert(call.id);
      placeholders_.insert(call.id);
    }
  }
}

// add_all runs this on several threads at once, so it must not change the projector.
Result<json::value> Projector::result_content(const Rec::ToolResult& result) const {
  auto text = result.body.read_text();
  if (!text) return text.take_error();
  return attachment_parts(truncate_middle(*text, max_result_chars_), result.parts, attachments_,
                          images_);
}

void Projector::add_result(const Rec::ToolResult& result, Result<json::value> content,
                           json::array& out) {
  // The first result of a call wins.
  if (!sent_tool_ids_.insert(result.call_id).second) return;
  if (!content) {
    if (unreadable_) unreadable_ = content.take_error();
    return;
  }
  out.emplace_back(tool_message(result.call_id, std::move(*content)));
}

void Projector::on(const Rec::ToolResult& result, json::array& out) {
  // Checked ahead of add_result so that the body of a duplicate is not read for nothing.
  if (sent_tool_ids_.contains(result.call_id)) return;
  add_result(result, result_content(result), out);
}

// Gives the same messages as calling add on each record in turn. Only reading and shortening the
// results is spread over threads; appending stays on this thread and in log order.
void Projector::add_all(std::span<const Rec> records, json::array& out) {
  // Results with attachments stay in order: theirs read files.
  std::vector<std::size_t> cut;  // the positions of the results cut ahead
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto* result = records[i].get_if<Rec::ToolResult>();
    if (result && result->parts.empty()) {
      cut.push_back(i);
      bytes += result->body.size();
    }
  }
  if (bytes < kParallelCutBytes) {
    for (const Rec& r : records) add(r, out);
    return;
  }
  std::vector<Result<json::value>> contents(cut.size(), json::value());
  // Each thread writes only its own slots of `contents`, which already has its full size, so no
  // lock is needed.
  auto cut_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      contents[k] = result_content(*records[cut[k]].get_if<Rec::ToolResult>());
    }
  };
  // Ranges of about equal bytes.
  std::vector<std::size_t> ends;
  // For 16 MiB the share is 1048577 bytes. A range closes once it reaches the share, so there are
  // at most 16, and one huge result may fill a range alone.
  const std::size_t share = bytes / kCutParts + 1;
  std::size_t taken = 0;
  for (std::size_t k = 0; k < cut.size(); ++k) {
    taken += records[cut[k]].get_if<Rec::ToolResult>()->body.size();
    if (taken >= share || k + 1 == cut.size()) {
      ends.push_back(k + 1);
      taken = 0;
    }
  }
  // Ranges are half open: with ends {3, 7} the first covers 0 to 2 and the second 3 to 6.
  run_in_parallel(ends.size(), kCutThreads,
                  [&](std::size_t r) { cut_range(r == 0 ? 0 : ends[r - 1], ends[r]); });
  std::size_t next = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // `cut` is ascending, so one moving index is enough to match the prepared contents to their
    // records.
    if (next < cut.size() && cut[next] == i) {
      add_result(*records[i].get_if<Rec::ToolResult>(), std::move(contents[next]), out);
      ++next;
    } else {
      add(records[i], out);
    }
  }
}

void Projector::on(const Rec::ContextNotice& notice, json::array& out) {
  out.emplace_back(message("system", json::string(notice.text)));
}

void Projector::on(const Rec::Steer& steer, json::array& out) {
  out.emplace_back(message("user", json::string(steer_prefix(steer) + steer.text)));
}

// The first system record in the log wins, which keeps the prompt a session started with. The flag
// tells whether the text came from the log or was built now.
SystemText projection_system_text(std::span<const Rec> records, const Config& config,
                                  const std::optional<std::string>& privileged_helper) {
  for (const Rec& r : records) {
    if (const auto* system = r.get_if<Rec::System>()) return {system->text, true};
  }
  return {build_system_prompt(config, std::nullopt, privileged_helper), false};
}

Result<json::array> project_session(std::span<const Rec> records, const Config& config,
                                    const std::optional<std::string>& privileged_helper,
                                    AttachmentImageCache* images) {
  json::array out;
  out.emplace_back(
      message("system", json::string(projection_system_text(records, config, privileged_helper).text)));

  Projector projector(config, images);
  projector.note_results(records);
  projector.add_all(records, out);
  if (!projector.unreadable()) return projector.unreadable().error();
  return out;
}

Result<json::array> project_context(std::span<const Rec> records, const Config& config,
                                    const std::optional<std::string>& privileged_helper,
                                    AttachmentImageCache* images) {
  auto revised = check_context_revision(records, records.size(), config, privileged_helper, nullptr,
                                        images);
  // A revision that no longer fits the log is not an error of the turn: the
  // plain projection still describes the whole session.
  if (!revised) revised = project_session(records, config, privileged_helper, images);
  if (!revised) return revised.take_error();
  json::array messages = std::move(*revised);
  // Done after the revision, so cleared results are replaced whichever projection was used. The
  // recall comes after that and so stays the last message.
  replace_tool_results(messages, cleared_call_ids(records, records.size()));
  append_pending_recall(messages, records);
  return messages;
}

// A recall counts only after an ordinary user message, and the next such message discards it;
// limit and cleanup messages do neither. So user, recall, cleanup keeps the recall, while user,
// recall, user drops it. The latest recall replaces earlier ones, even when it is blank and yields
// nothing.
std::optional<std::string> pending_recall(std::span<const Rec> records) {
  bool armed = false;
  std::optional<std::string_view> pending;
  for (const Rec& r : records) {
    if (const auto* user = r.get_if<Rec::User>()) {
      if (user->source == kLimitSource || user->source.starts_with(kCleanupSourcePrefix)) continue;
      armed = true;
      pending.reset();
    } else if (const auto* recall = r.get_if<Rec::Recall>(); recall && armed) {
      pending = recall->text;
    }
  }
  if (!pending) return std::nullopt;
  std::string_view text = trim(*pending);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

void append_pending_recall(json::array& messages, std::span<const Rec> records) {
  if (auto recall = pending_recall(records)) {
    messages.emplace_back(message("system", json::string(*recall)));
  }
}

void append_pending_recall(RequestMessages& messages, std::span<const Rec> records) {
  if (auto recall = pending_recall(records)) {
    messages.push_back(json::value(message("system", json::string(*recall))));
  }
}

void replace_tool_results(json::array& messages,
                          const std::map<std::string, std::string>& replacements) {
  if (replacements.empty()) return;
  for (json::value& m : messages) {
    auto* object = m.if_object();
    if (!object) continue;
    const auto* role = object->if_contains("role");
    const auto* id = object->if_contains("tool_call_id");
    // Entries without a string role of "tool" or a string id are passed over. A match gets plain
    // text as its content, even where it held a list of parts, and keeps its id.
    if (!role || !role->is_string() || role->get_string() != "tool") continue;
    if (!id || !id->is_string()) continue;
    auto found = replacements.find(std::string(id->get_string()));
    if (found != replacements.end()) (*object)["content"] = found->second;
  }
}

}  // namespace brelk
