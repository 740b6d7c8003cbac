/*
 * Reads a whole transcript, turns its records into the messages a client shows, and renders such a
 * message as JSON. summarize_session_log parses the file line by line and hands each record to
 * message_of, which picks the fields for its kind. Usage records go to attach_usage instead, which
 * changes a message already collected, so records must be taken in file order. The loop adds the
 * line number, since message_of sees only the record.
 */
#include "log/session_summary.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "base/unicode.h"
#include "log/log_lines.h"
#include "platform/fs.h"

namespace brelk {

namespace {

// One message for a record, or none for the kinds the conversation omits.
std::optional<ConversationMessage> message_of(const Rec& rec, bool include_recalls) {
  ConversationMessage m;
  m.ts = rec.ts();
  if (const auto* u = rec.get_if<Rec::User>()) {
    m.role = "user";
    m.content = u->text;
    m.source = u->source;
    // Left unset when empty, so the JSON has no "parts" key rather than an empty array.
    if (!u->parts.empty()) m.parts = u->parts;
  } else if (const auto* a = rec.get_if<Rec::Assistant>()) {
    m.role = "assistant";
    m.content = a->text;
    m.reasoning = a->reasoning;
    if (!a->tool_calls.empty()) m.tool_calls = a->tool_calls;
  } else if (const auto* t = rec.get_if<Rec::ToolResult>()) {
    m.role = "tool";
    m.content = t->body.text;
    m.tool_call_id = t->call_id;
    m.name = t->tool;
    // Set even when empty: a tool run without arguments is written with "argv":[].
    m.argv = t->argv;
    m.exit = t->exit;
    m.ms = t->ms;
    if (!t->parts.empty()) m.parts = t->parts;
  } else if (const auto* s = rec.get_if<Rec::Steer>()) {
    m.role = "user";
    m.content = s->text;
    m.source = s->from;
    m.from = s->from;
    m.via = s->via;
  } else if (const auto* r = rec.get_if<Rec::Recall>()) {
    if (!include_recalls) return std::nullopt;
    m.role = "recall";
    m.content = r->text;
  } else if (const auto* v = rec.get_if<Rec::Review>()) {
    m.role = "review";
    m.content = v->text.empty() ? review_summary_text(v->turns) : v->text;
  } else if (const auto* d = rec.get_if<Rec::Done>(); d && (d->partial_text || d->partial_reasoning)) {
    // Only a done record that kept part of a reply gets here. If it kept just the reasoning,
    // content stays unset and is written as null.
    m.role = "assistant";
    m.content = d->partial_text;
    m.reasoning = d->partial_reasoning;
    m.stopped = true;
  } else {
    return std::nullopt;
  }
  return m;
}

// The counts go to the latest assistant message so far, replacing earlier ones.
void attach_usage(std::vector<ConversationMessage>& messages, const Rec::Usage& u) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Counts that follow a stopped reply go past it to the last finished assistant message; if
    // there is none, the loop runs out and they are dropped.
    if (it->role != "assistant" || it->stopped) continue;
    it->usage = TranscriptUsage{.in_tok = u.in_tok,
                                .cached_tok = u.cached_tok,
                                .out_tok = u.out_tok,
                                .reason_tok = u.reason_tok,
                                .cost_micro = u.cost_micro};
    return;
  }
}

boost::json::array tool_calls_json(const std::vector<Call>& calls) {
  boost::json::array out;
  for (const Call& c : calls) {
    // The arguments stay a string holding JSON text, not a nested object: empty ones appear as
    // "{}" in quotes.
    out.push_back(
        boost::json::object{{"id", c.id},
                            {"type", "function"},
                            {"function", boost::json::object{{"name", c.name}, {"arguments", c.args}}}});
  }
  return out;
}

}  // namespace

Result<std::vector<ConversationMessage>> summarize_session_log(const std::filesystem::path& path,
                                                               bool include_recalls) {
  if (!path_is_file(path)) return std::vector<ConversationMessage>{};
  auto bytes = read_file(path);
  if (!bytes) return bytes.take_error();
  auto lines = split_log_lines(*bytes);
  // Runs over all lines before any is parsed, so a complete line with bad bytes is reported even
  // when an earlier record would not parse.
  if (auto bad = check_log_lines_utf8(lines)) return *bad;

  std::vector<ConversationMessage> messages;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LogLine& line = lines[i];
    // An unfinished last line may stop in the middle of a multi-byte character, so bad bytes there
    // are no error.
    if (!line.terminated && !line.valid_utf8) continue;
    if (trim(line.text).empty()) continue;
    auto rec = parse_rec(line.text);
    if (!rec) {
      // The same cut text is passed over without a line feed and is an error with one, since the
      // line feed marks the record as complete.
      if (!line.terminated) continue;
      return Error(fmt::format("invalid JSONL record at physical line {}: {}; {}", i + 1,
                               rec.error().message(), not_a_record_advice(path, i + 1)));
    }
    // Has to come before message_of, which returns none for usage, so the counts would be lost.
    if (const auto* u = rec->get_if<Rec::Usage>()) {
      attach_usage(messages, *u);
      continue;
    }
    if (auto m = message_of(*rec, include_recalls)) {
      // Skipped lines count too: after one blank line, a record on the second line gets seq 2.
      m->seq = i + 1;
      messages.push_back(std::move(*m));
    }
  }
  return messages;
}

boost::json::object transcript_message_json(const ConversationMessage& m) {
  boost::json::object o;
  o["seq"] = m.seq;
  o["ts"] = m.ts;
  o["role"] = m.role;
  if (m.content) {
    o["content"] = *m.content;
  } else {
    o["content"] = nullptr;
  }
  if (m.source) o["source"] = *m.source;
  if (m.reasoning) o["reasoning"] = *m.reasoning;
  if (m.tool_calls) o["tool_calls"] = tool_calls_json(*m.tool_calls);
  if (m.tool_call_id) o["tool_call_id"] = *m.tool_call_id;
  if (m.name) o["name"] = *m.name;
  if (m.exit) o["exit"] = *m.exit;
  if (m.ms) o["ms"] = *m.ms;
  if (m.argv) {
    boost::json::array argv;
    for (const auto& a : *m.argv) argv.emplace_back(a);
    o["argv"] = std::move(argv);
  }
  if (m.parts) o["parts"] = part_to_json(*m.parts);
  if (m.via) o["via"] = *m.via;
  if (m.from) o["from"] = *m.from;
  if (m.stopped) o["stopped"] = true;
  if (m.usage) {
    o["usage"] = boost::json::object{{"in_tok", m.usage->in_tok},
                                     {"cached_tok", m.usage->cached_tok},
                                     {"out_tok", m.usage->out_tok},
                                     {"reason_tok", m.usage->reason_tok},
                                     {"cost_micro", m.usage->cost_micro}};
  }
  return o;
}

}  // namespace brelk
