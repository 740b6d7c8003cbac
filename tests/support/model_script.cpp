/*
 * Turns the JSON text of a model script into replies whose bytes, delays and headers are ready to
 * send. The parser walks the list of replies and reads each through a checked view of its JSON
 * object, which puts the reply's position into its messages. Members shared by the kinds are read
 * first, then the kind decides which members are allowed and how the body or the frames are made.
 * Streamed turns go through a builder that collects one frame per event. A script error inside a
 * reply is thrown and becomes an Error at the entry point, so one bad reply rejects the whole
 * script.
 */
#include "tests/support/model_script.h"

#include <boost/json.hpp>
#include <initializer_list>
#include <stdexcept>

namespace brelk::testing {
namespace {

namespace json = boost::json;

// Thrown only inside this file; parse_model_script turns it into an Error.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fixed rather than taken from the clock, so the same script gives the same bytes on each run.
constexpr std::int64_t kCreated = 1700000000;
// One day, 86,400,000 ms, which still fits a 32-bit int.
constexpr int kMaxDelayMs = 24 * 3600 * 1000;
constexpr int kMaxRepeat = 1 << 20;

// Quotes and escapes text from the script, so a control character or a quote in it stays readable
// in an error message.
std::string json_quoted(std::string_view s) { return json::serialize(json::string(s)); }

// Reads the members of one reply object and remembers where it is, so every
// message says which reply and which member is wrong.
class Members {
 public:
  // Keeps a reference to the object, not a copy, so the parsed JSON tree must outlive this view.
  // parse_model_script holds the tree until all replies are read.
  Members(const json::object& object, std::string where) : object_(object), where_(std::move(where)) {}

  // Being noreturn, it lets callers write a check as a single line and use the value right after
  // it.
  [[noreturn]] void fail(const std::string& what) const { throw ScriptError(where_ + ": " + what); }

  // Reports the first unknown member in the object's order. Optional members fall back silently
  // when absent, so without this check a misspelt name would go unnoticed.
  void allow_only(const std::vector<std::string_view>& names) const {
    for (const auto& member : object_) {
      bool known = false;
      for (auto name : names) known = known || member.key() == name;
      if (!known) fail("unknown member " + json_quoted(member.key()));
    }
  }

  // Null means the member is absent. A member whose value is JSON null is found, which lets
  // finish_reason and usage tell "left out" from "null".
  const json::value* find(std::string_view name) const { return object_.if_contains(name); }

