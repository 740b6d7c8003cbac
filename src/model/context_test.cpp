/*
 * Builds small session logs in memory and checks which chat messages come out when a context
 * revision stands in for the earlier records. The fixture log holds three records, the last a
 * reply whose call c1 is still open; tests append a revision made by revision_over, then perhaps
 * later records, and run check over the log. The remaining tests cover the prefix digest, merged
 * clearing records, dropping records by call id and recognising maintenance calls.
 */
#include "model/context.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "model/project.h"
#include "tests/support/message_lines.h"
#include "tests/support/model/context_text.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace json = boost::json;
using testing::revision_string;

Rec system_record(std::string text) { return Rec::System{.ts = 1, .text = std::move(text)}; }
Rec user_record(std::string text) {
  return Rec::User{.ts = 2, .text = std::move(text), .source = "cli"};
}
Rec reply_record(std::optional<std::string> text, std::vector<Call> calls = {}) {
  return Rec::Assistant{.ts = 3,
                        .text = std::move(text),
                        .tool_calls = std::move(calls),
                        .reasoning = "r"};
}
Rec result_record(std::string call_id, std::string text) {
  return Rec::ToolResult{.ts = 4,
                         .call_id = std::move(call_id),
                         .tool = "run",
                         .argv = {},
                         .exit = 0,
                         .bytes = 0,
                         .ms = 0,
                         .body = {.text = std::move(text)}};
}

std::vector<json::value> values(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  const json::array& list = parsed->as_array();
  return {list.begin(), list.end()};
}

// A revision standing for all records so far, as a commit would append it.
Rec revision_over(const std::vector<Rec>& records, std::string_view messages) {
  // With three records the anchor is 3 and the digest covers indexes 0 to 2, so the revision has
  // to be appended next, at index 3.
  return Rec::ContextRevision{.ts = 5,
                              .anchor = records.size(),
                              .digest = records_digest(records, records.size()),
                              .messages = values(messages)};
}

// The tool message answers c1 with a placeholder, which gives a result recorded after the revision
// something to replace.
constexpr std::string_view kCommitted = R"([
  {"role":"system","content":"свёрнутый контекст"},
  {"role":"assistant","content":null,"tool_calls":[
    {"id":"c1","type":"function","function":{"name":"run","arguments":"{}"}}]},
  {"role":"tool","tool_call_id":"c1","content":"[вызов не завершён: ход прерван]"}
])";

class ContextTest : public ::testing::Test {
 protected:
  ContextTest() {
    config_.sessions_dir = (dir_.path() / "sessions").string();
    config_.skills_dir = (dir_.path() / "skills").string();
    config_.tickets_dir = (dir_.path() / "tickets").string();
  }
  Result<json::array> check(const std::vector<Rec>& records) {
    return check_context_revision(records, records.size(), config_, std::nullopt);
  }
  TempDir dir_;
  Config config_;
  // c1 has no result record yet: a test appends one, or a revision's committed messages answer for
  // it.
  std::vector<Rec> log_ = {system_record("S"), user_record("u"),
                           reply_record(std::nullopt, {{"c1", "run", "{}"}})};
};

TEST(RecordsDigestTest, NamesAPrefixByCountAndDigest) {
  std::vector<Rec> records = {system_record("S"), user_record("u")};
  // The hashed text is the prefix written as a JSON array, so no records hash as a bare pair of
  // brackets. Zero padding keeps the hex part at 16 digits whatever the value.
  EXPECT_EQ(records_digest({}, 0), "fnv64:" + fmt::format("{:016x}", fnv1a64("[]")));
  EXPECT_EQ(records_digest(records, 1),
            "fnv64:" + fmt::format("{:016x}", fnv1a64("[" + serialize_rec(records[0]) + "]")));
  EXPECT_EQ(revision_string(records, 2), "2:" + records_digest(records, 2));
  EXPECT_NE(records_digest(records, 2), records_digest(records, 1));
}

TEST_F(ContextTest, WithoutRevisionsItIsThePlainProjection) {
  log_.push_back(result_record("c1", "out"));
  auto messages = check(log_);
  ASSERT_TRUE(messages) << messages.error().message();
  EXPECT_EQ(*messages, *project_session(log_, config_, std::nullopt));
  // Only the first `count` records are looked at.
  auto shorter = check_context_revision(log_, 2, config_, std::nullopt);
  ASSERT_TRUE(shorter);
  // Indexes 0 and 1, the system and user records, give one message apiece; the reply and its
  // result lie past the count.
  EXPECT_EQ(shorter->size(), 2u);
}

