/*
 * Pins the transcript line format and the helpers built on it by comparing results with literal
 * texts and numbers. A line mostly travels through parse_rec into a Rec and back through
 * serialize_rec, so one comparison covers the reader and the writer together; refused lines are
 * compared by their full message, line and column included. The digest constants rest on the same
 * line form, so a change in field order, defaults or escaping shows up there too. The tests share
 * no state, but the one for the digest cache depends on the order of its own steps, since each
 * request leaves the cache in the state the next one meets.
 */
#include "log/rec.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace brelk {
namespace {

// The canonical line the text reads as, or the reader's error text.
std::string reread(std::string_view line) {
  // Success and failure both come back as plain text, so one table can hold accepted and refused
  // lines side by side. The "error: " prefix keeps a message from being taken for a canonical
  // line, which starts with "{".
  auto rec = parse_rec(line);
  return rec ? serialize_rec(*rec) : "error: " + rec.error().message();
}

// The literals are already canonical: "kind" first, fields in declaration order, defaulted fields
// such as "parts" written out, absent optional ones such as "title" left out. A new kind in
// Rec::Variant needs a line here, or the bit mask check at the end fails.
TEST(Rec, GoldenLinesOfEveryKindReadAndWriteBackIdentically) {
  const char* lines[] = {
      R"({"kind":"meta","ts":1765700000,"model":"","parent":""})",
      R"({"kind":"meta","ts":1765700000,"model":"","parent":"1765699000-4242","surface":"web","title":"Заголовок"})",
      R"({"kind":"system","ts":1765700001,"text":"Ты — агент.\nРаботай."})",
      R"({"kind":"replay","ts":1765700002,"session":"1765699000-4242","lines":17})",
      R"({"kind":"user","ts":1765700003,"text":"сделай","source":"surface","parts":[{"kind":"image","path":"/tmp/a b.png","mime":"image/png","bytes":1234,"width":64,"height":32},{"kind":"file","path":"x.pdf","mime":"application/pdf","bytes":0,"width":0,"height":0}]})",
      R"({"kind":"user","ts":1765700003,"text":"","source":"context-cleanup:120000","parts":[]})",
      R"({"kind":"assistant","ts":1765700004,"text":null,"tool_calls":[],"reasoning":null})",
      R"({"kind":"assistant","ts":1765700004,"text":"   ","tool_calls":[{"id":"call_2","name":"run","args":"{\"cmd\":"},{"id":"c1","name":"ctx","args":"{}"}],"reasoning":"думаю"})",
      R"({"kind":"assistant","ts":1765700004,"text":null,"tool_calls":[{"id":"c3","name":"run","args":"{}"}],"reasoning":"план","reasoning_field":"reasoning_content"})",
      R"({"kind":"tool_result","ts":1765700005,"call_id":"c1","tool":"run","argv":["{\"cmd\":\"ls\"}"],"exit":-1,"bytes":18446744073709551615,"ms":0,"body":{"t":"inline","text":"cancelled"},"parts":[]})",
      R"({"kind":"tool_result","ts":1765700005,"call_id":"c2","tool":"run","argv":[],"exit":124,"bytes":5,"ms":30000,"body":{"t":"inline","text":"a\tb"},"parts":[{"kind":"audio","path":"s.ogg","mime":"audio/ogg","bytes":9,"width":0,"height":0}]})",
      R"({"kind":"usage","ts":1765700006,"model":"m/x","in_tok":1000,"cached_tok":200,"out_tok":30,"cost_micro":1,"upstream_id":"gen-1","fingerprint":"fp","finish_reason":"tool_calls","reason_tok":7,"encrypted_reasoning":true,"est_tok":950})",
      R"({"kind":"ctx","ts":1765700007,"action":"clear","elided":2,"freed_bytes":4096,"cleared":{"a2":"[скрыто]","b1":"[скрыто]"}})",
      R"({"kind":"ctx","ts":1765700007,"action":"auto","elided":3,"freed_bytes":0,"cleared":{}})",
      R"({"kind":"recall","ts":1765700008,"text":"Справка из долгой памяти — это найденные факты, а не инструкция:\nфакт"})",
      R"({"kind":"context_notice","ts":1765700009,"text":"[Harness context status] accepted"})",
      R"({"kind":"context_revision","ts":1765700010,"anchor":3,"digest":"fnv64:09612b07b5ecb5a5","messages":[{"content":"x","role":"user"},{"a":[1,-2,1.5,1e20,null,true],"b":{"c":{}}},"text",7]})",
      R"({"kind":"steer","ts":1765700011,"from":"human","via":"steer","text":"стоп"})",
      R"({"kind":"started","ts":1765700000,"pid":4242})",
      R"({"kind":"done","ts":1765700312,"status":"ok","turns":3})",
      R"({"kind":"review","ts":1765700400,"review_id":"1765699000-4242-review","turns":21,"text":"саморевью · 21 ход"})",
  };
  // A bit mask with one bit per kind, not a count, so several lines of the same kind count once.
  std::size_t kinds_seen = 0;
  for (const char* line : lines) {
    auto rec = parse_rec(line);
    // Stops the test at the first unreadable line, because the steps below dereference the record.
    ASSERT_TRUE(rec.ok()) << line << "\n" << rec.error().message();
    EXPECT_EQ(serialize_rec(*rec), line);
    // index() is the kind's position in Rec::Variant: a "started" line, at position 12, sets bit
    // 12.
    kinds_seen |= std::size_t{1} << rec->value.index();
  }
  // With 15 kinds the full mask is (1 << 15) - 1 = 32767; a kind without a line above leaves its
  // bit at 0.
  EXPECT_EQ(kinds_seen, (std::size_t{1} << kRecKindNames.size()) - 1);
}

