/*
 * Drives the in-process ctx tool against a real session log in a temporary directory and checks
 * both the reply and the records left behind. The fixture opens the log, appends synthetic
 * assistant and tool-result records, calls the tool with literal JSON, and reloads the records
 * through the same log handle to see which call ids were cleared. Later calls in a test see what
 * earlier ones appended, so the order of calls matters; the selection table opens a new log for
 * each row to avoid that. Byte counts are UTF-8 lengths, not character counts.
 */
#include "tools/context_tool.h"

#include <iostream>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "log/log_read.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace json = boost::json;

class CtxToolTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to
  // dereference a null log_.
  void SetUp() override {
    auto opened = open_session_log(dir_.path() / "sessions", "s1", "", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    log_ = std::move(*opened);
  }

  // ASSERT_TRUE only returns from this helper: a failed append marks the test as failed, but the
  // caller carries on with a record missing.
  void append(const Rec& rec) { ASSERT_TRUE(append_record(*log_, rec).ok()); }

  // Results r1..r5 of tools run, run, read, run, read with 10, 20, ... bytes.
  void add_five_results() {
    const char* tools[] = {"run", "run", "read", "run", "read"};
    for (int i = 1; i <= 5; ++i) {
      // The values follow from i, so expectations can be worked out: r3 is a read of 30 bytes with
      // exit 2. The newline inside the second argument is there to be seen as a space in the
      // placeholder, "cmd arg 3".
      std::string id = "r" + std::to_string(i);
      append(Rec::Assistant{.ts = 1, .tool_calls = {{id, tools[i - 1], "{}"}}});
      append(Rec::ToolResult{.ts = 2,
                             .call_id = id,
                             .tool = tools[i - 1],
                             .argv = {"cmd", "arg\n" + std::to_string(i)},
                             .exit = i - 1,
                             .bytes = static_cast<std::uint64_t>(10 * i),
                             .body = {"out"}});
    }
  }

  // json::parse throws on malformed text, so callers must pass valid JSON. The output directory
  // stays that of s1 even where a test replaces log_.
  ExecResult call(std::string_view arguments) {
    return run_ctx_tool(json::parse(arguments), dir_.path() / "sessions" / "s1.out", config_, *log_);
  }

  // Returns a value, so it cannot use ASSERT macros; a failed load is recorded and yields an empty
  // list instead of dereferencing an error.
  std::vector<Rec> records() {
    auto r = load_session_records(*log_, std::cerr);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<Rec>{};
  }

  // The call ids the `ctx` records have cleared so far, in log order.
  std::vector<std::string> cleared_ids() {
    // Ids from one record come in the order of its cleared map, sorted by id; only between records
    // does the order show which call cleared what.
    std::vector<std::string> ids;
    for (const auto& rec : records()) {
      if (const auto* ctx = rec.get_if<Rec::Ctx>()) {
        for (const auto& [id, text] : ctx->cleared) ids.push_back(id);
      }
    }
    return ids;
  }

  // Declared before log_, so it is destroyed after it: the log goes away first, then its
  // directory.
  TempDir dir_;
  Config config_;
  std::unique_ptr<SessionLog> log_;
};

TEST_F(CtxToolTest, CommitOnlyAcknowledges) {
  // A missing action, arguments that are no object and an action that is no string all count as
  // commit. An action that is a string but unknown does not; the next test covers that.
  for (std::string_view args : {"{}", R"({"action":"commit"})", "[1]", R"({"action":5})"}) {
    auto r = call(args);
    EXPECT_EQ(r.text, kCtxCommitReply) << args;
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.bytes, 252u);
  }
  EXPECT_EQ(records().size(), 1u);  // the meta record only
}

// Matching is case-sensitive, so "Status" is not status. A failure keeps bytes at 0 although the
// text is not empty.
TEST_F(CtxToolTest, UnknownActionsAreRefusedByExactName) {
  auto r = call(R"({"action":"Status"})");
  EXPECT_EQ(r.text, "ctx: неизвестное действие Status");
  EXPECT_EQ(r.exit, -1);
  EXPECT_EQ(r.bytes, 0u);
}

TEST_F(CtxToolTest, StatusReportsFileBudgetAndNewestRevision) {
  config_.context_budget = 5000;
  config_.context_target = 3000;
  std::string expected_start = "Зеркало: " +
                               (dir_.path() / "sessions" / "s1.out" / "LIVE_CONTEXT.json").string() +
                               "\nБюджет: 5000 токенов; цель уборки: 3000\nТул ctx доступен: да (ты "
                               "его вызвал — значит он в схеме; commit применит правку)\n"
                               "Последняя принятая ревизия: ";
  auto r = call(R"({"action":"status"})");
  EXPECT_EQ(r.text, expected_start + "нет");
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.bytes, r.text.size());
  // Both records have the same ts and digest, so only the anchor and the position in the log tell
  // them apart; the reply must move from "нет" to 2, the later one.
  append(Rec::ContextRevision{.ts = 1, .anchor = 1, .digest = "d"});
  append(Rec::ContextRevision{.ts = 1, .anchor = 2, .digest = "d"});
  EXPECT_EQ(call(R"({"action":"status"})").text, expected_start + "2");
}

