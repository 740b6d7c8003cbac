// Transcript records: one `Rec` per line of a session's JSON Lines log.
// The line form is canonical (digests compare it byte for byte): one compact
// object, "kind" first, then the variant's fields in declaration order.
// Reading is strict: a line reads as one whole record or fails with the JSON
// reader's message, line and column. All functions here are pure, apart
// from reading a stored result text back (Body::read_text).
#ifndef BRELK_LOG_REC_H_
#define BRELK_LOG_REC_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_read.h"
#include "base/json_struct.h"
#include "base/json_write.h"
#include "log/attach.h"

namespace brelk {

// One tool call of an assistant reply. `args` is the model's argument text
// as sent, unparsed and possibly malformed ("{}" when it sent none).
struct Call {
  std::string id;
  std::string name;
  std::string args;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id, FieldRule::kRequired);
    f("name", s.name, FieldRule::kRequired);
    f("args", s.args, FieldRule::kRequired);
  }
  bool operator==(const Call&) const = default;
};

struct StoredLine;

// The body of a tool result: a union tagged by "t" whose one variant,
// "inline", holds the result text itself. A writer that opens its transcript
// leaves large texts in the file (`stored`, the record's line, with `text`
// empty) and reads them back through read_text().
struct Body {
  std::string text;
  std::shared_ptr<const StoredLine> stored;
  std::size_t stored_size = 0;  // the stored text's length

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("text", s.text, FieldRule::kRequired);
  }
  // The text, read back from the transcript when it was left there; fails
  // naming the file when its line no longer holds this result.
  Result<std::string> read_text() const;
  std::size_t size() const { return stored ? stored_size : text.size(); }
  // By text: a stored body is read back unless both are the same line.
  bool operator==(const Body& other) const;
};

inline void json_write(JsonWriter& w, const Call& c) { write_record(w, c); }
inline void json_read(JsonReader& r, Call& c) { read_record(r, c, "struct Call"); }
void json_write(JsonWriter& w, const Body& b);
void json_read(JsonReader& r, Body& b);

// The variants of Rec, one per kind; used as Rec::Meta, Rec::Done, ...
// Each declares its "kind" name (kKind), the shape its reader's messages
// name (kShape) and its fields. A new kind is one more struct here, its name
// in Rec and its place in Rec::Variant; the kind table derives from these.
namespace rec {

// Facts about the session itself; the first record of a log.
struct Meta {
  static constexpr std::string_view kKind = "meta";
  static constexpr std::string_view kShape = "struct variant Rec::Meta";
  std::uint64_t ts = 0;
  std::string model;                   // always written empty
  std::string parent;                  // the session that started this one as a sub-agent
  std::optional<std::string> surface;  // the API client surface that created it
  std::optional<std::string> title;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("model", s.model, FieldRule::kRequired);
    f("parent", s.parent, FieldRule::kDefault);
    f("surface", s.surface, FieldRule::kOmitWhenAbsent);
    f("title", s.title, FieldRule::kOmitWhenAbsent);
  }
  bool operator==(const Meta&) const = default;
};

// The system prompt the session runs with.
struct System {
  static constexpr std::string_view kKind = "system";
  static constexpr std::string_view kShape = "struct variant Rec::System";
  std::uint64_t ts = 0;
  std::string text;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("text", s.text, FieldRule::kRequired);
  }
  bool operator==(const System&) const = default;
};

// This log continues the first `lines` records of session `session`.
struct Replay {
  static constexpr std::string_view kKind = "replay";
  static constexpr std::string_view kShape = "struct variant Rec::Replay";
  std::uint64_t ts = 0;
  std::string session;
  std::uint64_t lines = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kDefault);
    f("session", s.session, FieldRule::kDefault);
    f("lines", s.lines, FieldRule::kDefault);
  }
  bool operator==(const Replay&) const = default;
};

// A message in the user's role; `source` says who put it. A message posted
// through the API also names its message and the client's command, so the
// server can tell after a crash which of its messages a run took, and a
// command retried after a store lost it is not recorded twice; left out
// otherwise, so every other line reads and writes as before.
struct User {
  static constexpr std::string_view kKind = "user";
  static constexpr std::string_view kShape = "struct variant Rec::User";
  std::uint64_t ts = 0;
  std::string text;
  std::string source;
  std::vector<Part> parts;
  std::optional<std::string> message_id;
  std::optional<std::string> command_id;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("text", s.text, FieldRule::kRequired);
    f("source", s.source, FieldRule::kRequired);
    f("parts", s.parts, FieldRule::kDefault);
    f("message_id", s.message_id, FieldRule::kOmitWhenAbsent);
    f("command_id", s.command_id, FieldRule::kOmitWhenAbsent);
  }
  bool operator==(const User&) const = default;
};