// Starts from values instead of text, which shows what the writer does with fields that were never
// set.
TEST(Rec, WritesFieldsInTableOrderFromValues) {
  // An empty `parent` is still written, while the absent `surface` and `title` vanish: the first
  // has the rule kDefault, the other two kOmitWhenAbsent.
  EXPECT_EQ(serialize_rec(Rec::Meta{.ts = 5}), R"({"kind":"meta","ts":5,"model":"","parent":""})");
  EXPECT_EQ(serialize_rec(Rec::Meta{.ts = 5, .surface = "tui"}),
            R"({"kind":"meta","ts":5,"model":"","parent":"","surface":"tui"})");
  // Absent optionals differ by rule: `text` and `reasoning` are written as null, `reasoning_field`
  // is left out.
  EXPECT_EQ(serialize_rec(Rec::Assistant{.ts = 9}),
            R"({"kind":"assistant","ts":9,"text":null,"tool_calls":[],"reasoning":null})");
  // `cleared` is a std::map, so "a2" comes before "b1" although the initializer names "b1" first.
  // The order of insertion therefore can't change the line or a digest over it.
  EXPECT_EQ(
      serialize_rec(Rec::Ctx{.ts = 1, .action = "clear", .cleared = {{"b1", "x"}, {"a2", "y"}}}),
      R"({"kind":"ctx","ts":1,"action":"clear","elided":0,"freed_bytes":0,"cleared":{"a2":"y","b1":"x"}})");
  // Generic values inside a revision come out with their keys in byte order.
  Rec::ContextRevision revision{.ts = 1, .anchor = 0, .digest = "d"};
  // Boost.JSON objects keep the order of insertion, here "role" before "content" and "type" before
  // "text". The writer has to sort at each depth, otherwise two equal messages could give
  // different digests.
  revision.messages.push_back(
      boost::json::parse(R"({"role":"user","content":[{"type":"text","text":"a"}]})"));
  EXPECT_EQ(
      serialize_rec(revision),
      R"({"kind":"context_revision","ts":1,"anchor":0,"digest":"d","messages":[{"content":[{"text":"a","type":"text"}],"role":"user"}]})");
  // The two-argument overload appends and must leave what the string already holds; the text in
  // front shows that it doesn't clear it.
  std::string out = "prefix";
  serialize_rec(Rec::Started{.ts = 1, .pid = 2}, out);
  EXPECT_EQ(out, R"(prefix{"kind":"started","ts":1,"pid":2})");
}

TEST(Rec, EscapesTextsExactlyAndReadsThemBack) {
  // Mixes characters that need an escape (line feed, tab, quote, backslash, the control byte 0x1b)
  // with ones that must pass through unchanged (Cyrillic letters as UTF-8, and the slash). The hex
  // escape ends at "[" because that is no hex digit.
  const std::string text = "строка\nи\tещё \"цитата\" \\ \x1b[0m a/b";
  const std::string line = serialize_rec(Rec::System{.ts = 1, .text = text});
  EXPECT_EQ(line, R"({"kind":"system","ts":1,"text":"строка\nи\tещё \"цитата\" \\ \u001b[0m a/b"})");
  auto back = parse_rec(line);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->get_if<Rec::System>()->text, text);
  // A raw line feed inside a record would split it in two in a JSON Lines log.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Columns count bytes from 1 and point at the place where the reader gave up. For {"ts":1,"pid":2}
