/*
 * Turns transcript files into answers about a session: its final text, its done status, its
 * activity and what it last worked on. A file is split into non-blank lines, and each line is
 * parsed by first scanning the whole object for the positions of wanted members and then rewinding
 * to read them. The strict parser serves the questions about answers and completion, searched from
 * the end of the log; the lenient one feeds the activity and tool summaries. A line that fails its
 * parser is skipped, so a half-appended record never hides the earlier ones.
 */
#include "agent_log.h"

#include <array>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/time.h"
#include "base/unicode.h"
#include "log/session_paths.h"
#include "platform/fs.h"

namespace brelk::agent {

namespace {

namespace json = boost::json;

// Where each wanted member's values start, in order of appearance; false
// when the line is not one JSON object followed by white space only.
template <std::size_t N>
bool scan_members(JsonReader& r, const std::array<std::string_view, N>& wanted,
                  std::array<std::vector<JsonReader::Mark>, N>& found) {
  // The scan runs to the end of the line before any value is used, so a truncated record is
  // rejected as a whole instead of yielding its first few fields.
  if (!r.begin_object("a record")) return false;
  std::string key;
  while (r.next_member(key)) {
    for (std::size_t i = 0; i < N; ++i) {
      // The mark must be taken before the value is skipped, since it is the place read_once
      // rewinds to. Repeated members add further marks, which is how duplicates are noticed later.
      if (key == wanted[i]) found[i].push_back(r.mark());
    }
    r.skip_value();
  }
  r.finish();
  return r.ok();
}

// The member's single value as read by `read`, rewinding to it; absent
// members leave `out` as it is. False for a duplicate or a wrong type.
template <class F>
bool read_once(JsonReader& r, const std::vector<JsonReader::Mark>& marks, F&& read) {
  if (marks.empty()) return true;
  if (marks.size() > 1) return false;
  r.rewind(marks[0]);
  return read() && r.ok();
}

// A null is refused here, whereas read_optional_text takes it as an absent value.
bool read_text(JsonReader& r, std::string& out) {
  if (r.peek() != JsonType::kString) return false;
  out = r.read_string();
  return true;
}

bool read_optional_text(JsonReader& r, std::optional<std::string>& out) {
  auto type = r.peek();
  if (type == JsonType::kNull) {
    out.reset();
    return r.read_null_if_present();
  }
  if (type != JsonType::kString) return false;
  out = r.read_string();
  return true;
}

bool read_list(JsonReader& r, json::array& out) {
  if (r.peek() != JsonType::kArray) return false;
  // Duplicate keys inside the nested objects are tolerated, the last one winning; only the wanted
  // top-level members are held to a single appearance.
  json::value v = r.read_value(JsonDuplicates::kKeepLast);
  if (!v.is_array()) return false;
  out = std::move(v.as_array());
  return true;
}

// Null for both a missing member and one that is not a string. The pointer refers into the object
// and lives no longer than it.
const json::string* text_member(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// Strings come out without quotes, everything else as JSON text, so the number 3 gives 3.
std::string element_text(const json::value& v) {
  if (const auto* s = v.if_string()) return std::string(*s);
  return to_json_text(v);
}

}  // namespace

// The indexes into found follow the order of kWanted, so the two must change together. Members are
// checked only for the kind that uses them: a done record with a malformed text is still accepted,
// an assistant record is not. An unfamiliar kind gives kOther rather than none.
std::optional<LogRec> parse_log_rec(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kWanted = {"kind", "text", "tool_calls", "status"};
  JsonReader r(line);
  std::array<std::vector<JsonReader::Mark>, 4> found;
  if (!scan_members(r, kWanted, found)) return std::nullopt;
  if (found[0].size() != 1) return std::nullopt;
  std::string kind;
  if (!read_once(r, found[0], [&] { return read_text(r, kind); })) return std::nullopt;

  LogRec rec;
  if (kind == "meta") {
    rec.kind = LogRec::Kind::kMeta;
  } else if (kind == "assistant") {
    rec.kind = LogRec::Kind::kAssistant;
    if (!read_once(r, found[1], [&] { return read_optional_text(r, rec.text); })) return std::nullopt;
    if (!read_once(r, found[2], [&] { return read_list(r, rec.tool_calls); })) return std::nullopt;
  } else if (kind == "done") {
    rec.kind = LogRec::Kind::kDone;
    // Needed because read_once accepts an absent member; a done record without a status would
    // otherwise pass with an empty one.
    if (found[3].empty()) return std::nullopt;
    if (!read_once(r, found[3], [&] { return read_text(r, rec.status); })) return std::nullopt;
  }
  return rec;
}

// Lenient about absence and about the kind, not about types: one wanted member that is duplicated
// or of the wrong type drops the whole record, so a kind of null or a single number inside argv is
// enough.
std::optional<LooseRec> parse_loose_rec(std::string_view line) {
  static constexpr std::array<std::string_view, 5> kWanted = {"ts", "tool", "tool_calls", "argv",
                                                              "kind"};
  JsonReader r(line);
  std::array<std::vector<JsonReader::Mark>, 5> found;
  if (!scan_members(r, kWanted, found)) return std::nullopt;
  LooseRec rec;
  bool ok = read_once(r, found[0], [&] {
    if (r.peek() != JsonType::kNumber) return false;
    JsonNumber n = r.read_number();
    rec.ts = n.unsigned_value;
    // Negative and fractional times are refused here; the value stored just before goes away with
    // the discarded record.
    return n.kind == JsonNumber::Kind::kUnsigned;
  });
  ok = ok && read_once(r, found[1], [&] { return read_optional_text(r, rec.tool); });
  ok = ok && read_once(r, found[2], [&] { return read_list(r, rec.tool_calls); });
  ok = ok && read_once(r, found[3], [&] {
         json::array words;
         if (!read_list(r, words)) return false;
         for (const auto& w : words) {
           if (!w.is_string()) return false;
           rec.argv.emplace_back(w.as_string());
         }
         return true;
       });
  ok = ok && read_once(r, found[4], [&] { return read_text(r, rec.kind); });
  if (!ok) return std::nullopt;
  return rec;
}

std::filesystem::path log_path(const std::filesystem::path& sessions_dir, std::string_view id) {
  return transcript_path(sessions_dir, id);
}

std::optional<std::vector<std::string>> read_log_text_lines(const std::filesystem::path& sessions_dir,
                                                            std::string_view id) {
  auto text = read_text_file(log_path(sessions_dir, id));
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  std::string_view all = *text;
  std::size_t start = 0;
  // Using <= lets a text that ends in a line feed make one more round with an empty last piece,
  // which the blank check drops.
  while (start <= all.size()) {
    std::size_t end = all.find('\n', start);
    bool last = end == std::string_view::npos;
    if (last) end = all.size();
    std::string_view line = all.substr(start, end - start);
    // A carriage return is removed only as part of a line end: a CR LF b CR gives a, then b with
    // its CR still attached.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (!trim(line).empty()) lines.emplace_back(line);
    if (last) break;
    start = end + 1;
  }
  return lines;
}

// Keeps the order of the log but not its line numbers, as lines that do not parse leave no gap.
std::vector<LooseRec> read_loose_records(const std::vector<std::string>& lines) {
  std::vector<LooseRec> records;
  for (const auto& line : lines) {
    if (auto rec = parse_loose_rec(line)) records.push_back(std::move(*rec));
  }
  return records;
}

namespace {

// Whether a line may hold a record whose kind is `kind`: the word is there
// as it is, or the line has a \u escape that could spell it. Lines that fail
// this cannot be such a record, so they are passed over unparsed.
bool may_be_kind(std::string_view line, std::string_view kind) {
  return line.find(kind) != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

// The last strict record of the kind for which `wanted` holds, walking from
// the end of the log.
template <class F>
std::optional<LogRec> last_record(const std::filesystem::path& sessions_dir, std::string_view id,
                                  std::string_view kind, F&& wanted) {
  auto lines = read_log_text_lines(sessions_dir, id);
  if (!lines) return std::nullopt;
  // Going backwards, the search stops at the newest match, and a last line still being written
  // simply fails to parse and gives way to the one before it.
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    if (!may_be_kind(*it, kind)) continue;
    auto rec = parse_log_rec(*it);
    if (rec && wanted(*rec)) return rec;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> final_text(const std::filesystem::path& sessions_dir, std::string_view id) {
  auto rec = last_record(sessions_dir, id, "assistant", [](const LogRec& r) {
    // Assistant records that call tools or have null or blank text are stepped over, so an answer
    // followed by a tool call is still the one returned.
    return r.kind == LogRec::Kind::kAssistant && r.text && r.tool_calls.empty() &&
           !trim(*r.text).empty();
  });
  if (!rec) return std::nullopt;
  return std::move(rec->text);
}

// Records after the done one do not cancel it: a log with done followed by an assistant record
// still reports that status.
std::optional<std::string> done_status(const std::filesystem::path& sessions_dir, std::string_view id) {
  auto rec = last_record(sessions_dir, id, "done",
                         [](const LogRec& r) { return r.kind == LogRec::Kind::kDone; });
  if (!rec) return std::nullopt;
  return std::move(rec->status);
}

LogActivity log_activity(const std::filesystem::path& sessions_dir, std::string_view id,
                         std::uint64_t now) {
  LogActivity activity;
  auto lines = read_log_text_lines(sessions_dir, id);
  if (!lines) return activity;
  std::uint64_t last_ts = 0;
  for (const LooseRec& rec : read_loose_records(*lines)) {
    if (rec.kind == "assistant") ++activity.turns;
    // Zero stands for a missing time and is ignored. The last time in file order is taken, not the
    // largest.
    if (rec.ts != 0) last_ts = rec.ts;
  }
  // The comparison guards the unsigned subtraction. With now at 100 and a last record at 90 the
  // age is 10; with now at 85 it stays 0 instead of wrapping to a huge number.
  if (last_ts != 0 && now >= last_ts) activity.seconds = now - last_ts;
  return activity;
}

LogActivity log_activity(const std::filesystem::path& sessions_dir, std::string_view id) {
  return log_activity(sessions_dir, id, unix_now());
}

// Within a record the tool member wins, then the first call's own name, then the name inside its
// function object. A record that offers none of these is passed over for an earlier one, and calls
// after the first are not looked at.
std::string last_tool_name(const std::vector<LooseRec>& records) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->tool) return *it->tool;
    if (it->tool_calls.empty()) continue;
    const auto* call = it->tool_calls.front().if_object();
    if (!call) continue;
    if (const auto* name = text_member(*call, "name")) return std::string(*name);
    const json::value* function = call->if_contains("function");
    if (function && function->is_object()) {
      if (const auto* name = text_member(function->as_object(), "name")) return std::string(*name);
    }
  }
  return "—";
}

std::optional<std::string> last_call_detail(const std::vector<LooseRec>& records) {
  const LooseRec* last = nullptr;
  // Stops at the newest assistant record even if it has no calls, so the detail may come from a
  // different record than the one last_tool_name settles on.
  for (auto it = records.rbegin(); it != records.rend() && !last; ++it) {
    if (it->kind == "assistant") last = &*it;
  }
  if (!last) return std::nullopt;

  std::string detail;
  const json::object* call = last->tool_calls.empty() ? nullptr : last->tool_calls.front().if_object();
  if (call) {
    std::string arguments;
    const json::value* function = call->if_contains("function");
    const json::string* text = nullptr;
    // Two call shapes are understood: an arguments string inside function, or else an args string
    // on the call itself.
    if (function && function->is_object()) text = text_member(function->as_object(), "arguments");
    if (!text) text = text_member(*call, "args");
    if (text) arguments = std::string(*text);

    // The arguments are JSON text held in a string and need a parse of their own. Empty or broken
    // text gives no object, and the argv fallback below takes over.
    auto parsed = parse_json(arguments, JsonDuplicates::kKeepLast);
    const json::object* object = parsed ? parsed->if_object() : nullptr;
    if (object) {
      // A command string takes precedence over args. Without it, args may be a string or a list:
      // for ["ls", 3] the loop appends ls, then a space and 3, giving ls 3.
      if (const auto* command = text_member(*object, "command")) {
        detail = std::string(*command);
      } else if (const json::value* args = object->if_contains("args")) {
        if (const auto* s = args->if_string()) {
          detail = std::string(*s);
        } else if (const auto* list = args->if_array()) {
          for (std::size_t i = 0; i < list->size(); ++i) {
            if (i) detail += ' ';
            detail += element_text((*list)[i]);
          }
        }
      }
    }
  }
  // Also reached when the call was readable but its command or args were empty. An empty first
  // word is not used, so the function never returns an empty detail.
  if (detail.empty() && !last->argv.empty() && !last->argv.front().empty()) {
    detail = last->argv.front();
  }
  if (detail.empty()) return std::nullopt;
  return detail;
}

}  // namespace brelk::agent