// One reply of the model. A reply without text has `text` absent, never empty.
struct Assistant {
  static constexpr std::string_view kKind = "assistant";
  static constexpr std::string_view kShape = "struct variant Rec::Assistant";
  std::uint64_t ts = 0;
  std::optional<std::string> text;
  std::vector<Call> tool_calls;
  std::optional<std::string> reasoning;
  // The message member the provider sent the reasoning in, when it wants it
  // back there on later requests ("reasoning_content"); else left out.
  std::optional<std::string> reasoning_field;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("text", s.text, FieldRule::kDefaultByName);
    f("tool_calls", s.tool_calls, FieldRule::kRequired);
    f("reasoning", s.reasoning, FieldRule::kDefault);
    f("reasoning_field", s.reasoning_field, FieldRule::kOmitWhenAbsent);
  }
  bool operator==(const Assistant&) const = default;
};

// The outcome of one tool call.
struct ToolResult {
  static constexpr std::string_view kKind = "tool_result";
  static constexpr std::string_view kShape = "struct variant Rec::ToolResult";
  std::uint64_t ts = 0;
  std::string call_id;
  std::string tool;
  std::vector<std::string> argv;
  std::int32_t exit = 0;  // 124 for a time-out, -1 without an exit code of its own
  std::uint64_t bytes = 0;
  std::uint64_t ms = 0;
  Body body;
  std::vector<Part> parts;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("call_id", s.call_id, FieldRule::kRequired);
    f("tool", s.tool, FieldRule::kRequired);
    f("argv", s.argv, FieldRule::kRequired);
    f("exit", s.exit, FieldRule::kRequired);
    f("bytes", s.bytes, FieldRule::kRequired);
    f("ms", s.ms, FieldRule::kRequired);
    f("body", s.body, FieldRule::kRequired);
    f("parts", s.parts, FieldRule::kDefault);
  }
  bool operator==(const ToolResult&) const = default;
};

// Token use and cost of one model call.
struct Usage {
  static constexpr std::string_view kKind = "usage";
  static constexpr std::string_view kShape = "struct variant Rec::Usage";
  std::uint64_t ts = 0;
  std::string model;
  std::uint64_t in_tok = 0;
  std::uint64_t cached_tok = 0;
  std::uint64_t out_tok = 0;
  std::uint64_t cost_micro = 0;
  std::string upstream_id;
  std::string fingerprint;
  std::string finish_reason;
  std::uint64_t reason_tok = 0;
  bool encrypted_reasoning = false;
  std::uint64_t est_tok = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("model", s.model, FieldRule::kDefault);
    f("in_tok", s.in_tok, FieldRule::kRequired);
    f("cached_tok", s.cached_tok, FieldRule::kRequired);
    f("out_tok", s.out_tok, FieldRule::kRequired);
    f("cost_micro", s.cost_micro, FieldRule::kRequired);
    f("upstream_id", s.upstream_id, FieldRule::kDefault);
    f("fingerprint", s.fingerprint, FieldRule::kDefault);
    f("finish_reason", s.finish_reason, FieldRule::kDefault);
    f("reason_tok", s.reason_tok, FieldRule::kDefault);
    f("encrypted_reasoning", s.encrypted_reasoning, FieldRule::kDefault);
    f("est_tok", s.est_tok, FieldRule::kDefault);
  }
  bool operator==(const Usage&) const = default;
};

// An edit of the tool results the model sees; `cleared` alone carries its
// effect (call id -> the text that now stands in the result's place).
struct Ctx {
  static constexpr std::string_view kKind = "ctx";
  static constexpr std::string_view kShape = "struct variant Rec::Ctx";
  std::uint64_t ts = 0;
  std::string action;  // "auto" or "clear"
  std::uint64_t elided = 0;
  std::uint64_t freed_bytes = 0;
  std::map<std::string, std::string> cleared;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("action", s.action, FieldRule::kRequired);
    f("elided", s.elided, FieldRule::kRequired);
    f("freed_bytes", s.freed_bytes, FieldRule::kRequired);
    f("cleared", s.cleared, FieldRule::kDefault);
  }
  bool operator==(const Ctx&) const = default;
};