  // The fallback is returned without a range check. A number written as 5.0 is parsed as a double
  // and refused, even though its value is whole.
  int integer(std::string_view name, int fallback, int min, int max) const {
    const json::value* v = find(name);
    if (!v) return fallback;
    if (!v->is_int64() && !v->is_uint64()) fail(std::string(name) + " must be an integer");
    auto n = v->to_number<std::int64_t>();
    if (n < min || n > max) {
      fail(std::string(name) + " must be from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return static_cast<int>(n);
  }

  bool boolean(std::string_view name, bool fallback) const {
    const json::value* v = find(name);
    if (!v) return fallback;
    if (!v->is_bool()) fail(std::string(name) + " must be true or false");
    return v->get_bool();
  }

  // A member that is present but null fails as a wrong type; it does not give the fallback.
  std::string text(std::string_view name, std::string fallback) const {
    const json::value* v = find(name);
    if (!v) return fallback;
    if (!v->is_string()) fail(std::string(name) + " must be a string");
    return std::string(v->get_string());
  }

  // A string or a list of strings: the pieces of a streamed text, one delta each.
  std::vector<std::string> pieces(std::string_view name) const {
    // An empty single string gives no piece, while empty strings inside a list are kept: "" yields
    // no delta, but ["", "a"] yields two. A script can thus ask for an empty delta.
    std::vector<std::string> out;
    const json::value* v = find(name);
    if (!v) return out;
    if (v->is_string()) {
      if (!v->get_string().empty()) out.emplace_back(v->get_string());
      return out;
    }
    if (!v->is_array()) fail(std::string(name) + " must be a string or a list of strings");
    for (const auto& item : v->get_array()) {
      if (!item.is_string()) fail(std::string(name) + " must be a string or a list of strings");
      out.emplace_back(item.get_string());
    }
    return out;
  }

  const std::string& where() const { return where_; }

 private:
  const json::object& object_;
  std::string where_;
};

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 0x61. Bytes from 0x80
  // up stay above 'z' and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Compares with bit 0x20 set in both bytes, which is exact for letters but also makes '-' equal to
// a carriage return. That pair cannot meet here, because the name has passed the token check
// before it is compared.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// Keeps the order and any repeated names, since a response may carry the same header more than
// once.
std::vector<std::pair<std::string, std::string>> read_headers(const Members& m) {
  std::vector<std::pair<std::string, std::string>> out;
  const json::value* v = m.find("headers");
  if (!v) return out;
  const char* shape = "headers must be a list of [name, value] pairs";
  if (!v->is_array()) m.fail(shape);
  for (const auto& pair : v->get_array()) {
    if (!pair.is_array() || pair.get_array().size() != 2 || !pair.get_array()[0].is_string() ||
        !pair.get_array()[1].is_string()) {
      m.fail(shape);
    }
    std::string name(pair.get_array()[0].get_string());
    std::string value(pair.get_array()[1].get_string());
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && is_token_char(c);
    if (!name_ok) m.fail("header name " + json_quoted(name) + " is not a valid HTTP token");
    // A carriage return or line feed in a value would end the header line early and change the
    // response's structure. Tab is let through, and so are bytes from 0x80 up.
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        m.fail("header " + name + " has a control character in its value");
    }
    // The server owns the framing of the response.
    for (auto owned : {"Content-Length", "Transfer-Encoding", "Connection"}) {
      if (iequals(name, owned))
        m.fail("header " + name + " is set by the server and cannot be scripted");
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string decode_hex(const Members& m, std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair until the second arrives; -1 means none is waiting.
  int pending = -1;
  for (char c : hex) {
    // Skipped even between the two digits of one byte, so "4 8" is still 0x48. A carriage return
    // is not skipped and fails as a non-digit.
    if (c == ' ' || c == '\n' || c == '\t') continue;
    int digit = c >= '0' && c <= '9'                     ? c - '0'
                : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                         : -1;
    if (digit < 0) m.fail("hex text has a character that is not a hexadecimal digit");
    if (pending < 0) {
      pending = digit;
    } else {
      // For "c3" the first digit is 12 and the second 3, so the byte is 12 * 16 + 3 = 195.
      out.push_back(static_cast<char>(pending * 16 + digit));
      pending = -1;
    }
  }
  if (pending >= 0) m.fail("hex text has an odd number of digits");
  return out;
}

// A frame given as a plain string takes the reply's delay and goes out once; the object form can
// override both.
std::vector<ScriptFrame> read_raw_frames(const Members& m, int default_delay) {
  const json::value* v = m.find("frames");
  if (!v || !v->is_array()) m.fail("frames must be a list");
  std::vector<ScriptFrame> frames;
  std::size_t number = 0;
  for (const auto& item : v->get_array()) {
    ++number;
    ScriptFrame frame{.bytes = {}, .delay_ms = default_delay};
    if (item.is_string()) {
      frame.bytes = std::string(item.get_string());
    } else if (item.is_object()) {
      // The nested place makes messages such as "reply 2, frame 3: a frame has either text or
      // hex".
      Members f(item.get_object(), m.where() + ", frame " + std::to_string(number));
      f.allow_only({"text", "hex", "delay_ms", "repeat", "await_file"});
      // The two sides are equal when both members are present or both are missing, and either case
      // is an error.
      if ((f.find("text") != nullptr) == (f.find("hex") != nullptr))
        f.fail("a frame has either text or hex");
      frame.bytes = f.find("text") ? f.text("text", "") : decode_hex(f, f.text("hex", ""));
      frame.delay_ms = f.integer("delay_ms", default_delay, 0, kMaxDelayMs);
      frame.repeat = f.integer("repeat", 1, 1, kMaxRepeat);
      frame.await_file = f.text("await_file", "");
    } else {
      m.fail("frame " + std::to_string(number) + " must be a string or an object");
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Builds the frames of an ordinary streamed turn the way OpenAI-compatible
// providers send them.
class ChunkBuilder {
 public:
  // Without an id, the third reply gets "chatcmpl-test-3", shared by all its chunks. The delay
  // applies to each frame, the end marker included, so a reply of six frames at 10 ms takes about
  // 60 ms.
  ChunkBuilder(const Members& m, std::size_t reply_number)
      : id_(m.text("id", "chatcmpl-test-" + std::to_string(reply_number))),
        model_(m.text("model", "test-model")),
        delay_ms_(m.integer("delay_ms", 0, 0, kMaxDelayMs)) {}

  // finish_reason stays null on ordinary chunks; add_ending passes a real one with an empty delta
  // to close the turn.
  void delta(json::object delta, json::value finish_reason = nullptr) {
    json::object choice{{"index", 0},
                        {"delta", std::move(delta)},
                        {"finish_reason", std::move(finish_reason)}};
    json::object chunk = head();
    chunk["choices"] = json::array{std::move(choice)};
    add(chunk);
  }

  // The token counts travel in a chunk of their own with an empty choices list, so a client must
  // not assume that a first choice exists.
  void usage(json::value usage) {
    json::object chunk = head();
    chunk["choices"] = json::array{};
    chunk["usage"] = std::move(usage);
    add(chunk);
  }

  void done() { frames_.push_back({"data: [DONE]\n\n", delay_ms_}); }

  // Moves the frames out, so it is the last call on a builder.
  std::vector<ScriptFrame> take() { return std::move(frames_); }

 private:
  json::object head() const {
    return json::object{{"id", id_},
                        {"object", "chat.completion.chunk"},
                        {"created", kCreated},
                        {"model", model_}};
  }
  void add(const json::object& chunk) {
    // The blank line ends the server-sent event. Serialized JSON escapes line breaks inside
    // strings, so the payload stays on its one data line.
    frames_.push_back({"data: " + json::serialize(chunk) + "\n\n", delay_ms_});
  }

  std::string id_;
  std::string model_;
  int delay_ms_;
  std::vector<ScriptFrame> frames_;
};

// Content and reasoning deltas shared by the "text" and "tool_calls" kinds.
void add_text_deltas(ChunkBuilder& b, const Members& m) {
  // Reasoning goes out before content, whatever order the script lists them in.
  for (auto& piece : m.pieces("reasoning")) b.delta({{"reasoning", piece}});
  for (auto& piece : m.pieces("content")) b.delta({{"content", piece}});
}

// Both members have three cases. An absent finish_reason sends the kind's default, a string is
// sent as given, and null leaves the closing chunk out. An absent usage sends 10 + 5 = 15 tokens,
// null sends none, and anything else goes out unchecked. reply.cut must already be set, as it
// suppresses the end marker.
void add_ending(ChunkBuilder& b, const Members& m, std::string_view default_finish, ScriptReply& reply) {
  const json::value* finish = m.find("finish_reason");
  if (!finish) {
    b.delta({}, json::string(default_finish));
  } else if (finish->is_string()) {
    b.delta({}, *finish);
  } else if (!finish->is_null()) {
    m.fail("finish_reason must be a string or null");
  }
  const json::value* usage = m.find("usage");
  if (!usage) {
    b.usage(json::object{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}});
  } else if (!usage->is_null()) {
    b.usage(*usage);
  }
  // A cut stream never reaches the end marker.
  if (m.boolean("done", true) && !reply.cut) b.done();
}

std::vector<ScriptFrame> build_text(const Members& m, std::size_t number, ScriptReply& reply) {
  ChunkBuilder b(m, number);
  // The role comes first, in a chunk of its own with empty content, before any text.
  b.delta({{"role", "assistant"}, {"content", ""}});
  add_text_deltas(b, m);
  add_ending(b, m, "stop", reply);
  return b.take();
}

// Each call becomes up to two deltas tied together by index: the first has the id, type and name
// with empty arguments, the second the whole arguments text. A client has to join them by index,
// as with a real stream.
std::vector<ScriptFrame> build_tool_calls(const Members& m, std::size_t number, ScriptReply& reply) {
  const json::value* calls = m.find("calls");
  if (!calls || !calls->is_array() || calls->get_array().empty())
    m.fail("calls must be a non-empty list");
  ChunkBuilder b(m, number);
  b.delta({{"role", "assistant"}, {"content", nullptr}});
  add_text_deltas(b, m);
  std::int64_t index = 0;
  for (const auto& item : calls->get_array()) {
    if (!item.is_object()) m.fail("each call must be an object");
    // Messages count calls from 1, while the streamed index and the default ids count from 0: the
    // second call of reply 2 is "call 2" in an error and "call_2_1" as an id.
    Members c(item.get_object(), m.where() + ", call " + std::to_string(index + 1));
    c.allow_only({"name", "arguments", "id"});
    if (!c.find("name") || !c.find("name")->is_string()) c.fail("name must be a string");
    std::string arguments = "{}";
    if (const json::value* a = c.find("arguments")) {
      // A string is sent exactly as written, so a script can stream arguments that are not valid
      // JSON. Other values are serialized: {"a": 1} becomes the text {"a":1}.
      arguments = a->is_string() ? std::string(a->get_string()) : json::serialize(*a);
    }
    // Ids stay unique over the whole script, as chat histories require.
    std::string id = c.text("id", "call_" + std::to_string(number) + "_" + std::to_string(index));
    json::object first{{"index", index}};
    // An empty id in the script leaves the member out, which gives a call that arrives without
    // one.
    if (!id.empty()) first["id"] = id;
    first["type"] = "function";
    first["function"] = json::object{{"name", c.find("name")->get_string()}, {"arguments", ""}};
    b.delta({{"tool_calls", json::array{std::move(first)}}});
    // With "arguments": "" the call consists of its first delta alone.
    if (!arguments.empty()) {
      json::object rest{{"index", index}, {"function", json::object{{"arguments", arguments}}}};
      b.delta({{"tool_calls", json::array{std::move(rest)}}});
    }
    ++index;
  }
  add_ending(b, m, "tool_calls", reply);
  return b.take();
}

// Reads the shared members before it looks at the kind, so a reply with both a bad header and an
// unknown kind reports the header. A missing kind reads as "" and ends in the kind error.
ScriptReply read_reply(const json::value& value, std::size_t number) {
  std::string where = "reply " + std::to_string(number);
  if (!value.is_object()) throw ScriptError(where + ": must be an object");
  Members m(value.get_object(), where);
  std::string kind = m.text("kind", "");
  ScriptReply reply;
  reply.head_delay_ms = m.integer("head_delay_ms", 0, 0, kMaxDelayMs);
  reply.headers = read_headers(m);
  if (m.find("hold")) {
    reply.hold = m.text("hold", "");
    // The name is looked up in the script's own directory, so a slash, "." and ".." are refused:
    // they would name a directory or a place elsewhere.
    if (reply.hold->empty() || *reply.hold == "." || *reply.hold == ".." ||
        reply.hold->find('/') != std::string::npos) {
      m.fail("hold must be a plain file name");
    }
  }
  if (m.find("path")) {
    reply.path = m.text("path", "");
    // Requests are matched with their query left out, so a path holding "?" could not match any.
    if (!reply.path->starts_with("/") || reply.path->find('?') != std::string::npos) {
      m.fail("path must start with \"/\" and hold no query");
    }
  }
  if (m.find("method")) {
    // Without a path the reply is for chat requests, whose method is already settled as POST.
    if (!reply.path) m.fail("method needs a path");
    reply.method = m.text("method", "");
  }
  if (m.find("user_text")) {
    if (reply.path) m.fail("user_text is for chat replies, which have no path");
    reply.user_text = m.text("user_text", "");
    // Every string contains the empty text, so it would select nothing.
    if (reply.user_text->empty()) m.fail("user_text must not be empty");
  }
  if (kind == "status") {
    m.allow_only({"kind", "hold", "head_delay_ms", "headers", "status", "reason", "body", "body_hex",
                  "cut", "method", "path", "user_text"});
    reply.cut = m.boolean("cut", false);
    reply.kind = ScriptReply::Kind::kStatus;
    if (!m.find("status")) m.fail("status is required");
    // The fallback of 0 lies outside the range but is never used, since the line above requires
    // the member.
    reply.status = m.integer("status", 0, 200, 599);
    // The script may give its own phrase; otherwise a status missing from the table, such as 418,
    // is sent with "Unknown".
    reply.reason = m.text("reason", std::string(reason_phrase(reply.status)));
    if (m.find("body") && m.find("body_hex")) m.fail("use either body or body_hex");
    reply.body = m.find("body_hex") ? decode_hex(m, m.text("body_hex", "")) : m.text("body", "");
    return reply;
  }
  // Joins the members common to the streamed kinds with those of one kind, so a new shared member
  // needs adding in one place here, and separately in the list for "status".
  auto stream_members = [](std::initializer_list<std::string_view> own) {
    std::vector<std::string_view> names = {"kind",     "hold",     "head_delay_ms", "headers",
                                           "delay_ms", "stall_ms", "cut",           "stamp",
                                           "method",   "path",     "user_text"};
    names.insert(names.end(), own);
    return names;
  };
  reply.reason = "OK";
  reply.stall_ms = m.integer("stall_ms", 0, 0, kMaxDelayMs);
  // Must be read before the frames are built, because add_ending looks at it to decide on the end
  // marker.
  reply.cut = m.boolean("cut", false);
  reply.stamp = m.text("stamp", "");
  // An empty stamp means no replacement at all, so one written out in the script is refused rather
  // than ignored.
  if (m.find("stamp") && reply.stamp.empty()) m.fail("stamp must not be empty");
  if (kind == "sse") {
    m.allow_only(stream_members({"frames"}));
    reply.frames = read_raw_frames(m, m.integer("delay_ms", 0, 0, kMaxDelayMs));
  } else if (kind == "text") {
    m.allow_only(
        stream_members({"content", "reasoning", "finish_reason", "usage", "done", "id", "model"}));
    reply.frames = build_text(m, number, reply);
  } else if (kind == "tool_calls") {
    m.allow_only(stream_members(
        {"calls", "content", "reasoning", "finish_reason", "usage", "done", "id", "model"}));
    reply.frames = build_tool_calls(m, number, reply);
  } else {
    m.fail("kind must be \"sse\", \"status\", \"text\" or \"tool_calls\", not " + json_quoted(kind));
  }
  return reply;
}

}  // namespace

Result<std::vector<ScriptReply>> parse_model_script(std::string_view json_text) {
  boost::system::error_code ec;
  json::value root = json::parse(json_text, ec);
  if (ec) return Error("script is not valid JSON: " + ec.message());
  const json::array* list = root.if_array();
  if (root.is_object()) {
    const json::value* replies = root.get_object().if_contains("replies");
    if (root.get_object().size() != 1 || !replies)
      return Error("script object must hold only \"replies\"");
    // Null when "replies" is not a list, which the check below reports together with a root of any
    // other type.
    list = replies->if_array();
  }
  if (!list) return Error("script must be a list of replies or {\"replies\": [...]}");
  std::vector<ScriptReply> out;
  try {
    // The replies read so far give the next one its number: with two in the list, the third is
    // "reply 3". An empty list is accepted and gives an empty script.
    for (const auto& item : *list) out.push_back(read_reply(item, out.size() + 1));
  } catch (const ScriptError& e) {
    return Error(e.what());
  }
  return out;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

}  // namespace brelk::testing
