/*
 * Exercises the commit against a real session log and mirror file in a temporary directory. The
 * fixture logs a short conversation and writes the mirror; a test then takes the document from
 * disk, plays the model's step, edits and saves the draft, and commits. Results are checked by
 * reloading the log, rereading the file and looking at the lines captured by the sink. The order
 * matters: the mirror is written before the step's records, so those records lie past the prefix
 * the document covers.
 */
#include "runtime/context_commit.h"

#include <iostream>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "log/log_read.h"
#include "model/context.h"
#include "model/project.h"
#include "platform/fs.h"
#include "tests/support/model/context_mirror_write.h"
#include "tests/support/model/context_text.h"
#include "tests/support/temp_dir.h"
#include "tools/context_tool.h"

namespace brelk {
namespace {

using testing::serialize_context_document;
using testing::write_context_mirror;

namespace json = boost::json;

Call call(std::string id, std::string name, std::string args) {
  return Call{std::move(id), std::move(name), std::move(args)};
}

// Here bytes is measured from the same text that fills body, which is copied rather than moved, so
// the two agree.
Rec result(std::string id, std::string tool, std::string text) {
  return Rec::ToolResult{.ts = 2,
                         .call_id = std::move(id),
                         .tool = std::move(tool),
                         .argv = {"x"},
                         .bytes = text.size(),
                         .body = {text}};
}

// A plain user message, the kind of content a new- block may hold.
json::value note(std::string_view text) { return json::object{{"role", "user"}, {"content", text}}; }

// A session with: prompt | B0 user "task" | B1 call c1 + result | B2 text
// "answer" | B3 user "more" | B4 call c2 + result. The mirror is written
// before the model's step, which then reads the file and calls ctx commit.
class ContextCommitTest : public ::testing::Test {
 protected:
  // The log is opened first because the mirror path derives from the log's path, and the mirror is
  // written last so that it covers the whole conversation.
  void SetUp() override {
    auto opened = open_session_log(dir_.path(), "s1", "", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    log_ = std::move(*opened);
    mirror_.path = context_mirror_path(log_->path());
    append(Rec::System{.ts = 1, .text = "prompt"});
    append(Rec::User{.ts = 1, .text = "task", .source = "cli"});
    append(Rec::Assistant{.ts = 1, .tool_calls = {call("c1", "run", R"({"command":"ls"})")}});
    append(result("c1", "run", "a very long listing"));
    append(Rec::Assistant{.ts = 1, .text = "answer"});
    append(Rec::User{.ts = 1, .text = "more", .source = "cli"});
    append(Rec::Assistant{.ts = 1, .tool_calls = {call("c2", "run", "{}")}});
    append(result("c2", "run", "second"));
    write_mirror();
  }

  // A failed ASSERT leaves just this helper; the calling test carries on with the failure
  // recorded.
  void append(const Rec& rec) { ASSERT_TRUE(append_record(*log_, rec).ok()); }

  void write_mirror() {
    // Passes the full record count, so whatever is appended afterwards falls outside the
    // document's prefix.
    auto recs = records();
    auto written = write_context_mirror(mirror_, recs, recs.size(), config_, true, std::nullopt);
    ASSERT_TRUE(written.ok()) << written.error().message();
  }

  // The model's step: it reads the file and commits; both are answered.
  void model_step() {
    std::string path = mirror_.path.string();
    // Adds three records: the assistant message and one result for each of its calls, so neither
    // k0 nor k1 is left unanswered.
    append(Rec::Assistant{.ts = 5,
                          .tool_calls = {call("k0", "read", R"({"args":[")" + path + R"("]})"),
                                         call("k1", "ctx", R"({"action":"commit"})")}});
    append(result("k0", "read", "..."));
    append(result("k1", "ctx", std::string(kCtxCommitReply)));
  }

  std::vector<Rec> records() {
    // Reloads through the log reader instead of keeping a copy. A failed load is reported by the
    // EXPECT and yields an empty list, so the error value is not dereferenced.
    auto r = load_session_records(*log_, std::cerr);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<Rec>{};
  }

  Document file_document() {
    auto bytes = read_file(mirror_.path);
    EXPECT_TRUE(bytes.ok());
    // An unreadable file is parsed as empty text, so the helper records failures and still returns
    // a document.
    auto doc = deserialize_context_document(bytes.ok() ? *bytes : "");
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? *doc : Document{};
  }

  void write_document(const Document& doc) {
    ASSERT_TRUE(write_file(mirror_.path, serialize_context_document(doc)).ok());
  }

  Result<std::string> commit() {
    return commit_context_draft(*log_, mirror_, config_, sink_, std::nullopt);
  }

  std::string last_notice() {
    // Needs a non-empty log, since back() on an empty vector is undefined. If the last record is
    // of another kind, the placeholder makes the caller's comparison fail instead of dereferencing
    // null.
    auto recs = records();
    const auto* notice = recs.back().get_if<Rec::ContextNotice>();
    return notice ? notice->text : "<no notice>";
  }

  // Declared first and therefore destroyed last, so the directory outlives the log opened inside
  // it.
  TempDir dir_;
  Config config_;
  std::unique_ptr<SessionLog> log_;
  ContextMirror mirror_;
  std::vector<std::string> lines_;
  // The callback captures this and writes to lines_, which is declared earlier and so outlives the
  // sink.
  OutputSink sink_{[this](std::string_view line) { lines_.emplace_back(line); }};
};

// Covers both ways a call can fail to ask: another action, or arguments that do not parse, such as
// "{" and the empty string. The case with "status" followed by an empty object shows that the
// first ctx call does not settle the answer.
TEST_F(ContextCommitTest, TriggerIsACtxCallAskingForCommit) {
  struct Case {
    std::vector<Call> calls;
    bool commit;
  } cases[] = {
      {{call("1", "ctx", "{}")}, true},
      {{call("1", "ctx", R"({"action":"commit"})")}, true},
      {{call("1", "ctx", R"({"action":7})")}, true},
      {{call("1", "ctx", "[]")}, true},
      {{call("1", "ctx", R"({"action":"status"})"), call("2", "ctx", " {} ")}, true},
      {{call("1", "ctx", R"({"action":"status"})")}, false},
      {{call("1", "ctx", "{")}, false},
      {{call("1", "ctx", "")}, false},
      {{call("1", "run", "{}")}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // The failure message prints the last call's arguments; the guard is there for the case with
    // no calls, where back() would be undefined.
    EXPECT_EQ(step_requests_context_commit(c.calls), c.commit)
        << (c.calls.empty() ? "" : c.calls.back().args);
  }
}

// Follows one edit from file to projection: a shortened tool result and an added note must both
// survive, while the calls that handled the mirror must not.
TEST_F(ContextCommitTest, AnAcceptedEditBecomesTheNextProjection) {
  Document draft = file_document();
  model_step();
  // Block 1 is the c1 exchange: message 0 is the call and message 1 its result, so this replaces
  // the listing and leaves the call alone.
  draft.blocks[1].messages[1].as_object()["content"] = "ls: 3 files";
  draft.blocks.push_back({"new-plan", json::array{note("plan: finish")}});
  write_document(draft);
  // Taken after the model's step, so it includes the three step records and is the index at which
  // the revision must land.
  const std::size_t before = records().size();

  auto outcome = commit();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  auto recs = records();
  // Two more records: the revision, then its notice. The mirror is rewritten between the two
  // appends, so its count below is before + 1 and leaves the notice out.
  ASSERT_EQ(recs.size(), before + 2);
  const auto* rev = recs[before].get_if<Rec::ContextRevision>();
  ASSERT_NE(rev, nullptr);
  EXPECT_EQ(rev->anchor, before);
  EXPECT_EQ(rev->digest, records_digest(recs, before));
  std::string revision = std::to_string(before) + ":" + rev->digest;
  EXPECT_TRUE(outcome->starts_with("context applied: revision " + revision + "; tokens ~")) << *outcome;
  EXPECT_EQ(last_notice(), "[Harness context status] " + *outcome);
  EXPECT_EQ(lines_, std::vector<std::string>{"[brelk] " + *outcome});

  // The edit is in force; the read of the file and the commit are gone.
  auto messages = *project_context(recs, config_, std::nullopt);
  // Neither k0 nor k1 appears, although both were logged before the revision. The new block's note
  // comes last, matching its place in the draft.
  json::array expected = json::parse(R"([
    {"role":"system","content":"prompt"},
    {"role":"user","content":"task"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",
      "function":{"name":"run","arguments":"{\"command\":\"ls\"}"}}]},
    {"role":"tool","tool_call_id":"c1","content":"ls: 3 files"},
    {"role":"assistant","content":"answer"},
    {"role":"user","content":"more"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"c2","type":"function",
      "function":{"name":"run","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c2","content":"second"},
    {"role":"user","content":"plan: finish"}
  ])")
                             .as_array();
  // The notice was logged after the revision, so the projection adds it as a system message, while
  // the revision's own messages end with the note.
  json::array with_notice = expected;
  with_notice.push_back(json::object{{"role", "system"}, {"content", last_notice()}});
  EXPECT_EQ(messages, with_notice);
  EXPECT_EQ(json::array(rev->messages.begin(), rev->messages.end()), expected);