// Text recalled from long-term memory before a turn.
struct Recall {
  static constexpr std::string_view kKind = "recall";
  static constexpr std::string_view kShape = "struct variant Rec::Recall";
  std::uint64_t ts = 0;
  std::string text;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("text", s.text, FieldRule::kRequired);
  }
  bool operator==(const Recall&) const = default;
};

// The status of the last working-context commit, addressed to the model.
struct ContextNotice {
  static constexpr std::string_view kKind = "context_notice";
  static constexpr std::string_view kShape = "struct variant Rec::ContextNotice";
  std::uint64_t ts = 0;
  std::string text;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("text", s.text, FieldRule::kRequired);
  }
  bool operator==(const ContextNotice&) const = default;
};

// A committed revision of the working context: `messages` stand in for the
// first `anchor` records, whose digest is `digest`.
struct ContextRevision {
  static constexpr std::string_view kKind = "context_revision";
  static constexpr std::string_view kShape = "struct variant Rec::ContextRevision";
  std::uint64_t ts = 0;
  std::uint64_t anchor = 0;
  std::string digest;
  std::vector<boost::json::value> messages;  // written with keys in byte order
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("anchor", s.anchor, FieldRule::kRequired);
    f("digest", s.digest, FieldRule::kRequired);
    f("messages", s.messages, FieldRule::kRequired);
  }
  bool operator==(const ContextRevision&) const = default;
};

// A message taken from the session's mailbox.
struct Steer {
  static constexpr std::string_view kKind = "steer";
  static constexpr std::string_view kShape = "struct variant Rec::Steer";
  std::uint64_t ts = 0;
  std::string from;  // the sending session's id, or "human"
  std::string via;   // "steer", "ask" or "report"
  std::string text;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("from", s.from, FieldRule::kRequired);
    f("via", s.via, FieldRule::kRequired);
    f("text", s.text, FieldRule::kRequired);
  }
  bool operator==(const Steer&) const = default;
};

// A detached run began in process `pid`.
struct Started {
  static constexpr std::string_view kKind = "started";
  static constexpr std::string_view kShape = "struct variant Rec::Started";
  std::uint64_t ts = 0;
  std::uint32_t pid = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("pid", s.pid, FieldRule::kRequired);
  }
  bool operator==(const Started&) const = default;
};

// A run ended: "ok", "limit" or "error", after `turns` assistant records.
// A run stopped while the model was answering keeps here what had streamed
// of that reply, which no `assistant` record holds; left out otherwise, so
// the lines of every other run read and write as before.
struct Done {
  static constexpr std::string_view kKind = "done";
  static constexpr std::string_view kShape = "struct variant Rec::Done";
  std::uint64_t ts = 0;
  std::string status;
  std::uint32_t turns = 0;
  std::optional<std::string> partial_text;
  std::optional<std::string> partial_reasoning;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("status", s.status, FieldRule::kRequired);
    f("turns", s.turns, FieldRule::kRequired);
    f("partial_text", s.partial_text, FieldRule::kOmitWhenAbsent);
    f("partial_reasoning", s.partial_reasoning, FieldRule::kOmitWhenAbsent);
  }
  bool operator==(const Done&) const = default;
};

// The session was reviewed by session `review_id`.
struct Review {
  static constexpr std::string_view kKind = "review";
  static constexpr std::string_view kShape = "struct variant Rec::Review";
  std::uint64_t ts = 0;
  std::string review_id;
  std::uint64_t turns = 0;
  std::string text;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("review_id", s.review_id, FieldRule::kRequired);
    f("turns", s.turns, FieldRule::kDefault);
    f("text", s.text, FieldRule::kDefault);
  }
  bool operator==(const Review&) const = default;
};

}  // namespace rec

struct Rec {
  using Meta = rec::Meta;
  using System = rec::System;
  using Replay = rec::Replay;
  using User = rec::User;
  using Assistant = rec::Assistant;
  using ToolResult = rec::ToolResult;
  using Usage = rec::Usage;
  using Ctx = rec::Ctx;
  using Recall = rec::Recall;
  using ContextNotice = rec::ContextNotice;
  using ContextRevision = rec::ContextRevision;
  using Steer = rec::Steer;
  using Started = rec::Started;
  using Done = rec::Done;
  using Review = rec::Review;