// One selector picks the candidates: `before` wins over `call_ids`, which wins over `keep_last`.
// An empty or non-array `call_ids` falls through to `keep_last`, and non-string ids in a list are
// dropped. A negative or fractional `keep_last` selects nothing, as does no selector. `tool` and
// `min_bytes` (inclusive) then narrow the choice: before r5, run, 20 leaves r2 and r4, since r1
// has 10 bytes and r3 is a read.
TEST_F(CtxToolTest, ClearSelection) {
  struct Case {
    std::string_view arguments;
    std::vector<std::string> cleared;  // empty: nothing to clear
  } cases[] = {
      {R"({"action":"clear"})", {}},
      {R"({"action":"clear","keep_last":2})", {"r1", "r2", "r3"}},
      {R"({"action":"clear","keep_last":9})", {}},
      {R"({"action":"clear","keep_last":0})", {"r1", "r2", "r3", "r4", "r5"}},
      {R"({"action":"clear","keep_last":-1})", {}},
      {R"({"action":"clear","keep_last":2.5})", {}},
      {R"({"action":"clear","before":"r3"})", {"r1", "r2"}},
      {R"({"action":"clear","call_ids":[],"keep_last":1})", {"r1", "r2", "r3", "r4"}},
      {R"({"action":"clear","call_ids":[1,"r2"]})", {"r2"}},
      {R"({"action":"clear","call_ids":"r2","keep_last":4})", {"r1"}},
      {R"({"action":"clear","before":"r4","call_ids":["r5"],"keep_last":0})", {"r1", "r2", "r3"}},
      {R"({"action":"clear","call_ids":["r4","r5"],"keep_last":5})", {"r4", "r5"}},
      {R"({"action":"clear","keep_last":0,"tool":"read"})", {"r3", "r5"}},
      {R"({"action":"clear","keep_last":0,"min_bytes":30})", {"r3", "r4", "r5"}},
      {R"({"action":"clear","before":"r5","tool":"run","min_bytes":20})", {"r2", "r4"}},
  };
  // Each row needs its own log, because a result cleared by one row would be skipped by the next.
  for (const auto& c : cases) {
    TempDir dir;
    auto opened = open_session_log(dir.path(), "s", "", std::nullopt);
    ASSERT_TRUE(opened.ok());
    log_ = std::move(*opened);
    add_five_results();
    auto r = call(c.arguments);
    EXPECT_EQ(r.exit, 0) << c.arguments;
    EXPECT_EQ(cleared_ids(), c.cleared) << c.arguments;
    // Finding nothing to clear is a success with its own text, so exit stays 0 here as well.
    if (c.cleared.empty()) {
      EXPECT_EQ(r.text, "ctx clear: нечего вырезать (нет подходящих результатов)") << c.arguments;
    }
  }
}

TEST_F(CtxToolTest, ClearWritesPlaceholdersAndSkipsWhatIsCleared) {
  add_five_results();
  // Freed bytes are the sum of the original results, 20 + 30 = 50; the placeholders' own length is
  // not subtracted.
  auto r = call(R"({"action":"clear","call_ids":["r2","r3"]})");
  EXPECT_EQ(r.text, "ctx clear: вырезано результатов 2, освобождено 50 Б. Диалог не тронут.");
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.bytes, r.text.size());
  auto recs = records();
  // Points into recs, so the loaded records must stay in a named variable while ctx is used.
  const auto* ctx = recs.back().get_if<Rec::Ctx>();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->action, "clear");
  EXPECT_EQ(ctx->elided, 2u);
  EXPECT_EQ(ctx->freed_bytes, 50u);
  EXPECT_GT(ctx->ts, 0u);
  EXPECT_EQ(ctx->cleared, (std::map<std::string, std::string>{
                              {"r2",
                               "[результат вырезан уборкой контекста: run, 20 Б, exit 1 — "
                               "cmd arg 2]"},
                              {"r3",
                               "[результат вырезан уборкой контекста: read, 30 Б, exit 2 — "
                               "cmd arg 3]"},
                          }));
  // The results themselves stay in the log.
  std::size_t results = 0;
  for (const auto& rec : recs) results += rec.get_if<Rec::ToolResult>() != nullptr;
  EXPECT_EQ(results, 5u);

  // Cleared results count for keep_last but are not cleared again.
  r = call(R"({"action":"clear","keep_last":2})");
  // keep_last 2 spares r4 and r5, leaving r1, r2 and r3; the last two are already cleared, so only
  // the 10 bytes of r1 are counted.
  EXPECT_EQ(r.text, "ctx clear: вырезано результатов 1, освобождено 10 Б. Диалог не тронут.");
  r = call(R"({"action":"clear","keep_last":2})");
  EXPECT_EQ(r.text, "ctx clear: нечего вырезать (нет подходящих результатов)");
  // The first record contributes r2 and r3, the second r1; the call that found nothing adds no id.
  EXPECT_EQ(cleared_ids(), (std::vector<std::string>{"r2", "r3", "r1"}));
}

// An unknown `before` id is an error with exit -1, unlike a valid selection that comes out empty.
TEST_F(CtxToolTest, ClearBeforeAnUnknownIdClearsNothing) {
  add_five_results();
  auto r = call(R"({"action":"clear","before":"r9"})");
  EXPECT_EQ(r.text, "ctx clear: нет результата с call id r9; ничего не вырезано");
  EXPECT_EQ(r.exit, -1);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(cleared_ids().empty());
}

TEST_F(CtxToolTest, ClearWorksFromTheWritersRecordsNotFromTheFile) {
  add_five_results();
  // Bytes changed behind the writer's back (its first line made not UTF-8,
  // the file's length kept, so the writer goes on) are not the session's:
  // clear sees what the writer validated and wrote.
  {
    // Opening with both in and out keeps the existing content; out alone would truncate the file
    // and change its length. The two bytes then overwrite the start in place.
    std::fstream out(log_->path(), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(0);
    out << "\xff\xfe";
  }
  auto r = call(R"({"action":"clear","keep_last":0})");
  EXPECT_EQ(r.exit, 0) << r.text;
  EXPECT_EQ(cleared_ids(), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
}

}  // namespace
}  // namespace brelk
