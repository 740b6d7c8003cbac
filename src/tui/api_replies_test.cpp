/*
 * Pins down how strictly reply bodies are read and which error text results. Tables of bodies go
 * through error_status_text, read_reply and read_json_reply, and transcript messages go through a
 * test helper. Records ignore members they don't know but refuse duplicates, wrong types and
 * trailing text, whereas a free JSON value may repeat a key. Error cases mostly compare a fragment
 * or prefix, so the rest of the parser's wording can change.
 */
#include "tui/api_replies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/api/whole_texts.h"

namespace brelk {
namespace {

using testing::deserialize_transcript_message;
using ::testing::HasSubstr;

// A body counts as an envelope only if it is one whole JSON object with a string code and a string
// message, each given once. Surrounding white space, member order and extra members don't matter.
// A missing message, a numeric code, a repeated code or trailing text makes the function fall back
// to the status line with the raw body.
TEST(ErrorStatusText, EnvelopeOrStatusWithTheBody) {
  struct Case {
    long status;
    std::string body;
    std::string text;
  } cases[] = {
      {404, R"({"error":{"code":"not_found","message":"session not found"}})",
       "not_found: session not found"},
      {409, " \n{\"error\":{\"message\":\"m\",\"code\":\"c\"}}\r\n\t", "c: m"},
      // Members beyond the envelope's, at either level, are skipped.
      {400, R"({"trace":[1,{"a":null}],"error":{"code":"bad","detail":{"x":1},"message":"плохо"}})",
       "bad: плохо"},
      {502, "<html><body>Bad gateway</body></html>",
       "HTTP 502 Bad Gateway: <html><body>Bad gateway</body></html>"},
      {500, R"({"error":{"code":"internal"}})",
       R"(HTTP 500 Internal Server Error: {"error":{"code":"internal"}})"},
      {500, R"({"error":{"code":1,"message":"m"}})",
       R"(HTTP 500 Internal Server Error: {"error":{"code":1,"message":"m"}})"},
      {409, R"({"error":{"code":"a","message":"b"}} x)",
       R"(HTTP 409 Conflict: {"error":{"code":"a","message":"b"}} x)"},
      {409, R"({"error":{"code":"a","code":"b","message":"c"}})",
       R"(HTTP 409 Conflict: {"error":{"code":"a","code":"b","message":"c"}})"},
      {401, "[]", "HTTP 401 Unauthorized: []"},
      {503, "", "HTTP 503 Service Unavailable: "},
      {502, "\xff<p>\xd0", "HTTP 502 Bad Gateway: \xef\xbf\xbd<p>\xef\xbf\xbd"},
      {599, "x", "HTTP 599 <unknown status code>: x"},
  };
  // In the "\xff<p>\xd0" case the stray byte and the unfinished two-byte character at the end each
  // become one U+FFFD. Status 599 has no standard reason phrase, so a placeholder stands in its
  // place.
  for (const auto& c : cases) EXPECT_EQ(error_status_text(c.status, c.body), c.text) << c.body;
}

TEST(TranscriptMessageReader, MembersAbsentNullOrGiven) {
  // The unknown member "later" holds a nested value, which has to be skipped whole for the reading
  // to go on.
  auto m = deserialize_transcript_message(
      R"({"seq": 7, "role": "tool", "ts": 1700000000, "exit": -1, "name": "run", "later": {"x": [1, 2]},
          "content": null, "reasoning": null, "tool_calls": null})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->seq, 7u);
  EXPECT_EQ(m->role, "tool");
  EXPECT_EQ(m->ts, 1700000000u);
  EXPECT_EQ(m->exit, -1);
  EXPECT_EQ(m->name, "run");
  // The first three were given as null and the last two not at all; both read as absent.
  EXPECT_FALSE(m->content || m->reasoning || m->tool_calls || m->tool_call_id || m->source);

  // Members come in a different order, and the numbers sit at their limits: 2^64-1 for seq and
  // 2^31-1 for exit. A detour through double would lose the former.
  auto full = deserialize_transcript_message(
      R"({"source": "surface", "tool_call_id": "c1", "tool_calls": [{"id": "c1"}, 2, null], "reasoning": "r",
          "content": "текст", "role": "assistant", "ts": 0, "seq": 18446744073709551615, "exit": 2147483647})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->seq, UINT64_MAX);
  EXPECT_EQ(full->content, "текст");
  EXPECT_EQ(full->reasoning, "r");
  ASSERT_TRUE(full->tool_calls);
  // Elements are not checked for their type: the object, the number and the null all count.
  EXPECT_EQ(full->tool_calls->size(), 3u);
  EXPECT_EQ(full->tool_call_id, "c1");
  EXPECT_EQ(full->exit, INT32_MAX);
  EXPECT_EQ(full->source, "surface");
}