  // Every kind, in the order the reader's messages list them.
  using Variant = std::variant<Meta, System, Replay, User, Assistant, ToolResult, Usage, Ctx, Recall,
                               ContextNotice, ContextRevision, Steer, Started, Done, Review>;

  Variant value;

  Rec() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&(!std::is_same_v<std::decay_t<T>, Rec>)Rec(T&& v)
      : value(std::forward<T>(v)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  std::string_view kind_name() const {
    return std::visit([](const auto& r) { return r.kKind; }, value);
  }
  std::uint64_t ts() const {
    return std::visit([](const auto& r) { return r.ts; }, value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  bool operator==(const Rec&) const = default;
};

namespace rec {

template <class V>
struct KindTable;
template <class... Kinds>
struct KindTable<std::variant<Kinds...>> {
  static constexpr std::array<std::string_view, sizeof...(Kinds)> names = {Kinds::kKind...};
  static constexpr std::array<std::string_view, sizeof...(Kinds)> shapes = {Kinds::kShape...};
};

}  // namespace rec

// The "kind" names and the shapes, in Rec::Variant order.
inline constexpr auto kRecKindNames = rec::KindTable<Rec::Variant>::names;
inline constexpr auto kRecKindShapes = rec::KindTable<Rec::Variant>::shapes;

// Appends the line form of `rec`, without a line end. Never fails.
void serialize_rec(const Rec& rec, std::string& out);
std::string serialize_rec(const Rec& rec);

// Reads one line (a trailing line end is allowed). The text may hold any
// bytes: invalid UTF-8 inside a string fails like any other error.
Result<Rec> parse_rec(std::string_view line);
// The same for a line handed over as raw bytes.
Result<Rec> parse_rec_bytes(std::string_view bytes);
// Reads one record positioned in a larger document.
void json_read(JsonReader& r, Rec& rec);

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// The same, continued from `hash` (the hash of the bytes before these).
std::uint64_t fnv1a64(std::uint64_t hash, std::string_view bytes);

// "fnv64:" and 16 lower-case hex digits: the hash of "[" + the records' line
// forms joined by "," + "]". Of no records it is "fnv64:09612b07b5ecb5a5".
std::string revision_digest(std::span<const Rec> records);

// The revision digests of the prefixes of one record list that only grows,
// such as a session's records: each record is written out and hashed once,
// the first time a prefix that holds it is asked for. Not thread-safe.
class RecordDigests {
 public:
  // revision_digest(records.first(n)) (n past the end: all of them).
  // `records` must begin with the records asked about before; a list whose
  // last hashed record differs starts the cache afresh.
  std::string prefix(std::span<const Rec> records, std::size_t n);
  // hashes()[k] is the hash of "[" and the first k records with their
  // commas, for each prefix hashed so far.
  const std::vector<std::uint64_t>& hashes() const { return hashes_; }
  // Takes hashes kept from an earlier hashing of the first hashes.size() - 1
  // of `records`, once the steps of its last records (at least `check_bytes`
  // of their line forms, and at least one record) hash to them again; true
  // when taken. Anything already hashed is replaced.
  bool adopt(std::span<const Rec> records, std::vector<std::uint64_t> hashes, std::size_t check_bytes);

 private:
  // hashes_[k]: the hash of "[" and the first k records with their commas.
  std::vector<std::uint64_t> hashes_;
  std::optional<Rec> last_;  // the last record hashed
};

// Whether the `context_revision` at `position` of `records` stands for the
// records before it: its anchor lies within them and their digest matches.
// Fails with "context revision anchor/digest mismatch" when it does not.
// `digests`, when given, caches the digests of `records`.
Status check_context_revision(std::span<const Rec> records, std::size_t position,
                              RecordDigests* digests = nullptr);

// A reported usage.cost in millionths: truncated; negative or NaN gives 0,
// beyond 64 bits the largest value.
std::uint64_t cost_micro(double cost);
// The cost member of a reply's usage object; missing or not a number gives 0.
std::uint64_t cost_micro_of_usage(const boost::json::value& usage);

// The id of a session's review session: the id followed by "-review".
std::string review_session_id(std::string_view session_id);
// "саморевью · {turns} ход|хода|ходов", the text of a `review` record.
std::string review_summary_text(std::uint64_t turns);

}  // namespace brelk

#endif  // BRELK_LOG_REC_H_