TEST_F(ContextTest, RevisionAtTheEndOfTheLogIsItsMessagesUnchanged) {
  log_.push_back(revision_over(log_, kCommitted));
  auto messages = check(log_);
  ASSERT_TRUE(messages) << messages.error().message();
  // The revision record itself lies after its anchor and projects nothing.
  const std::vector<json::value> committed = values(kCommitted);
  EXPECT_EQ(message_lines(*messages), message_lines(json::array(committed.begin(), committed.end())));
  // Anchor equal to count: no boundary pass at all.
  auto same = check_projection(json::array{json::string("not even a message")}, log_, 3, 3, config_);
  // A bare string is no chat message, so getting it back shows that the input was passed through
  // unexamined.
  ASSERT_TRUE(same);
  EXPECT_EQ(to_json_text(*same), R"(["not even a message"])");
}

TEST_F(ContextTest, LaterRecordsReplaceCommittedToolMessagesInPlaceAndAppendTheRest) {
  log_.push_back(revision_over(log_, kCommitted));
  // The first late result takes the place of the committed placeholder. The second finds c1
  // answered already and is absent from the expected text.
  log_.push_back(result_record("c1", "поздний вывод"));
  log_.push_back(result_record("c1", "второй вывод"));
  log_.push_back(user_record("дальше"));
  log_.push_back(reply_record("ещё", {{"c2", "run", "{\"a\":1}"}}));
  // c2 has no committed message to replace, so its result is appended after the reply that made
  // the call.
  log_.push_back(result_record("c2", "ok"));
  auto messages = check(log_);
  ASSERT_TRUE(messages) << messages.error().message();
  // Three committed messages and three appended ones give six lines. Keys are in sorted order
  // here, unlike in kCommitted.
  EXPECT_EQ(message_lines(*messages), R"({"content":"свёрнутый контекст","role":"system"}
{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"run"},"id":"c1","type":"function"}]}
{"content":"поздний вывод","role":"tool","tool_call_id":"c1"}
{"content":"дальше","role":"user"}
{"content":"ещё","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"run"},"id":"c2","type":"function"}]}
{"content":"ok","role":"tool","tool_call_id":"c2"}
)");
}

TEST_F(ContextTest, OnlyTheLastRevisionIsCheckedAgainstTheLog) {
  std::vector<Rec> log = log_;
  log.push_back(revision_over(log, kCommitted));
  log.push_back(user_record("после"));
  ASSERT_TRUE(check(log));

  std::vector<Rec> broken = log;
  Rec last = revision_over(broken, kCommitted);
  // The anchor stays 5 but the digest covers only two records, so the pair no longer agrees. The
  // earlier revision in this log does match, and the failure shows that it is not used instead.
  last.get_if<Rec::ContextRevision>()->digest = records_digest(broken, 2);
  broken.push_back(last);
  auto failed = check(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "context revision anchor/digest mismatch");

  std::vector<Rec> beyond = log;
  Rec ahead = revision_over(beyond, kCommitted);
  // The revision lands at index 5 with anchor 6, so its prefix would have to include itself. Six
  // is still within the count that check passes.
  ahead.get_if<Rec::ContextRevision>()->anchor = beyond.size() + 1;
  beyond.push_back(ahead);
  failed = check(beyond);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "context revision anchor/digest mismatch");

  // project_context turns the failure into the plain projection.
  EXPECT_EQ(*project_context(broken, config_, std::nullopt),
            *project_session(broken, config_, std::nullopt));
}

TEST_F(ContextTest, CommittedAndCombinedMessagesAreValidated) {
  std::vector<Rec> log = log_;
  // Anchor and digest are right here, so the refusal comes from the role alone.
  log.push_back(revision_over(log, R"([{"role":"developer","content":"x"}])"));
  auto failed = check(log);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unsupported or protected role");

  // A later call whose committed messages hold the same id twice.
  log = log_;
  log.push_back(revision_over(log, kCommitted));
  // c1 is already called in the committed messages, so this reply makes the id appear twice once
  // the two parts are joined.
  log.push_back(reply_record(std::nullopt, {{"c1", "run", "{}"}}));
  log.push_back(result_record("c9", "x"));
  failed = check(log);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "duplicate tool call id");
}