// The exit values lie one step outside the 32-bit range at either end. 1e3 is a whole number in
// value, but its notation makes it a float, so u64 refuses it. A null content still counts as
// given, which makes the second one a duplicate.
TEST(TranscriptMessageReader, RefusesWhatBreaksTheRules) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"seq": 1, "role": "user"})", "missing field `ts`"},
      {R"({"role": "user", "ts": 1})", "missing field `seq`"},
      {R"({"seq": 1, "ts": 1})", "missing field `role`"},
      {R"({"seq": 1, "role": "user", "ts": 1, "role": "tool"})", "duplicate field `role`"},
      {R"({"seq": 1, "role": "user", "ts": 1, "content": null, "content": "x"})",
       "duplicate field `content`"},
      {R"({"seq": 1, "role": "user", "ts": 1, "exit": 2147483648})", "i32"},
      {R"({"seq": 1, "role": "user", "ts": 1, "exit": -2147483649})", "i32"},
      {R"({"seq": -1, "role": "user", "ts": 1})", "u64"},
      {R"({"seq": 1.5, "role": "user", "ts": 1})", "u64"},
      {R"({"seq": 1, "role": "user", "ts": 1e3})", "u64"},
      {R"({"seq": 1, "role": 5, "ts": 1})", "invalid type"},
      {R"({"seq": 1, "role": "user", "ts": 1, "content": 5})", "invalid type"},
      {R"({"seq": 1, "role": "user", "ts": 1, "tool_calls": {}})", "invalid type"},
      {R"({"seq": 1, "role": "user", "ts": 1, "name": true})", "invalid type"},
      {R"({"seq": 1, "role": "user", "ts": 1} {})", "trailing"},
      {R"({"seq": 1, "role": "user", "ts": 1}])", "trailing"},
  };
  for (const auto& c : cases) {
    auto m = deserialize_transcript_message(c.text);
    ASSERT_FALSE(m) << c.text;
    // Only a fragment is searched for, because the full message has more to it, such as the
    // position.
    EXPECT_THAT(m.error().message(), HasSubstr(c.error)) << c.text;
  }
}

TEST(SessionReply, OptionalFieldsAndTheInvalidReplyText) {
  // Title and turns are no fields of this record and are passed over; the null run_id reads as
  // absent, like the two context numbers that are missing.
  auto s = read_reply<client::Session>(
      R"({"id": "s1", "surface": "tui", "title": "t", "state": "idle", "run_id": null, "turns": 3})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, "s1");
  EXPECT_EQ(s->surface, "tui");
  EXPECT_EQ(s->state, "idle");
  EXPECT_FALSE(s->run_id);
  EXPECT_FALSE(s->context_budget);
  EXPECT_FALSE(s->context_target);

  auto running = read_reply<client::Session>(
      R"({"id": "s1", "surface": "web", "state": "running", "run_id": "r", "context_budget": 1000,
          "context_target": 800})");
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_EQ(running->run_id, "r");
  EXPECT_EQ(running->context_budget, 1000u);
  EXPECT_EQ(running->context_target, 800u);

  // A missing state, a state of the wrong type, an empty body and a second value after the record
  // all get the same prefix.
  for (std::string body :
       {R"({"id": "s1", "surface": "tui"})", R"({"id": "s1", "surface": "tui", "state": 1})", "",
        R"({"id": "s", "surface": "t", "state": "idle"} {})"}) {
    auto bad = read_reply<client::Session>(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_THAT(bad.error().message(), ::testing::StartsWith("invalid API response: ")) << body;
  }
}

// Takes a session as the API writes it in full, to make sure the additional members don't disturb
// the six that are read.
TEST(SessionReply, TheWholeRecordGivesItsSixFieldsAndSkipsTheRest) {
  auto s = read_reply<client::Session>(
      R"({"id":"0b6f","surface":"web","title":"T","updated_at":10,"parent":"p","model":"m",)"
      R"("state":"running","run_id":"r","context_budget":100,"context_target":50,"turns":3,)"
      R"("done":"ok","started_at":1,"done_at":2})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, "0b6f");
  EXPECT_EQ(s->surface, "web");
  EXPECT_EQ(s->state, "running");
  EXPECT_EQ(s->run_id, "r");
  EXPECT_EQ(s->context_budget, 100u);
  EXPECT_EQ(s->context_target, 50u);

  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // Skipped members are not type-checked either, so a numeric title and a textual turns still
  // read. For run_id, null followed by "r" is a duplicate and not a later value that wins.
  const Case cases[] = {
      {R"({"id":"a","surface":"w"})", "missing field `state`"},
      {R"({"surface":"w","state":"idle"})", "missing field `id`"},
      {R"({"id":"a","surface":"w","state":"idle","title":5,"turns":"x"})", ""},
      {R"({"id":"a","surface":"w","state":"idle","run_id":null,"run_id":"r"})",
       "duplicate field `run_id`"},
      {R"({"id":"a","surface":"w","state":"idle","context_budget":-1})", "invalid value: integer `-1`"},
  };
  for (const auto& c : cases) {
    auto r = read_reply<client::Session>(c.json);
    // An empty error marks a case that must succeed; searching for it as a fragment would match
    // any message.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.json;
    }
  }
}

// Scalars are accepted at the top level, and so is white space around the value.
TEST(JsonReply, AnyValueButOnlyOne) {
  for (std::string body : {"{}", "[1]", "5", " \"x\" \r\n", R"({"a": 1, "a": 2})"}) {
    EXPECT_TRUE(read_json_reply(body)) << body;
  }
  // The later of two equal keys wins here, while a record with a repeated field is refused.
  EXPECT_EQ(read_json_reply(R"({"a": 1, "a": 2})")->at("a"), 2);
  // Nothing at all, two values, an object left open and a literal cut short: each must fail with
  // the common prefix.
  for (std::string body : {"", "{} {}", "{", "nul"}) {
    auto bad = read_json_reply(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_THAT(bad.error().message(), ::testing::StartsWith("invalid API response: ")) << body;
  }
}

}  // namespace
}  // namespace brelk