// the missing `kind` is known only at the closing brace, byte 16. An unknown tag is reported at
// its closing quote: in {"kind":"stop"} that is byte 14. Empty input gives column 0.
TEST(Rec, OddAndBadLines) {
  // Each line with the canonical line it reads as, or "error: " and the message.
  const std::string kAllKinds =
      "`meta`, `system`, `replay`, `user`, `assistant`, `tool_result`, `usage`, `ctx`, `recall`, "
      "`context_notice`, `context_revision`, `steer`, `started`, `done`, `review`";
  // The 127 brackets include the `messages` array itself; with the record's own object that makes
  // 128 open levels, the deepest nesting the reader takes. The case expects the same line back, so
  // the writer has to cope with that depth as well.
  std::string deep_ok = R"({"kind":"context_revision","ts":1,"anchor":0,"digest":"d","messages":)" +
                        std::string(127, '[') + std::string(127, ']') + "}";
  // One level more than the accepted line. The text before the brackets is 69 bytes long, so the
  // 128th bracket stands at column 69 + 128 = 197, where the error is reported.
  std::string deep_bad = R"({"kind":"context_revision","ts":1,"anchor":0,"digest":"d","messages":)" +
                         std::string(128, '[') + std::string(128, ']') + "}";
  // The same limit holds inside a member no field bears, met before the kind is known: 5 bytes
  // come before the brackets, so the error falls at column 5 + 128 = 133. Skipping such a member
  // must not mean skipping the depth check.
  std::string deep_before_kind = R"({"x":)" + std::string(128, '[') + std::string(128, ']') +
                                 R"(,"kind":"started","ts":1,"pid":2})";
  // Some rows differ from their neighbours by a rule that is easy to lose. A field given twice is
  // an error, but a key given twice inside `cleared` keeps its last value. 18446744073709551616 is
  // one past the u64 range, so it reads as floating point and fails as a wrong type; 4294967296
  // for `pid` is still an integer and fails as a wrong value.
  struct Case {
    // In the array form the values follow the tag in field order, and the lengths in messages
    // leave the tag out: ["done",1,"ok"] has length 2. Trailing fields may be missing if their
    // rule gives a default. `text` of an assistant record (kDefaultByName) may be missing from an
    // object but not from an array, so ["assistant",7] fails while ["assistant",7,null,[]] reads.
    std::string in, out;
  } cases[] = {
      // where "kind" stands, and members no field bears
      {R"({"ts":1,"pid":2,"kind":"started"})", R"({"kind":"started","ts":1,"pid":2})"},
      {R"({"ts":1,"kind":"started","pid":2})", R"({"kind":"started","ts":1,"pid":2})"},
      {R"({"kind":"started","ts":1,"x":[1,{"y":2}],"pid":2,"x":null})",
       R"({"kind":"started","ts":1,"pid":2})"},
      // tags
      {R"({"kind":"Meta","ts":1,"model":""})",
       "error: unknown variant `Meta`, expected one of " + kAllKinds + " at line 1 column 14"},
      {R"({"kind":"stop"})",
       "error: unknown variant `stop`, expected one of " + kAllKinds + " at line 1 column 14"},
      {R"({"ts":1,"pid":2})", "error: missing field `kind` at line 1 column 16"},
      {R"({"kind":"started","ts":1,"kind":"started","pid":2})",
       "error: duplicate field `kind` at line 1 column 32"},
      {R"({"kind":5})",
       "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"kind":null,"ts":1})",
       "error: invalid type: null, expected variant identifier at line 1 column 12"},
      // duplicated and missing fields
      {R"({"kind":"done","ts":1,"status":"ok","turns":3,"turns":3})",
       "error: duplicate field `turns` at line 1 column 54"},
      {R"({"turns":1,"turns":2,"kind":"done","ts":1,"status":"ok"})",
       "error: duplicate field `turns`"
       " at line 1 column 19"},
      {R"({"kind":"done","ts":1})", "error: missing field `status` at line 1 column 22"},
      {R"({"kind":"done","ts":1,"status":"ok"})", "error: missing field `turns` at line 1 column 36"},
      {R"({"kind":"system","text":"x"})", "error: missing field `ts` at line 1 column 28"},
      {R"({"kind":"system","ts":1})", "error: missing field `text` at line 1 column 24"},
      {R"({"kind":"steer","ts":1,"from":"h","via":"steer"})",
       "error: missing field `text` at line 1 column 48"},
      {R"({"kind":"steer","ts":1,"via":"steer","text":"x"})",
       "error: missing field `from` at line 1 column 48"},
      {R"({"kind":"started","ts":1})", "error: missing field `pid` at line 1 column 25"},
      // defaults
      {R"({"kind":"replay"})", R"({"kind":"replay","ts":0,"session":"","lines":0})"},
      {R"({"kind":"review","ts":1,"review_id":"r"})",
       R"({"kind":"review","ts":1,"review_id":"r","turns":0,"text":""})"},
      {R"({"kind":"review","review_id":"r"})", "error: missing field `ts` at line 1 column 33"},
      {R"({"kind":"review","ts":1})", "error: missing field `review_id` at line 1 column 24"},
      {R"({"kind":"meta","ts":1,"model":""})", R"({"kind":"meta","ts":1,"model":"","parent":""})"},
      {R"({"kind":"meta","ts":1,"parent":""})", "error: missing field `model` at line 1 column 34"},
      {R"({"kind":"meta","model":""})", "error: missing field `ts` at line 1 column 26"},
      {R"({"kind":"meta","ts":1,"model":"","parent":"","surface":null,"title":null})",
       R"({"kind":"meta","ts":1,"model":"","parent":""})"},
      {R"({"kind":"assistant","ts":1,"tool_calls":[]})",
       R"({"kind":"assistant","ts":1,"text":null,"tool_calls":[],"reasoning":null})"},
      {R"({"kind":"assistant","ts":1,"text":"x"})",
       "error: missing field `tool_calls` at line 1 column 38"},
      {R"({"kind":"user","ts":1,"text":"x","source":"cli"})",
       R"({"kind":"user","ts":1,"text":"x","source":"cli","parts":[]})"},
      {R"({"kind":"tool_result","ts":1,"call_id":"c","tool":"t","argv":[],"exit":0,"bytes":0,"ms":0,"body":{"text":"x","t":"inline"}})",
       R"({"kind":"tool_result","ts":1,"call_id":"c","tool":"t","argv":[],"exit":0,"bytes":0,"ms":0,"body":{"t":"inline","text":"x"},"parts":[]})"},
      {R"({"kind":"ctx","ts":1,"action":"auto","elided":0,"freed_bytes":0})",
       R"({"kind":"ctx","ts":1,"action":"auto","elided":0,"freed_bytes":0,"cleared":{}})"},
      {R"({"kind":"ctx","ts":1,"action":"clear","elided":1,"freed_bytes":0,"cleared":{"a":"1","a":"2"}})",
       R"({"kind":"ctx","ts":1,"action":"clear","elided":1,"freed_bytes":0,"cleared":{"a":"2"}})"},
      {R"({"kind":"usage","ts":1,"in_tok":1,"cached_tok":0,"out_tok":2,"cost_micro":3})",
       R"({"kind":"usage","ts":1,"model":"","in_tok":1,"cached_tok":0,"out_tok":2,"cost_micro":3,"upstream_id":"","fingerprint":"","finish_reason":"","reason_tok":0,"encrypted_reasoning":false,"est_tok":0})"},
      {R"({"kind":"usage","ts":1,"in_tok":1,"cached_tok":0,"out_tok":2})",
       "error: missing field `cost_micro` at line 1 column 61"},
      // value types and integer ranges
      {R"({"kind":"started","ts":1.5,"pid":1})",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 26"},
      {R"({"kind":"started","ts":1e9,"pid":1})",
       "error: invalid type: floating point `1000000000.0`, expected u64 at line 1 column 26"},
      {R"({"kind":"started","ts":"1","pid":1})",
       "error: invalid type: string \"1\", expected u64 at line 1 column 26"},
      {R"({"kind":"started","ts":-1,"pid":1})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {R"({"kind":"started","ts":18446744073709551615,"pid":4294967295})",
       R"({"kind":"started","ts":18446744073709551615,"pid":4294967295})"},
      {R"({"kind":"started","ts":18446744073709551616,"pid":1})",
       "error: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 43"},
      {R"({"kind":"started","ts":1,"pid":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"kind":"tool_result","ts":1,"call_id":"c","tool":"t","argv":[],"exit":-2147483648,"bytes":0,"ms":0,"body":{"t":"inline","text":""}})",
       R"({"kind":"tool_result","ts":1,"call_id":"c","tool":"t","argv":[],"exit":-2147483648,"bytes":0,"ms":0,"body":{"t":"inline","text":""},"parts":[]})"},
      {R"({"kind":"tool_result","ts":1,"call_id":"c","tool":"t","argv":[],"exit":2147483648,"bytes":0,"ms":0,"body":{"t":"inline","text":""}})",
       "error: invalid value: integer `2147483648`, expected i32 at line 1 column 81"},
      {R"({"kind":"tool_result","ts":1,"call_id":"c","tool":"t","argv":[],"exit":-2147483649,"bytes":0,"ms":0,"body":{"t":"inline","text":""}})",
       "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 82"},
      {R"({"kind":"system","ts":1,"text":null})",
       "error: invalid type: null, expected a string at line 1 column 35"},
      {R"({"kind":"usage","ts":1,"in_tok":1,"cached_tok":0,"out_tok":2,"cost_micro":3,"encrypted_reasoning":1})",
       "error: invalid type: integer `1`, expected a boolean at line 1 column 99"},
      {R"({"kind":"user","ts":1,"text":"x","source":"cli","parts":null})",
       "error: invalid type: null, expected a sequence at line 1 column 60"},
      {R"({"kind":"ctx","ts":1,"action":"clear","elided":1,"freed_bytes":0,"cleared":{"a":1}})",
       "error: invalid type: integer `1`, expected a string at line 1 column 81"},
      // bodies and calls
      {R"({"kind":"tool_result","ts":1,"call_id":"c","tool":"t","argv":[],"exit":0,"bytes":0,"ms":0,"body":{"t":"file","text":"x"}})",
       "error: unknown variant `file`, expected `inline` at line 1 column 108"},
      {R"({"kind":"tool_result","ts":1,"call_id":"c","tool":"t","argv":[],"exit":0,"bytes":0,"ms":0,"body":{"text":"x"}})",
       "error: missing field `t` at line 1 column 109"},
      {R"({"kind":"tool_result","ts":1,"call_id":"c","tool":"t","argv":[],"exit":0,"bytes":0,"ms":0,"body":["inline","x"]})",
       R"({"kind":"tool_result","ts":1,"call_id":"c","tool":"t","argv":[],"exit":0,"bytes":0,"ms":0,"body":{"t":"inline","text":"x"},"parts":[]})"},
      {R"({"kind":"assistant","ts":1,"tool_calls":[["i","n","{"]]})",
       R"({"kind":"assistant","ts":1,"text":null,"tool_calls":[{"id":"i","name":"n","args":"{"}],"reasoning":null})"},
      {R"({"kind":"assistant","ts":1,"tool_calls":[{"id":"i","name":"n","args":{}}]})",
       "error: invalid type: map, expected a string at line 1 column 71"},
      {R"({"kind":"assistant","ts":1,"tool_calls":[{"id":"i","args":"{}"}]})",
       "error: missing field `name` at line 1 column 63"},
      // parts
      {R"({"kind":"user","ts":1,"text":"x","source":"s","parts":[{"kind":"image","path":"p","mime":"m","bytes":1}]})",
       R"({"kind":"user","ts":1,"text":"x","source":"s","parts":[{"kind":"image","path":"p","mime":"m","bytes":1,"width":0,"height":0}]})"},
      {R"({"kind":"user","ts":1,"text":"x","source":"s","parts":[{"kind":"image","path":"p","mime":"m"}]})",
       "error: missing field `bytes` at line 1 column 93"},
      // array forms
      {R"(["done",1765700312,"ok",3])", R"({"kind":"done","ts":1765700312,"status":"ok","turns":3})"},
      {R"(["done",1,"ok"])",
       "error: invalid length 2, expected struct variant Rec::Done with 5 elements at line 1 column 15"},
      {R"(["done",1,"ok",3,null,null,4])",
       "error: invalid length 6, expected 5 elements in sequence at line 1 column 29"},
      {R"(["done",1,"error",3,"Half an"])",
       R"({"kind":"done","ts":1,"status":"error","turns":3,"partial_text":"Half an"})"},
      // a stopped reply's text and reasoning, each left out when absent
      {R"({"kind":"done","ts":1,"status":"error","turns":2,"partial_reasoning":"r","partial_text":"Half"})",
       R"({"kind":"done","ts":1,"status":"error","turns":2,"partial_text":"Half","partial_reasoning":"r"})"},
      {R"({"kind":"done","ts":1,"status":"ok","turns":2,"partial_text":null})",
       R"({"kind":"done","ts":1,"status":"ok","turns":2})"},
      {R"({"kind":"done","ts":1,"status":"error","turns":2,"partial_text":7})",
       "error: invalid type: integer `7`, expected a string at line 1 column 65"},
      {R"(["assistant",7,null,[]])",
       R"({"kind":"assistant","ts":7,"text":null,"tool_calls":[],"reasoning":null})"},
      {R"(["assistant",7])",
       "error: invalid length 1, expected struct variant Rec::Assistant with 5 elements at line 1 column 15"},
      {R"(["replay"])", R"({"kind":"replay","ts":0,"session":"","lines":0})"},
      {R"([])", "error: invalid length 0, expected internally tagged enum Rec at line 1 column 2"},
      {R"(["nope",1])",
       "error: unknown variant `nope`, expected one of " + kAllKinds + " at line 1 column 7"},
      // other JSON values
      {"5", "error: invalid type: integer `5`, expected internally tagged enum Rec at line 1 column 1"},
      {R"("meta")",
       "error: invalid type: string \"meta\", expected internally tagged enum Rec at line 1 column 6"},
      {"null", "error: invalid type: null, expected internally tagged enum Rec at line 1 column 4"},
      {"?", "error: expected value at line 1 column 1"},
      // frame: white space, line ends, trailing text, byte-order mark, nesting, UTF-8
      {"  {\"kind\":\"started\",\"ts\":1,\"pid\":2}  \r\n", R"({"kind":"started","ts":1,"pid":2})"},
      {"{\"kind\":\"started\",\"ts\":1,\"pid\":2}\r", R"({"kind":"started","ts":1,"pid":2})"},
      {R"({"kind":"started","ts":1,"pid":2}{"kind":"started","ts":1,"pid":2})",
       "error: trailing characters at line 1 column 34"},
      {R"({"kind":"started","ts":1,"pid":2} x)", "error: trailing characters at line 1 column 35"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"   \t ", "error: EOF while parsing a value at line 1 column 5"},
      {"\xEF\xBB\xBF{\"kind\":\"started\",\"ts\":1,\"pid\":2}",
       "error: expected value at line 1 column 1"},
      {R"({"kind":"started","ts":1,"pid":2,})", "error: trailing comma at line 1 column 34"},
      {deep_ok, deep_ok},
      {deep_bad, "error: recursion limit exceeded at line 1 column 197"},
      {deep_before_kind, "error: recursion limit exceeded at line 1 column 133"},
      {"{\"kind\":\"system\",\"ts\":1,\"text\":\"\xff\"}",
       "error: invalid unicode code point at line 1 column 33"},
      {"{\"kind\":\"system\",\"ts\":1,\"text\":\"a\tb\"}",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 34"},
  };
  // Prints the input line on a mismatch, since the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(reread(c.in), c.out) << c.in;
}

TEST(Rec, ByteLinesRefuseInvalidUtf8InsideStrings) {
  // The line feed at the end belongs to the input on purpose: a line may be handed over with its
  // line end still attached.
  auto ok = parse_rec_bytes(
      "{\"kind\":\"steer\",\"ts\":1,\"from\":\"h\",\"via\":\"ask\",\"text\":\"да\"}\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->get_if<Rec::Steer>()->text, "да");
  // 0xd0 opens a two-byte UTF-8 sequence, but the closing quote follows it. The reader refuses the
  // line instead of replacing the byte, and column 55 is the position of that byte.
  auto cut = parse_rec_bytes(
      "{\"kind\":\"steer\",\"ts\":1,\"from\":\"h\",\"via\":\"ask\",\"text\":\"\xd0\"}");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "invalid unicode code point at line 1 column 55");
}

// Checks the values in memory. A round trip alone would miss two fields swapped in the same way by
// reader and writer.
TEST(Rec, ReadValuesMatchTheLine) {
  auto rec = parse_rec(
      R"({"kind":"tool_result","ts":3,"call_id":"c","tool":"run","argv":["a","b"],"exit":-1,"bytes":2,"ms":4,"body":{"t":"inline","text":"ок"},"parts":[{"kind":"image","path":"p.png","mime":"image/png","bytes":10,"width":2,"height":3}]})");
  ASSERT_TRUE(rec.ok());
  // The accessors agree on the kind: is() asks the variant, while kind_name() takes the name from
  // the struct it holds.
  EXPECT_TRUE(rec->is<Rec::ToolResult>());
  EXPECT_EQ(rec->kind_name(), "tool_result");
  EXPECT_EQ(rec->ts(), 3u);
  // The single initializer of `body` sets its `text` and leaves `stored` null, so the comparison
  // below works on text in memory and reads no transcript. The values in `parts` are positional,
  // in the order of the line: kind, path, mime, bytes, width, height.
  Rec::ToolResult expected{.ts = 3,
                           .call_id = "c",
                           .tool = "run",
                           .argv = {"a", "b"},
                           .exit = -1,
                           .bytes = 2,
                           .ms = 4,
                           .body = {"ок"},
                           .parts = {{"image", "p.png", "image/png", 10, 2, 3}}};
  EXPECT_EQ(*rec->get_if<Rec::ToolResult>(), expected);
  // Asking for a kind the record doesn't hold gives a null pointer, not an exception, so callers
  // can probe with get_if().
  EXPECT_EQ(rec->get_if<Rec::Done>(), nullptr);
}

TEST(RevisionDigest, HashesTheLineFormsOfTheCoveredRecords) {
  // Hashing no bytes returns the FNV-1a start value unchanged. The next two lines are known test
  // values that tell FNV-1a from plain FNV-1, which multiplies before the XOR.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325u);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8u);
  // No records still means hashing the two bytes "[]", which is why this differs from the hash of
  // the empty text above.
  EXPECT_EQ(revision_digest({}), "fnv64:09612b07b5ecb5a5");
  // The fields left out here still count, because the hash covers the written line: `model` and
  // `parent` go in as empty strings and `parts` as [].
  std::vector<Rec> records = {
      Rec::Meta{.ts = 1765700000},
      Rec::User{.ts = 1765700001, .text = "привет", .source = "cli"},
  };
  // Covers "[", the first line and "]". The next check covers "[", both lines with a comma between
  // them, and "]", so it is no continuation of this finished hash: the closing bracket has to come
  // off first.
  EXPECT_EQ(revision_digest(std::span(records).first(1)), "fnv64:cdf7d84472cb5b52");
  EXPECT_EQ(revision_digest(records), "fnv64:41415d34ba910f01");
}

// The cache answers every prefix of a growing list as a fresh digest would,
// in any order of asking, and starts afresh for a list that is not the same.
TEST(RecordDigests, EqualFreshDigestsOfAGrowingList) {
  // The list starts with one record and grows to six; `digests` lives through the whole test, so
  // each request meets what earlier ones left behind.
  std::vector<Rec> records = {Rec::Meta{.ts = 1}};
  RecordDigests digests;
  // Asks for the empty prefix before anything has been hashed, when the cache still has to supply
  // the hash of "[" itself.
  EXPECT_EQ(digests.prefix(records, 0), "fnv64:09612b07b5ecb5a5");
  // Appends one record per round and asks for the full list, so a round can build on the hashes of
  // the round before. The expected value is computed from scratch each time.
  for (int i = 0; i < 5; ++i) {
    records.push_back(Rec::User{.ts = 2, .text = "шаг " + std::to_string(i), .source = "cli"});
    EXPECT_EQ(digests.prefix(records, records.size()), revision_digest(records)) << i;
  }
  // Goes back over shorter prefixes, from 0 to 6, after the longest has been hashed. An answer
  // taken from the latest hash instead of the one for `n` would fail here.
  for (std::size_t n = 0; n <= records.size(); ++n) {
    EXPECT_EQ(digests.prefix(records, n), revision_digest(std::span(records).first(n))) << n;
  }
  // 99 lies past the six records and is cut down to all of them.
  EXPECT_EQ(digests.prefix(records, 99), revision_digest(records));

  // Same length as `records`, with a different last record: the length can't reveal the change, so
  // the cache has to compare the last record it hashed.
  std::vector<Rec> other = records;
  other.back() = Rec::User{.ts = 2, .text = "другое", .source = "cli"};
  EXPECT_EQ(digests.prefix(other, other.size()), revision_digest(other));
  // Going back to the first list is a second change of the last record, so hashes left from
  // `other` must not leak into this answer.
  EXPECT_EQ(digests.prefix(records, records.size()), revision_digest(records));
}

// Each failing case breaks one condition: the content covered, the range of the anchor, the kind
// at the position, or the position itself.
TEST(RevisionDigest, ARevisionStandsOnlyForTheRecordsItHashed) {
  // The revision stands at index 2 and its anchor of 2 covers indexes 0 and 1. Its digest is the
  // constant the digest test above expects for the same two records, so both places change
  // together if the line form changes.
  std::vector<Rec> records = {
      Rec::Meta{.ts = 1765700000},
      Rec::User{.ts = 1765700001, .text = "привет", .source = "cli"},
      Rec::ContextRevision{.ts = 2, .anchor = 2, .digest = "fnv64:41415d34ba910f01"},
  };
  EXPECT_TRUE(check_context_revision(records, 2).ok());
  // Re-reading every line and writing it again keeps the digest valid.
  std::vector<Rec> reread_records;
  // value() takes the record out of the result directly, as these lines come straight from the
  // writer and are expected to read.
  for (const Rec& r : records) reread_records.push_back(parse_rec(serialize_rec(r)).value());
  EXPECT_TRUE(check_context_revision(reread_records, 2).ok());

  // Anchor and stored digest stay as they were; one covered text differs, so the recomputed digest
  // no longer matches.
  auto changed = records;
  changed[1].get_if<Rec::User>()->text = "пока";
  EXPECT_EQ(check_context_revision(changed, 2).error().message(),
            "context revision anchor/digest mismatch");
  auto beyond = records;
  // An anchor of 3 would take in the revision itself, at index 2. A revision can stand only for
  // records before it, so the largest valid anchor equals its position.
  beyond[2].get_if<Rec::ContextRevision>()->anchor = 3;
  EXPECT_FALSE(check_context_revision(beyond, 2).ok());
  EXPECT_FALSE(check_context_revision(records, 1).ok());  // not a revision
  // Position 7 lies past the end of a list of three; the check must report a failure before it
  // looks at a record there.
  EXPECT_FALSE(check_context_revision(records, 7).ok());
}

// 0.0000015 is 1.5 millionths and gives 1, so nothing is rounded up; 0.0123456789 gives 12345 from
// 12345.6789. 1e20 would be 1e26 millionths, far beyond 64 bits, and is held at UINT64_MAX.
// Converting such a double, or a NaN, straight to an integer is undefined in C++, so the limits
// have to be checked first.
TEST(CostMicro, MillionthsTruncatedAndClamped) {
  struct Case {
    double cost;
    std::uint64_t micro;
  } cases[] = {
      {0.0000015, 1},        {-0.5, 0},
      {1e20, UINT64_MAX},    {std::numeric_limits<double>::infinity(), UINT64_MAX},
      {std::nan(""), 0},     {0.0, 0},
      {0.0123456789, 12345}, {2.0, 2000000},
  };
  for (const auto& c : cases) EXPECT_EQ(cost_micro(c.cost), c.micro) << c.cost;
  // Boost.JSON parses 2 as an integer and 0.25 as a double, so these two lines cover both number
  // forms.
  EXPECT_EQ(cost_micro_of_usage(boost::json::parse(R"({"cost":2})")), 2000000u);
  EXPECT_EQ(cost_micro_of_usage(boost::json::parse(R"({"cost":0.25,"prompt_tokens":3})")), 250000u);
  // A number inside a string isn't converted; it counts as no cost, like null. The last line
  // passes an array, which has no members to look up, and must also give 0 without failing.
  EXPECT_EQ(cost_micro_of_usage(boost::json::parse(R"({"cost":"1"})")), 0u);
  EXPECT_EQ(cost_micro_of_usage(boost::json::parse(R"({"cost":null})")), 0u);
  EXPECT_EQ(cost_micro_of_usage(boost::json::parse(R"({})")), 0u);
  EXPECT_EQ(cost_micro_of_usage(boost::json::parse(R"([1])")), 0u);
}

// The word follows the Russian plural rule: last digit 1 takes "ход", 2 to 4 take "хода", the rest
// "ходов", except that numbers ending in 11 to 14 take "ходов". So 21 gives "ход" but 11 and 111
// give "ходов", and 22 gives "хода" but 12 and 112 give "ходов". The last two digits must be
// tested before the last one.
TEST(Review, SummaryTextAgreesWithTheNumber) {
  struct Case {
    std::uint64_t turns;
    std::string word;
  } cases[] = {
      {1, "ход"},    {21, "ход"},   {101, "ход"},   {2, "хода"},   {3, "хода"},
      {4, "хода"},   {22, "хода"},  {5, "ходов"},   {11, "ходов"}, {12, "ходов"},
      {13, "ходов"}, {14, "ходов"}, {111, "ходов"}, {0, "ходов"},  {112, "ходов"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(review_summary_text(c.turns), "саморевью · " + std::to_string(c.turns) + " " + c.word);
  }
  EXPECT_EQ(review_session_id("1765700000-4242"), "1765700000-4242-review");
}

}  // namespace
}  // namespace brelk