TEST(ClearedCallIdsTest, MergesCtxRecordsInOrderWithinTheCount) {
  std::vector<Rec> records = {
      Rec::Ctx{.ts = 1, .action = "clear", .cleared = {{"a", "1"}, {"b", "1"}}},
      user_record("u"),
      Rec::Ctx{.ts = 2, .action = "auto", .cleared = {{"b", "2"}, {"c", "2"}}},
  };
  // b is cleared twice and the later value 2 wins; the user record in between adds nothing.
  EXPECT_EQ(cleared_call_ids(records, 3),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "2"}}));
  // A count of 2 stops before the second clearing record, so b keeps 1 and c is missing.
  EXPECT_EQ(cleared_call_ids(records, 2), (std::map<std::string, std::string>{{"a", "1"}, {"b", "1"}}));
}

TEST(DropItemsByCallIdsTest, RemovesResultsCallsAndEmptiedReplies) {
  std::vector<Rec> records = {
      user_record("u"),
      reply_record("", {{"x", "ctx", "{}"}}),
      result_record("x", "committed"),
      reply_record("текст", {{"y", "read", "{}"}}),
      reply_record(std::nullopt, {{"z", "read", "{}"}, {"keep", "run", "{}"}}),
      reply_record(std::nullopt, {{"w", "read", "{}"}}),
      result_record("keep", "k"),
  };
  // x takes away its reply, whose text is empty, and its result. y costs its reply only the call,
  // since text remains. z goes while keep stays in the same reply, and w leaves a reply with
  // neither text nor calls, which is dropped. Seven records become four.
  std::vector<Rec> kept = drop_items_by_call_ids(records, {"x", "y", "z", "w"});
  std::vector<Rec> expected = {
      user_record("u"),
      reply_record("текст"),
      reply_record(std::nullopt, {{"keep", "run", "{}"}}),
      result_record("keep", "k"),
  };
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(drop_items_by_call_ids(records, {}), records);
}

TEST(ContextMaintenanceCallTest, CommitsAndDocumentFileAccess) {
  const std::filesystem::path doc = "/data/sessions/s.out/LIVE_CONTEXT.json";
  // A ctx call counts when its arguments are an object whose action is missing or commit, or when
  // args holds commit even beside another action. A file call counts by the path in args: doubled
  // slashes and dot segments still match, while a relative path, a path key or the run tool does
  // not.
  struct Case {
    std::string_view name, arguments;
    bool expected;
  } cases[] = {
      {"ctx", "{}", true},
      {"ctx", R"({"action":"commit"})", true},
      {"ctx", R"({"args":["commit"]})", true},
      {"ctx", R"({"action":"status"})", false},
      {"ctx", R"({"action":"status","args":["commit"]})", true},
      {"ctx", "[]", false},
      {"read", R"({"args":["/data/sessions/s.out/LIVE_CONTEXT.json"]})", true},
      {"read", R"({"args":["/data//sessions/./s.out/LIVE_CONTEXT.json"]})", true},
      {"edit", R"({"args":["/data/sessions/s.out/LIVE_CONTEXT.json","--old","a"]})", true},
      {"write", R"({"args":["/data/sessions/s.out/LIVE_CONTEXT.json"]})", true},
      {"read", R"({"args":["/data/sessions/s.out/notes.md"]})", false},
      {"read", R"({"args":["LIVE_CONTEXT.json"]})", false},
      {"read", R"({"args":[]})", false},
      {"read", R"({"args":[7]})", false},
      {"read", R"({"path":"/data/sessions/s.out/LIVE_CONTEXT.json"})", false},
      {"run", R"({"args":["/data/sessions/s.out/LIVE_CONTEXT.json"]})", false},
  };
  for (const auto& c : cases) {
    auto arguments = parse_json(c.arguments);
    ASSERT_TRUE(arguments) << c.arguments;
    EXPECT_EQ(is_context_maintenance_call(c.name, *arguments, doc), c.expected)
        << c.name << " " << c.arguments;
  }
}

}  // namespace
}  // namespace brelk