  // The mirror was rewritten from the new log.
  EXPECT_EQ(mirror_.count, before + 1);
  EXPECT_EQ(file_document(), mirror_.prepared->document);

  // Handing in the same file again changes nothing.
  write_mirror();
  // The mirror was just written again to take in the notice, so file and prepared document agree,
  // and the revision in the log selects the "already applied" reply.
  auto again = commit();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again,
            "context already applied: revision " + revision + " (принята, повторять commit не нужно)");
  // One more notice and no second revision: before + 2 from the first commit, plus 1.
  EXPECT_EQ(records().size(), before + 3);
}

// With no revision in the log, an unedited draft gets the plain "unchanged" reply. The notice is
// the single new record, and the file keeps its bytes.
TEST_F(ContextCommitTest, AnUnchangedDraftAppliesNothing) {
  model_step();
  auto before = records();
  auto bytes = read_file(mirror_.path);
  auto outcome = commit();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(*outcome, "context unchanged: no edit to apply");
  EXPECT_EQ(records().size(), before.size() + 1);
  EXPECT_EQ(last_notice(), "[Harness context status] context unchanged: no edit to apply");
  EXPECT_EQ(*read_file(mirror_.path), *bytes);
}

// Runs the cases in sequence on one log. This works because a rejection rewrites the file, giving
// the next case a clean document, and adds just one notice.
TEST_F(ContextCommitTest, RejectionsKeepTheLogAndRewriteTheFile) {
  // Builds a user message whose content is an array holding the one given part, the shape needed
  // to try attachment parts.
  auto with_note_part = [](std::string_view part) {
    return json::object{{"role", "user"}, {"content", json::array{json::parse(part)}}};
  };
  // A null edit marks the case that writes raw text to the file instead of a changed document.
  struct Case {
    std::string_view name;
    std::function<void(Document&)> edit;
    std::string_view reason;
  } cases[] = {
      {"rule 1", [](Document& d) { d.revision = "1:fnv64:0000000000000000"; },
       "stale revision; reread LIVE_CONTEXT.json"},
      {"rule 2", [](Document& d) { d.blocks[0].messages[0].as_object()["content"] = "Task"; },
       "cannot edit or reorder user messages and assistant text; clear tool results instead"},
      {"rule 3", [](Document& d) { d.blocks.erase(d.blocks.begin() + 3); },
       "cannot delete blocks containing user messages or assistant text"},
      {"rule 4", [](Document& d) { d.blocks.push_back(d.blocks[4]); }, "duplicate block id"},
      {"rule 5",
       [](Document& d) {
         // The id lacks the new- prefix and belongs to no block of the document, so it can be
         // neither an edit nor an addition.
         d.blocks.push_back({"b-1-0", json::array{note("n")}});
       },
       "unknown block id (new notes require new- prefix)"},
      {"rule 6", [](Document& d) { d.blocks[1].messages.clear(); }, "empty block; delete it instead"},
      {"rule 7",
       [&](Document& d) {
         // The part carries a second key beside the reference.
         d.blocks.push_back(
             {"new-a", json::array{with_note_part(R"({"$context_attachment":"k","type":"text"})")}});
       },
       "attachment reference must be opaque"},
      {"rule 8",
       [&](Document& d) {
         // The reference is a number where a string is expected.
         d.blocks.push_back({"new-a", json::array{with_note_part(R"({"$context_attachment":1})")}});
       },
       "invalid attachment reference"},
      {"rule 9",
       [&](Document& d) {
         // Here the reference is a lone string, so it passes the two shape checks above and fails
         // because nothing is known under that key.
         d.blocks.push_back(
             {"new-a", json::array{with_note_part(R"({"$context_attachment":"fnv64:1"})")}});
       },
       "unknown attachment reference"},
      {"rule 10",
       [&](Document& d) {
         // An inline image instead of a reference to an attachment already in the context.
         d.blocks.push_back(
             {"new-a", json::array{with_note_part(R"({"type":"image_url","image_url":{"url":"x"}})")}});
       },
       "new attachments are not allowed in context drafts"},
      {"rule 11", [](Document& d) { d.blocks[4].messages.pop_back(); }, "tool calls lack results"},
      {"rule 12",
       [](Document& d) {
         // The prefix is right, but the message has the assistant role.
         d.blocks.push_back(
             {"new-a", json::array{json::object{{"role", "assistant"}, {"content", "x"}}}});
       },
       "new blocks must contain user notes"},
      {"rule 13",
       [](Document& d) {
         // Renames c2 to c1 in the call and in its result, so the pair still matches and the clash
         // with block 1 is what gets reported.
         auto& call = d.blocks[4].messages[0].as_object()["tool_calls"].as_array()[0].as_object();
         call["id"] = "c1";
         d.blocks[4].messages[1].as_object()["tool_call_id"] = "c1";
       },
       "duplicate tool call id"},
      {"malformed", nullptr, "malformed JSON: "},
  };
  model_step();
  for (const auto& c : cases) {
    // Read afresh each time: the revision in the document changes as notices are added, so a draft
    // kept from an earlier case would be stale.
    Document draft = file_document();
    if (c.edit) {
      c.edit(draft);
      write_document(draft);
    } else {
      // This is well-formed JSON, but the document reader refuses it, so it is reported under the
      // same "malformed JSON" prefix.
      ASSERT_TRUE(write_file(mirror_.path, R"({"revision":"x","blocks":[],"extra":1})").ok());
    }
    const std::size_t before = records().size();
    auto outcome = commit();
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().message();
    EXPECT_TRUE(outcome->starts_with(std::string("context rejected: ") + std::string(c.reason)))
        << c.name << ": " << *outcome;
    // The malformed case is compared by prefix alone, because the reader's own message follows it.
    if (c.edit) {
      EXPECT_EQ(*outcome, std::string("context rejected: ") + std::string(c.reason));
    }
    auto recs = records();
    // One notice and no revision, so a refused draft does not alter the history.
    ASSERT_EQ(recs.size(), before + 1) << c.name;
    EXPECT_EQ(last_notice(), "[Harness context status] " + *outcome);
    // The draft is gone: the file is the document of the log as it stood.
    EXPECT_EQ(mirror_.count, before) << c.name;
    EXPECT_EQ(file_document(), mirror_.prepared->document) << c.name;
    // In the malformed case draft is the earlier, unedited document; it still differs, because the
    // rewrite covers the notice added since.
    EXPECT_NE(file_document(), draft) << c.name;
  }
}

// Separates outcomes the model can recover from, which return text, from the unprepared mirror,
// which returns an error.
TEST_F(ContextCommitTest, ProcedureRejectionsAndFatalErrors) {
  model_step();
  // The log moved on since the document was written: a record was replaced.
  ContextMirror stale = mirror_;
  // The count stays valid, so it is the digest comparison that fails.
  stale.digest = "fnv64:0000000000000000";
  Document draft = file_document();
  // The edit is needed: an unchanged draft would return before the prefix is checked.
  draft.blocks.push_back({"new-a", json::array{note("n")}});
  write_document(draft);
  auto outcome = commit_context_draft(*log_, stale, config_, sink_, std::nullopt);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, "context rejected: raw prefix changed");

  // The mirror object is still prepared; just the file is gone. The rejection must also recreate
  // it, as checked below.
  ASSERT_TRUE(remove_file(mirror_.path).ok());
  outcome = commit();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, "context rejected: mirror file missing");
  EXPECT_TRUE(path_exists(mirror_.path));

  // Carries a path and nothing else. The file exists again after the previous commit, so the run
  // gets past the missing-file branch and reaches the prepared check.
  ContextMirror unprepared{.path = mirror_.path};
  outcome = commit_context_draft(*log_, unprepared, config_, sink_, std::nullopt);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "prepare context before apply");
}

}  // namespace
}  // namespace brelk
