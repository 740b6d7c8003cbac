/*
 * Checks how a chat message list becomes an editable document of blocks, with system messages and
 * images held apart, and how it comes back as the full list. The first group covers building, the
 * file form, reading and restoring; the draft group edits copies of a built document and applies
 * them. The mirror group starts from a record log: records are projected to messages, messages
 * built into a document, and the document written to LIVE_CONTEXT.json unless the file there holds
 * an uncommitted edit. One mirror object stands for a run, while a state or digests shared between
 * mirrors stand for what outlives it. Expected results in the long mirror tests are rebuilt from
 * the whole log, so whatever is kept between writes is measured against a fresh build.
 */
#include "model/context_document.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json_write.h"
#include "model/context.h"
#include "model/context_resume.h"
#include "model/project.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "tests/support/model/context_mirror_write.h"
#include "tests/support/model/context_text.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace json = boost::json;
using testing::revision_string;
using testing::serialize_context_document;

// Malformed JSON, or a top level that is not an array, makes Boost.JSON throw, so a broken fixture
// fails its test instead of passing as an empty list.
json::array messages_of(std::string_view text) { return json::parse(text).as_array(); }

// The keys are out of sorted order, so a hash taken over this text as written would differ from
// one over the compact form below.
constexpr std::string_view kImage =
    R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})";
// Its compact form with sorted keys, which its key and block ids hash.
constexpr std::string_view kImageCompact =
    R"({"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"})";

TEST(ContextDocument, EmptyListGivesNoBlocks) {
  // An empty list is valid input: it gives no blocks and no fixed messages, and the revision
  // string arrives in the document unchanged. In the file form the empty block list stays on one
  // line as `[]`, with no newline after the last brace.
  auto prepared = build_context_document({}, "0:fnv64:09612b07b5ecb5a5");
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // good result. The ASSERT form leaves the test here, before a failed result would be
  // dereferenced.
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_TRUE(prepared->document.blocks.empty());
  EXPECT_TRUE(prepared->fixed_messages.empty());
  EXPECT_EQ(serialize_context_document(prepared->document),
            "{\n  \"revision\": \"0:fnv64:09612b07b5ecb5a5\",\n  \"blocks\": []\n}");
}

TEST(ContextDocument, SystemMessagesAreFixedAndToolResultsJoinTheirCall) {
  auto messages = messages_of(R"([
    {"role":"system","content":"prompt"},
    {"role":"user","content":"hi"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",
      "function":{"name":"read","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c1","content":"out"},
    {"role":"system","content":"[Harness context status] x"},
    {"role":"assistant","content":"done"}
  ])");
  auto prepared = build_context_document(messages, "6:fnv64:0000000000000000");
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  const auto& blocks = prepared->document.blocks;
  // Six messages give three blocks: the user text, the call together with its result, and the
  // final answer. The two system messages are in no block.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].messages, json::array{messages[1]});
  EXPECT_EQ(blocks[1].messages, (json::array{messages[2], messages[3]}));
  EXPECT_EQ(blocks[2].messages, json::array{messages[5]});
  ASSERT_EQ(prepared->fixed_messages.size(), 2u);
  EXPECT_EQ(prepared->fixed_messages[0], (FixedMessage{0, messages[0]}));
  // The number in a FixedMessage counts the blocks before the message; it is not an index into the
  // list. The status line is message 4, but two blocks precede it (the user text and the call with
  // its result), so it is stored with 2.
  EXPECT_EQ(prepared->fixed_messages[1], (FixedMessage{2, messages[4]}));
}

TEST(ContextDocument, BlockIdsHashTheCompactSortedMessagesAndCountRepeats) {
  // The first and third messages have equal members in a different order. Keys are sorted before
  // hashing, so both get the same hash and the repeat number is what keeps their ids apart.
  auto messages = messages_of(R"([
    {"role":"user","content":"same"},
    {"role":"assistant","content":"other"},
    {"content":"same","role":"user"}
  ])");
  auto prepared = build_context_document(messages, "r");
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  // fnv64_text puts `fnv64:` before the digits. substr(6) drops those six characters, because a
  // block id carries the digits alone between `b-` and the repeat number.
  std::string digits = fnv64_text(R"([{"content":"same","role":"user"}])").substr(6);
  const auto& blocks = prepared->document.blocks;
  ASSERT_EQ(blocks.size(), 3u);
  // Repeats are counted per hash in list order, from 0. Block 2 repeats block 0 and gets -1,
  // although block 1 stands between them; block 1 has a hash of its own and so starts at -0.
  EXPECT_EQ(blocks[0].id, "b-" + digits + "-0");
  EXPECT_EQ(blocks[2].id, "b-" + digits + "-1");
  EXPECT_EQ(blocks[1].id,
            "b-" + fnv64_text(R"([{"content":"other","role":"assistant"}])").substr(6) + "-0");
  // The same messages give the same ids on every build.
  auto again = build_context_document(messages, "r");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->document, prepared->document);
}

// A list past the size that is hashed in parts at once gets the ids the rule
// gives: the hash of its block's compact sorted messages, "[" and "]"
// around, commas between, and the repeat's number.
TEST(ContextDocument, ALongListGetsTheIdsOfItsBlocksMessages) {
  // These builders insert `role` before `content`, which is not sorted order, so the ids of a long
  // list also depend on the keys being sorted first.
  auto user = [](std::string text) { return json::object{{"role", "user"}, {"content", text}}; };
  auto calls = [](std::vector<std::string> ids) {
    json::array list;
    for (const auto& id : ids) {
      list.push_back(json::object{{"id", id},
                                  {"type", "function"},
                                  {"function", json::object{{"name", "run"}, {"arguments", "{}"}}}});
    }
    return json::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", list}};
  };
  auto tool = [](std::string id, std::string text) {
    return json::object{{"role", "tool"}, {"tool_call_id", id}, {"content", text}};
  };
  auto system = [](std::string text) { return json::object{{"role", "system"}, {"content", text}}; };
  struct Case {
    std::string name;
    json::array messages;
  };
  std::vector<Case> cases;
  {
    // Blocks of one to three messages, repeats far apart, system messages between.
    json::array m;
    m.push_back(system("prompt"));
    // Sixty rounds give 180 blocks, three a round: a user message, a call with its two results,
    // and a user message. The text `same` fills 69 of them, 60 at the ends of rounds and 9 where i
    // is a multiple of 7, so its repeat numbers must run from 0 to 68.
    for (int i = 0; i < 60; ++i) {
      const std::string id = fmt::format("c{}", i);
      m.push_back(user(i % 7 == 0 ? "same" : fmt::format("task {}", i)));
      m.push_back(calls({id, id + "b"}));
      // Sixty results of about 150000 bytes make roughly 9 MB. The length grows with i and the
      // letter changes from round to round, so text hashed into the wrong block would show up in
      // the ids.
      m.push_back(tool(id, std::string(150000 + i, static_cast<char>('a' + i % 26))));
      m.push_back(tool(id + "b", "ok"));
      // This falls between the call's block and the next user message in rounds 0, 5, ... 55. With
      // the prompt that makes 13 system messages. The one of round 0 has two blocks before it and
      // must be stored with 2.
      if (i % 5 == 0) m.push_back(system(fmt::format("status {}", i)));
      m.push_back(user("same"));
    }
    cases.push_back({"many blocks", std::move(m)});
  }
  {
    // One block holds nearly all the bytes.
    json::array m;
    m.push_back(user("first"));
    m.push_back(calls({"big"}));
    // 9 << 20 is 9437184 bytes in a single message, while its neighbours take a few dozen.
    // Dividing the list by number of blocks would leave nearly the whole load in one share.
    m.push_back(tool("big", std::string(9 << 20, 'x')));
    // Five equal blocks after the large one must be numbered 0 to 4 in list order, whichever hash
    // is ready first.
    for (int i = 0; i < 5; ++i) m.push_back(user("after"));
    cases.push_back({"one huge block", std::move(m)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = build_context_document(c.messages, "r");
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    // The blocks and fixed messages, worked out by the rule.
    std::vector<std::string> texts;
    std::vector<FixedMessage> fixed;
    std::size_t messages_in_blocks = 0;
    // The rule is applied here a second time in its simplest form: a system message is set aside,
    // a tool message joins the block before it, and another role opens a new block.
    for (const auto& m : c.messages) {
      const auto role = m.as_object().at("role").as_string();
      if (role == "system") {
        // texts.size() is the number of blocks opened so far, which is the position a fixed
        // message carries.
        fixed.push_back({texts.size(), m});
      } else if (role == "tool") {
        // back() needs an open block, which holds because both cases put results after their call.
        // The closing bracket is added only at hashing time, since a further result may still
        // extend this text.
        texts.back() += "," + to_json_text(m);
        ++messages_in_blocks;
      } else {
        texts.push_back("[" + to_json_text(m));
        ++messages_in_blocks;
      }
    }
    std::map<std::string, int> seen;
    const auto& blocks = prepared->document.blocks;
    ASSERT_EQ(blocks.size(), texts.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::string digits = fnv64_text(texts[i] + "]").substr(6);
      // operator[] inserts 0 for a hash not met before, so the post-increment yields 0 for the
      // first block with it and 1 for the next, as the last part of the id demands.
      EXPECT_EQ(blocks[i].id, fmt::format("b-{}-{}", digits, seen[digits]++)) << i;
      kept += blocks[i].messages.size();
    }
    // The ids show what was hashed, not what was stored. Counting the messages held in the blocks
    // catches one lost or doubled on the way into the document.
    EXPECT_EQ(kept, messages_in_blocks);
    EXPECT_EQ(prepared->fixed_messages, fixed);
  }
}

TEST(ContextDocument, AttachmentsAreReplacedBySharedReferences) {
  // fmt turns doubled braces into single ones and inserts the image at both places marked {0}, so
  // two different messages carry the same part.
  auto messages = messages_of(fmt::format(R"([
    {{"role":"user","content":[{{"type":"text","text":"see"}},{0}]}},
    {{"role":"user","content":[{0}]}}
  ])",
                                          kImage));
  auto prepared = build_context_document(messages, "r");
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  // The attachment key keeps the `fnv64:` prefix, unlike a block id, and comes from the compact
  // sorted text of the part. Equal images therefore share one key and one stored entry, however
  // often they occur.
  std::string key = fnv64_text(kImageCompact);
  ASSERT_EQ(prepared->attachments.size(), 1u);
  EXPECT_EQ(prepared->attachments.begin()->first, key);
  EXPECT_EQ(prepared->attachments.begin()->second, json::parse(kImage));
  // In place of the image stands an object with this one member. The text part beside it is left
  // as it was.
  json::value reference = json::object{{"$context_attachment", key}};
  const auto& blocks = prepared->document.blocks;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].messages[0].at("content"),
            (json::array{json::parse(R"({"type":"text","text":"see"})"), reference}));
  EXPECT_EQ(blocks[1].messages[0].at("content"), json::array{reference});
  // Ids hash the messages before the replacement.
  EXPECT_EQ(blocks[1].id.substr(2, 16),
            fnv64_text(fmt::format(R"([{{"content":[{}],"role":"user"}}])", kImageCompact)).substr(6));
}

TEST(ContextDocument, MessageListRestoresTheFullListAndReplacesResultsInPlace) {
  // The result for c1 lists `content` first and `role` last, unlike the other messages. That lets
  // the byte comparisons below detect a rebuilt message whose members were reordered.
  auto messages = messages_of(fmt::format(R"([
    {{"role":"system","content":"prompt"}},
    {{"role":"user","content":[{{"type":"text","text":"see"}},{0}]}},
    {{"role":"assistant","content":null,"tool_calls":[{{"id":"c1","type":"function",
      "function":{{"name":"read","arguments":"{{}}"}}}},{{"id":"c2","type":"function",
      "function":{{"name":"read","arguments":"{{}}"}}}}]}},
    {{"content":"long output","tool_call_id":"c1","role":"tool"}},
    {{"role":"tool","tool_call_id":"c2","content":"kept"}},
    {{"role":"system","content":"note"}}
  ])",
                                          kImage));
  auto prepared = build_context_document(messages, "r");
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  // Replacements are looked up by tool call id. `zz` belongs to no call in the list and must have
  // no effect, and c2 is not named, so its result keeps its text.
  const std::map<std::string, std::string> replacements{{"c1", "[gone]"}, {"zz", "unused"}};
  json::array expected = messages;
  // Message 3 is the result for c1. Assigning to an existing key keeps the member in its place, so
  // `content` is still first in the expected bytes.
  expected[3].as_object()["content"] = "[gone]";
  auto list = context_messages(*prepared, replacements);
  // Member order too: the request's bytes are what the model is sent.
  EXPECT_EQ(json::serialize(list), json::serialize(expected));
  // Without replacements the list comes back as it went in: system messages at their old places,
  // and the image itself where the document holds a reference.
  EXPECT_EQ(json::serialize(context_messages(*prepared, {})), json::serialize(messages));

  json::array visited;
  // The visitor form must hand over the same messages in the same order as the list form, with
  // replacements applied.
  visit_context_messages(*prepared, replacements, [&](const json::value& m) { visited.push_back(m); });
  EXPECT_EQ(json::serialize(visited), json::serialize(expected));
}

TEST(ContextDocument, MessagesThatFailTheCheckBuildNothing) {
  // The result names call `x`, but no assistant message made that call. The build fails as a whole
  // instead of dropping the stray message or opening a block for it.
  auto prepared = build_context_document(messages_of(R"([{"role":"tool","tool_call_id":"x",
    "content":"r"}])"),
                                         "r");
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().message(), "orphan or duplicate tool result");
}

TEST(ContextDocument, FileFormIsIndentedWithSortedMessageKeys) {
  Document doc{"2:fnv64:00000000000000ff",
               {{"b-1-0", messages_of(R"([{"role":"user","content":"a\nb"}])")}}};
  EXPECT_EQ(serialize_context_document(doc),
            "{\n"
            "  \"revision\": \"2:fnv64:00000000000000ff\",\n"
            "  \"blocks\": [\n"
            "    {\n"
            "      \"id\": \"b-1-0\",\n"
            "      \"messages\": [\n"
            "        {\n"
            "          \"content\": \"a\\nb\",\n"
            "          \"role\": \"user\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
  // Reading the text back must give an equal document, so a written file that nobody touched can
  // be compared with the document it came from.
  auto back = deserialize_context_document(serialize_context_document(doc));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, doc);
}

TEST(ContextDocument, ReaderAcceptsOnlyTheDocumentShape) {
  // Columns count from 1. In the case with the extra `id`, column 33 is the colon after the key;
  // in `{"revision":"r"}`, column 16 is the closing brace, where the missing field becomes
  // certain. The good cases show that field order and outer spaces are free and that the reader
  // leaves the elements of `messages` unchecked, except that a key repeated inside one is refused.
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {R"( {"blocks":[],"revision":"r"} )", ""},
      {R"({"revision":"r","blocks":[{"messages":[1,"x",{}],"id":"b"}]})", ""},
      {R"({"revision":"r","blocks":[],"id":"x"})",
       "unknown field `id`, expected `revision` or `blocks` at line 1 column 33"},
      {R"({"revision":"r"})", "missing field `blocks` at line 1 column 16"},
      {R"({"revision":"r","revision":"s","blocks":[]})",
       "duplicate field `revision` at line 1 column 27"},
      {R"({"revision":"r","blocks":[{"id":"b"}]})", "missing field `messages` at line 1 column 36"},
      {R"({"revision":"r","blocks":[{"id":"b","messages":[],"x":1}]})",
       "unknown field `x`, expected `id` or `messages` at line 1 column 54"},
      {R"({"revision":1,"blocks":[]})",
       "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"revision":"r","blocks":[{"id":"b","messages":{}}]})",
       "invalid type: map, expected a sequence at line 1 column 49"},
      {R"({"revision":"r","blocks":[{"id":"b","messages":[{"a":1,"a":2}]}]})", "duplicate"},
      {R"({"revision":"r","blocks":[]} x)", "trailing"},
      {R"({"revision":"r","blocks":[],})", "trailing comma"},
      {R"([])", "expected struct Document"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    auto doc = deserialize_context_document(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(doc.ok()) << c.text << ": " << doc.error().message();
    } else {
      ASSERT_FALSE(doc.ok()) << c.text;
      // The expected text may be a part of the message, which is why entries such as `trailing` or
      // `EOF` are enough.
      EXPECT_NE(doc.error().message().find(c.error), std::string::npos)
          << c.text << ": " << doc.error().message();
    }
  }
}

// The mirror's file as a run writes it, of the first `count` records of a
// one-message log, every edit of the file overwritten.
Status write_mirror_of(ContextMirror& mirror, std::size_t count) {
  // One record allows two different documents: count 0 projects an empty prefix of the log, count
  // 1 the user message.
  static const std::vector<Rec> records{Rec::User{.ts = 2, .text = "task", .source = "cli"}};
  return update_context_mirror(mirror, records, count, Config{}, /*preserve_edits=*/false, std::nullopt);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // directory_iterator gives entries in no defined order, so the names are sorted before they are
  // compared with a list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ContextDocument, FileWriteCreatesDirectoriesAndLeavesNoTempFile) {
  TempDir dir;
  // The mirror's path comes from the transcript's: `s1.jsonl` becomes the directory `s1.out`
  // beside it, with a fixed file name inside.
  auto path = context_mirror_path(dir.path() / "sessions" / "s1.jsonl");
  EXPECT_EQ(path, dir.path() / "sessions" / "s1.out" / "LIVE_CONTEXT.json");
  ContextMirror mirror{.path = path};
  // Neither `sessions` nor `s1.out` exists yet, so this write has to create both. The next one has
  // to replace an existing file.
  ASSERT_TRUE(write_mirror_of(mirror, 0).ok());
  ASSERT_TRUE(write_mirror_of(mirror, 1).ok());
  auto bytes = read_file(path);
  ASSERT_TRUE(bytes.ok());
  // mirror.prepared holds the document of the latest write, so the file must match the one built
  // from count 1 and not the empty one before it.
  EXPECT_EQ(*bytes, serialize_context_document(mirror.prepared->document));
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"LIVE_CONTEXT.json"});
}

TEST(ContextDocument, AStaleTempFileOfAnEarlierProcessDoesNotBlockTheWriteAndOursAreRemoved) {
  TempDir dir;
  auto path = dir.path() / "LIVE_CONTEXT.json";
  // What a killed writer with this pid left under our own pattern goes;
  // names of another pattern stay.
  for (const std::string& name :
       {fmt::format(".LIVE_CONTEXT.{}.0123abcd", current_pid()), std::string(".LIVE_CONTEXT.99.ff")}) {
    ASSERT_TRUE(write_file(dir.path() / name, "{").ok());
  }
  // These names also carry our pid but end in `.tmp`. They are expected to survive, so the cleanup
  // must not match on the pid alone.
  std::vector<std::string> stale;
  for (int i = 0; i < 4; ++i) {
    stale.push_back(fmt::format(".LIVE_CONTEXT.{}.{}.tmp", current_pid(), i));
    ASSERT_TRUE(write_file(dir.path() / stale.back(), "{").ok());
  }
  ContextMirror mirror{.path = path};
  ASSERT_TRUE(write_mirror_of(mirror, 0).ok());
  ASSERT_TRUE(write_mirror_of(mirror, 1).ok());
  EXPECT_EQ(*read_file(path), serialize_context_document(mirror.prepared->document));
  // The complete directory is compared: the four `.tmp` names and the document. Both names written
  // first must therefore be gone, the one with 99 in it as well as the one with our pid.
  stale.push_back("LIVE_CONTEXT.json");
  std::sort(stale.begin(), stale.end());
  EXPECT_EQ(names_in(dir.path()), stale);
}

TEST(ContextDocument, FailedFileWriteRemovesItsTempFile) {
  TempDir dir;
  // A non-empty directory in the file's place: the rename cannot replace it.
  auto path = dir.path() / "LIVE_CONTEXT.json";
  std::filesystem::create_directories(path / "inner");
  ContextMirror mirror{.path = path};
  ASSERT_FALSE(write_mirror_of(mirror, 0).ok());
  // What remains is the directory that was there before. The failed write must clear its own
  // temporary file, or repeated failures would fill the directory.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"LIVE_CONTEXT.json"});
  // A root path is refused with a message of its own, which tells it apart from a failure to
  // write.
  ContextMirror at_root{.path = "/"};
  EXPECT_EQ(write_mirror_of(at_root, 0).error().message(), "context path has no parent");
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

// prompt | B0 user | B1 call c1 + result with an image | B2 assistant text |
// B3 user | notice | B4 call c2 + result.
json::array draft_fixture() {
  // `arguments` is JSON inside a JSON string: the backslashes escape its quotes for the parser,
  // while the doubled braces are for fmt.
  return messages_of(fmt::format(R"([
    {{"role":"system","content":"prompt"}},
    {{"role":"user","content":"task"}},
    {{"role":"assistant","content":null,"tool_calls":[{{"id":"c1","type":"function",
      "function":{{"name":"read","arguments":"{{\"args\":[\"a.txt\"]}}"}}}}]}},
    {{"role":"tool","tool_call_id":"c1","content":[{{"type":"text","text":"long output"}},{0}]}},
    {{"role":"assistant","content":"answer"}},
    {{"role":"user","content":"more"}},
    {{"role":"system","content":"notice"}},
    {{"role":"assistant","content":"","tool_calls":[{{"id":"c2","type":"function",
      "function":{{"name":"run","arguments":"{{}}"}}}}]}},
    {{"role":"tool","tool_call_id":"c2","content":"listing"}}
  ])",
                                 kImage));
}

// Gives a reference into the draft, so a change through it edits the document. It is good until
// blocks or messages are added or removed, and the indexes must exist.
json::object& msg(Document& d, std::size_t block, std::size_t message) {
  return d.blocks[block].messages[message].as_object();
}

// Block 1, message 1 is the result for c1. Its part 0 is the text; part 1 is the reference that
// the build put in place of the image.
json::array& tool_parts(Document& d) { return msg(d, 1, 1)["content"].as_array(); }

json::value user_note(std::string_view text) {
  return json::object{{"role", "user"}, {"content", text}};
}

TEST(ContextDraft, EachRuleRejectsItsEdit) {
  auto prepared = build_context_document(draft_fixture(), "9:fnv64:0123456789abcdef");
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  // The edits below use fixed positions up to block 4, so the test stops here if the fixture is
  // cut into blocks differently.
  ASSERT_EQ(prepared->document.blocks.size(), 5u);
  struct Case {
    std::string_view name;
    // A plain function pointer takes lambdas without captures, so an edit depends on nothing but
    // the draft handed to it.
    void (*edit)(Document&);
    std::string_view error;
  } cases[] = {
      {"stale revision", [](Document& d) { d.revision = "8:fnv64:0123456789abcdef"; },
       "stale revision; reread LIVE_CONTEXT.json"},
      {"user text edited", [](Document& d) { msg(d, 0, 0)["content"] = "task!"; },
       "cannot edit or reorder user messages and assistant text; clear tool results instead"},
      {"assistant text edited", [](Document& d) { msg(d, 2, 0)["content"] = "answe"; },
       "cannot edit or reorder user messages and assistant text; clear tool results instead"},
      {"user message moved into another block",
       [](Document& d) {
         d.blocks[2].messages.push_back(d.blocks[3].messages[0]);
         // Block 3 ends up with a message equal to the one it had. The difference left is the
         // extra user message in block 2, so the rule has to hold block by block.
         d.blocks[3].messages[0] = user_note("more");
       },
       "cannot edit or reorder user messages and assistant text; clear tool results instead"},
      {"user block deleted", [](Document& d) { d.blocks.erase(d.blocks.begin()); },
       "cannot delete blocks containing user messages or assistant text"},
      {"assistant text block deleted", [](Document& d) { d.blocks.erase(d.blocks.begin() + 2); },
       "cannot delete blocks containing user messages or assistant text"},
      {"block twice", [](Document& d) { d.blocks.push_back(d.blocks[1]); }, "duplicate block id"},
      {"unknown id",
       [](Document& d) {
         d.blocks.push_back({"note-1", json::array{user_note("n")}});
       },
       "unknown block id (new notes require new- prefix)"},
      {"empty block", [](Document& d) { d.blocks[4].messages.clear(); },
       "empty block; delete it instead"},
      {"reference with another key",
       [](Document& d) { tool_parts(d)[1].as_object()["detail"] = "high"; },
       "attachment reference must be opaque"},
      {"reference not a string",
       [](Document& d) { tool_parts(d)[1].as_object()["$context_attachment"] = 7; },
       "invalid attachment reference"},
      {"reference to nothing",
       [](Document& d) {
         // The reference has the right shape and a string value, so it passes the two checks above
         // and fails because no stored attachment has this key.
         tool_parts(d)[1].as_object()["$context_attachment"] = "fnv64:0000000000000000";
       },
       "unknown attachment reference"},
      {"new image part", [](Document& d) { tool_parts(d).push_back(json::parse(kImage)); },
       "new attachments are not allowed in context drafts"},
      {"call left without its result", [](Document& d) { d.blocks[4].messages.pop_back(); },
       "tool calls lack results"},
      {"system note",
       [](Document& d) {
         // The `new-` prefix is valid here, so the role alone causes the refusal. The next case
         // does the same with an assistant message, which gets a different error.
         d.blocks.push_back({"new-x", json::array{json::object{{"role", "system"}, {"content", "s"}}}});
       },
       "unsupported or protected role"},
      {"assistant note",
       [](Document& d) {
         d.blocks.push_back(
             {"new-x", json::array{json::object{{"role", "assistant"}, {"content", "hm"}}}});
       },
       "new blocks must contain user notes"},
      {"call id reused across blocks",
       [](Document& d) {
         // Call and result are renamed together, so block 4 still pairs up by itself. What remains
         // wrong is that block 1 already uses c1.
         msg(d, 4, 0)["tool_calls"].as_array()[0].as_object()["id"] = "c1";
         msg(d, 4, 1)["tool_call_id"] = "c1";
       },
       "duplicate tool call id"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one edit from causing the error of the next.
    Document draft = prepared->document;
    c.edit(draft);
    auto applied = apply_context_draft(*prepared, draft);
    ASSERT_FALSE(applied.ok()) << c.name;
    EXPECT_EQ(applied.error().message(), c.error) << c.name;
  }
}

TEST(ContextDraft, AllowedEditsRebuildTheFullList) {
  auto fixture = draft_fixture();
  auto prepared = build_context_document(fixture, "9:fnv64:0123456789abcdef");
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  auto apply = [&](void (*edit)(Document&)) {
    Document draft = prepared->document;
    edit(draft);
    auto applied = apply_context_draft(*prepared, draft);
    EXPECT_TRUE(applied.ok()) << applied.error().message();
    // A refused draft yields an empty array, so the caller's comparison fails as well instead of
    // reading an absent result.
    return applied.ok() ? *applied : json::array{};
  };

  // Unchanged: the references come back as the stored image part.
  EXPECT_EQ(apply([](Document&) {}), fixture);

  // A tool block dropped, a result shortened, a note added: the notice stays
  // before the block that followed it.
  json::array edited = fixture;
  // Messages 2 and 3 are the call c1 and its result. Once they are gone, the result for c2 moves
  // from index 8 to 6, which is the index used next.
  edited.erase(edited.begin() + 2, edited.begin() + 4);
  edited[6].as_object()["content"] = "l";
  edited.push_back(user_note("remember x"));
  EXPECT_EQ(apply([](Document& d) {
              // Removing block 1 shifts the later ones, so the block of c2 is number 3 on the next
              // line. The notice was stored with position 4 yet must still precede that block, so
              // positions cannot be applied to the draft as bare numbers.
              d.blocks.erase(d.blocks.begin() + 1);
              msg(d, 3, 1)["content"] = "l";
              d.blocks.push_back({"new-anything", json::array{user_note("remember x")}});
            }),
            edited);

  // The block after the notice gone: the notice moves to the end.
  json::array without_last(fixture.begin(), fixture.begin() + 6);
  // fixture[6] is the notice. The six messages copied before it run from the prompt to `more`,
  // which is the last block left.
  without_last.push_back(fixture[6]);
  EXPECT_EQ(apply([](Document& d) { d.blocks.pop_back(); }), without_last);

  // A whole block moved: the draft's order holds, the prompt stays first and
  // the notice goes with the block it preceded.
  json::array moved{fixture[0], fixture[6], fixture[7], fixture[8], fixture[1],
                    fixture[2], fixture[3], fixture[4], fixture[5]};
  EXPECT_EQ(
      apply([](Document& d) { std::rotate(d.blocks.begin(), d.blocks.begin() + 4, d.blocks.end()); }),
      moved);
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

using testing::write_context_mirror;

Rec system_rec() { return Rec::System{.ts = 1, .text = "prompt"}; }
Rec user_rec(std::string text) { return Rec::User{.ts = 2, .text = std::move(text), .source = "cli"}; }
Rec answer_rec(std::string text) { return Rec::Assistant{.ts = 3, .text = std::move(text)}; }

// Holds a log of records and a temporary directory for the mirror tests. A test appends to
// records_, calls write() with a mirror, and compares what file() returns with the mirror's
// document. Since the directory belongs to the fixture object, tests do not see one another's
// files.
class ContextMirrorTest : public ::testing::Test {
 protected:
  // Each call gives a mirror that remembers nothing but points at the same file, as a new run on
  // an existing session would.
  ContextMirror fresh_mirror() {
    return ContextMirror{.path = dir_.path() / "s.out" / "LIVE_CONTEXT.json"};
  }

  // Projects the whole log and returns the messages for the model. With `preserve` set, a file
  // that holds an edit is left alone; without it the file is overwritten.
  Result<json::array> write(ContextMirror& mirror, bool preserve) {
    return write_context_mirror(mirror, records_, records_.size(), config_, preserve, std::nullopt);
  }

  std::string file() {
    auto bytes = read_file(dir_.path() / "s.out" / "LIVE_CONTEXT.json");
    // No document serializes to this text, so a missing file can be checked with an ordinary
    // comparison.
    return bytes.ok() ? *bytes : std::string("<missing>");
  }

  // The model's edit: the first block's messages replaced by a note.
  void edit_file() {
    // The note goes in as an appended block with a `new-` id; the blocks already there stay as
    // they were.
    auto doc = deserialize_context_document(file());
    // A fatal gtest check returns from the current function only, which must return void for that
    // reason. The calling test goes on after a failure here.
    ASSERT_TRUE(doc.ok());
    doc->blocks.push_back({"new-1", json::array{user_note("note")}});
    ASSERT_TRUE(
        write_file(dir_.path() / "s.out" / "LIVE_CONTEXT.json", serialize_context_document(*doc)).ok());
  }

  TempDir dir_;
  Config config_;
  std::vector<Rec> records_{system_rec(), user_rec("task"), answer_rec("done")};
};

TEST_F(ContextMirrorTest, WritesTheProjectionAndRemembersIt) {
  ContextMirror mirror = fresh_mirror();
  auto messages = write(mirror, true);
  ASSERT_TRUE(messages.ok()) << messages.error().message();
  EXPECT_EQ(*messages, messages_of(R"([{"role":"system","content":"prompt"},
    {"role":"user","content":"task"},{"role":"assistant","content":"done"}])"));
  ASSERT_TRUE(mirror.prepared != nullptr);
  EXPECT_EQ(mirror.count, 3u);
  EXPECT_EQ(mirror.digest, revision_digest(records_));
  // A revision is the record count, a colon and the digest of those records. The system record
  // counts too: three records, but two blocks, since the prompt is a fixed message.
  EXPECT_EQ(mirror.prepared->document.revision, "3:" + mirror.digest);
  EXPECT_EQ(mirror.prepared->document.blocks.size(), 2u);
  EXPECT_EQ(file(), serialize_context_document(mirror.prepared->document));
  EXPECT_FALSE(file().ends_with("\n"));
}

TEST_F(ContextMirrorTest, AnUncommittedEditSurvivesRoutineWrites) {
  ContextMirror mirror = fresh_mirror();
  ASSERT_TRUE(write(mirror, true).ok());
  edit_file();
  std::string edited = file();
  records_.push_back(user_rec("next"));
  auto messages = write(mirror, true);
  ASSERT_TRUE(messages.ok());
  EXPECT_EQ(messages->size(), 4u);  // the projection is returned all the same
  EXPECT_EQ(file(), edited);
  // The mirror keeps describing three records although the log has four, so the edit can still be
  // judged against the document it was made from.
  EXPECT_EQ(mirror.count, 3u);  // still the document the edit was made on

  // A file that no longer parses is an edit too.
  ASSERT_TRUE(write_file(mirror.path, "{").ok());
  ASSERT_TRUE(write(mirror, true).ok());
  EXPECT_EQ(file(), "{");

  // Without preserving, the file is replaced.
  ASSERT_TRUE(write(mirror, false).ok());
  EXPECT_EQ(mirror.count, 4u);
  EXPECT_EQ(file(), serialize_context_document(mirror.prepared->document));

  // An untouched file is replaced by the next routine write.
  records_.push_back(answer_rec("ok"));
  ASSERT_TRUE(write(mirror, true).ok());
  EXPECT_EQ(mirror.count, 5u);
  EXPECT_EQ(file(), serialize_context_document(mirror.prepared->document));
}

TEST_F(ContextMirrorTest, FirstWriteOfARunReplacesAnUntouchedEarlierDocument) {
  ContextMirror earlier = fresh_mirror();
  ASSERT_TRUE(write(earlier, true).ok());
  records_.push_back(user_rec("next"));
  // This mirror has no memory of the earlier write. That the file is unedited can be learned only
  // from the file and the log: it names three records, and those still lead to the same document.
  ContextMirror mirror = fresh_mirror();
  ASSERT_TRUE(write(mirror, true).ok());
  EXPECT_EQ(mirror.count, 4u);
  EXPECT_EQ(file(), serialize_context_document(mirror.prepared->document));
}

TEST_F(ContextMirrorTest, FirstWriteOfARunAdoptsOverAnEditedFile) {
  ContextMirror earlier = fresh_mirror();
  ASSERT_TRUE(write(earlier, true).ok());
  edit_file();
  std::string edited = file();
  records_.push_back(user_rec("next"));
  ContextMirror mirror = fresh_mirror();
  ASSERT_TRUE(write(mirror, true).ok());
  EXPECT_EQ(file(), edited);
  ASSERT_TRUE(mirror.prepared != nullptr);  // adopted in memory only
  // Here the mirror takes the new document although the file stays, because it had none before. In
  // a mirror that already holds the document under the edit, the count does not move.
  EXPECT_EQ(mirror.count, 4u);
  EXPECT_EQ(mirror.digest, revision_digest(records_));
}

TEST_F(ContextMirrorTest, RevisionStateChecksTheNamedPrefix) {
  ContextMirror earlier = fresh_mirror();
  ASSERT_TRUE(write(earlier, true).ok());
  std::string doc = file();
  records_.push_back(user_rec("next"));
  records_.push_back(answer_rec("more"));
  // The file was written for three records and the log now has five. This is the digest of that
  // older prefix, which the file's revision must match.
  std::string digest = revision_digest(std::span(records_).first(3));
  auto state = [&](const std::string& bytes) {
    auto s = context_revision_state(bytes, records_, records_.size(), config_, std::nullopt);
    EXPECT_TRUE(s.ok());
    // An error from the call fails the test, so a malformed revision or document must give a plain
    // `false`, not an error.
    return s.ok() && *s;
  };
  auto with_revision = [&](const std::string& revision) {
    std::string text = doc;
    // The revision is written first, so the first `3:` found opens its value. 2 + digest.size()
    // covers `3:` and the digest, and the rest of the document stays as it was.
    text.replace(text.find("3:"), 2 + digest.size(), revision);
    return text;
  };
  EXPECT_TRUE(state(doc));
  EXPECT_TRUE(state(with_revision("+3:" + digest)));  // a leading "+" is allowed
  EXPECT_FALSE(state(with_revision("5:" + digest)));  // digest of other records
  EXPECT_FALSE(state(with_revision("9:" + digest)));  // beyond the log
  EXPECT_FALSE(state(with_revision("x3:" + digest)));
  EXPECT_FALSE(state(with_revision("3" + digest)));
  // 2^64 does not fit in 64 bits. If it wrapped around it would be read as 0 records, so the count
  // has to be refused for overflow.
  EXPECT_FALSE(state(with_revision("18446744073709551616:" + digest)));
  EXPECT_FALSE(state("{}"));
  std::string edited = doc;
  // The revision is still right here; one letter in a user message differs. A matching revision is
  // therefore not enough, and the content is compared too.
  edited.replace(edited.find("\"task\""), 6, "\"tusk\"");
  EXPECT_FALSE(state(edited));
  // A file whose revision names five records that do not match stays put,
  // and the fresh document is only adopted.
  ASSERT_TRUE(write_file(earlier.path, with_revision("5:" + digest)).ok());
  ContextMirror mirror = fresh_mirror();
  ASSERT_TRUE(write(mirror, true).ok());
  EXPECT_EQ(file(), with_revision("5:" + digest));
  EXPECT_EQ(mirror.count, 5u);
}

TEST_F(ContextMirrorTest, AFailedProjectionWritesNothing) {
  // Other revisions in these tests carry the number of records before them and the digest of those
  // records. This one names 2 while three precede it, with a digest that does not match, so the
  // projection fails.
  records_.push_back(Rec::ContextRevision{.ts = 4, .anchor = 2, .digest = "fnv64:0"});
  ContextMirror mirror = fresh_mirror();
  // Even with permission to overwrite, the failure has to come before the file or the mirror is
  // touched.
  auto messages = write(mirror, false);
  ASSERT_FALSE(messages.ok());
  EXPECT_EQ(messages.error().message(), "context revision anchor/digest mismatch");
  EXPECT_EQ(file(), "<missing>");
  EXPECT_FALSE(mirror.prepared != nullptr);
}

// The mirror kept across writes equals a fresh build of the whole log after
// each kind of change, within one run and when every write starts a run.
TEST_F(ContextMirrorTest, TheKeptDocumentEqualsAFreshBuildAfterEachKindOfChange) {
  const std::string image = (dir_.path() / "shot.png").string();
  ASSERT_TRUE(write_file(image, "png bytes").ok());
  auto call = [](std::string id) { return Call{id, "run", R"({"command":"ls"})"}; };
  auto result = [](std::string id, std::string text) -> Rec {
    return Rec::ToolResult{.ts = 4,
                           .call_id = std::move(id),
                           .tool = "run",
                           .body = {.text = std::move(text)}};
  };
  auto revision = [](const std::vector<Rec>& records) -> Rec {
    auto messages = messages_of(R"([{"role":"system","content":"свёрнуто"},
      {"role":"user","content":"итог"},
      {"role":"assistant","content":null,"tool_calls":[{"id":"c9","type":"function",
        "function":{"name":"run","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"c9","content":"[вызов не завершён: ход прерван]"}])");
    // Anchor and digest describe the records as they are before this one is added. The caller
    // evaluates revision(r) before push_back changes r, so the new record is not counted in its
    // own anchor.
    return Rec::ContextRevision{.ts = 5,
                                .anchor = records.size(),
                                .digest = revision_digest(records),
                                .messages = {messages.begin(), messages.end()}};
  };
  struct Change {
    std::string name;
    std::function<void(std::vector<Rec>&, Config&)> apply;
  };
  // The changes add up: records and config carry over from one to the next. The log starts with 3
  // records and has 16 when the revision is added, so the later `r.resize(16)` cuts exactly that
  // revision and what follows it. The last entries shrink or alter the log, where kept work on a
  // prefix would be out of date.
  const std::vector<Change> changes = {
      {"a user message", [](auto& r, auto&) { r.push_back(user_rec("ещё")); }},
      {"calls and their long results",
       [&](auto& r, auto&) {
         r.push_back(Rec::Assistant{.ts = 3, .text = "смотрю", .tool_calls = {call("c1"), call("c2")}});
         r.push_back(result("c1", std::string(300, 'x')));
         r.push_back(result("c2", "короткий"));
         // A second result for a call already answered: the log may hold it, and the kept path
         // must treat it as a fresh build does.
         r.push_back(result("c1", "второй ответ на c1"));
       }},
      {"a steer and a context notice",
       [](auto& r, auto&) {
         r.push_back(Rec::Steer{.ts = 6, .from = "human", .via = "steer", .text = "стоп"});
         r.push_back(Rec::ContextNotice{.ts = 6, .text = "[Harness context status] ok"});
       }},
      {"a review request after ordinary turns",
       [](auto& r, auto&) { r.push_back(Rec::User{.ts = 7, .text = "оцени", .source = "review"}); }},
      {"a user message with an image and a file",
       [&](auto& r, auto&) {
         // The image part names the nine bytes written at the start of the test.
         r.push_back(Rec::User{
             .ts = 8,
             .text = "смотри",
             .source = "cli",
             .parts = {{"image", image, "image/png", 9}, {"file", "/x.pdf", "application/pdf", 3}}});
       }},
      {"the same image again",
       [&](auto& r, auto&) {
         r.push_back(Rec::User{.ts = 8,
                               .text = "смотри",
                               .source = "cli",
                               .parts = {{"image", image, "image/png", 9}}});
       }},
      {"a call left unanswered",
       [&](auto& r, auto&) { r.push_back(Rec::Assistant{.ts = 3, .tool_calls = {call("c3")}}); }},
      {"a late result for the unanswered call",
       [&](auto& r, auto&) { r.push_back(result("c3", "поздно")); }},
      {"results cleared by ctx",
       [](auto& r, auto&) {
         // Clearing adds a record and leaves the old result records in place, so it changes
         // messages that were projected several steps earlier.
         r.push_back(
             Rec::Ctx{.ts = 9, .action = "clear", .elided = 1, .cleared = {{"c1", "[вырезано]"}}});
       }},
      {"a committed revision", [&](auto& r, auto&) { r.push_back(revision(r)); }},
      {"turns after the revision",
       [&](auto& r, auto&) {
         r.push_back(user_rec("дальше"));
         r.push_back(Rec::Assistant{.ts = 3, .tool_calls = {call("c4")}});
         r.push_back(result("c4", "вывод"));
       }},
      {"a result for a committed call", [&](auto& r, auto&) { r.push_back(result("c9", "наконец")); }},
      {"more after that", [](auto& r, auto&) { r.push_back(answer_rec("готово")); }},
      {"a smaller result limit", [](auto&, Config& c) { c.max_result_chars = 5; }},
      {"attachments switched off", [](auto&, Config& c) { c.attachments = false; }},
      {"the last records dropped", [](auto& r, auto&) { r.resize(r.size() - 2); }},
      {"the revision dropped", [](auto& r, auto&) { r.resize(16); }},
      {"an earlier record replaced", [](auto& r, auto&) { r[1] = user_rec("другая задача"); }},
  };
  // A twin in another directory keeps nothing between writes: every write
  // projects and checks the whole log afresh.
  const std::filesystem::path twin_path = dir_.path() / "twin.out" / "LIVE_CONTEXT.json";
  auto twin_file = [&] {
    auto bytes = read_file(twin_path);
    return bytes.ok() ? *bytes : std::string("<missing>");
  };
  for (const bool run_per_write : {false, true}) {
    std::vector<Rec> records = records_;
    Config config;
    ContextMirror mirror = fresh_mirror();
    // The state is shared by pointer, so it lives on when the mirror itself is replaced in the
    // second pass.
    mirror.state = std::make_shared<ContextMirrorState>();
    ContextMirror twin{.path = twin_path};
    // The second pass starts again from the three initial records. A file left by the first pass
    // would be taken for an earlier document, so both are removed; remove() just returns false
    // when there is none.
    std::filesystem::remove(mirror.path);
    std::filesystem::remove(twin_path);
    for (const auto& change : changes) {
      SCOPED_TRACE(change.name + (run_per_write ? ", a run per write" : ", one run"));
      change.apply(records, config);
      if (run_per_write) {
        // The new mirror forgets its document, count and digest but takes over the shared state.
        // This is a new run within one process.
        mirror = ContextMirror{.path = mirror.path, .state = mirror.state};
        twin = ContextMirror{.path = twin_path};
      }
      // Dropped before each write, so the twin cannot build on work done for the previous change.
      twin.state.reset();
      auto messages = write_context_mirror(mirror, records, records.size(), config, true, std::nullopt);
      ASSERT_TRUE(messages.ok()) << messages.error().message();
      auto twin_messages = write_context_mirror(twin, records, records.size(), config, true,
                                                std::nullopt);
      ASSERT_TRUE(twin_messages.ok()) << twin_messages.error().message();

      auto fresh = check_context_revision(records, records.size(), config, std::nullopt);
      ASSERT_TRUE(fresh.ok()) << fresh.error().message();
      // The document is built before cleared results are replaced on the next lines, and the order
      // matters: the document keeps the full result texts, while the list returned for the model
      // has the replacements.
      auto built = build_context_document(*fresh, revision_string(records, records.size()));
      ASSERT_TRUE(built.ok()) << built.error().message();
      replace_tool_results(*fresh, cleared_call_ids(records, records.size()));
      EXPECT_EQ(*messages, *fresh);
      EXPECT_EQ(*twin_messages, *fresh);
      ASSERT_TRUE(mirror.prepared != nullptr);
      EXPECT_EQ(mirror.prepared->document, built->document);
      EXPECT_EQ(mirror.prepared->fixed_messages, built->fixed_messages);
      EXPECT_EQ(mirror.prepared->attachments, built->attachments);
      EXPECT_EQ(mirror.count, records.size());
      // With a run per write the comparison stops at the twin's file. After the log was cut, a new
      // run can find a file naming more records than exist and leave it in place, so a full build
      // is not the measure there.
      EXPECT_EQ(file(), twin_file());
      // Within a run nobody else touched the file, so each write replaced it.
      if (!run_per_write) {
        EXPECT_EQ(file(), serialize_context_document(built->document));
      }
    }
  }
}

// One kept state through turns, an edit the model leaves uncommitted, the
// rewrite after its commit, a committed revision and a resumed session:
// every file written equals the document a full build of the same records
// gives, byte for byte, and the kept edit stays in place until the rewrite.
TEST_F(ContextMirrorTest, KeptWritesMatchAFullBuildThroughEditsRevisionsAndAResume) {
  int turn = 0;
  // Adds four records: a question, a call, its 2000-character result and an answer. The counter is
  // shared by the whole test, so call ids stay distinct and a later result cannot pair with an
  // earlier call.
  auto add_turn = [&](std::vector<Rec>& r) {
    const std::string id = fmt::format("c{}", ++turn);
    r.push_back(user_rec(fmt::format("задача {}", turn)));
    r.push_back(Rec::Assistant{.ts = 3,
                               .text = "смотрю",
                               .tool_calls = {Call{id, "run", R"({"command":"ls"})"}}});
    r.push_back(Rec::ToolResult{.ts = 4,
                                .call_id = id,
                                .tool = "run",
                                .body = {.text = std::string(2000, 'o')}});
    r.push_back(answer_rec("готово"));
  };
  // Builds from the log alone, without mirror, state or file, and so gives the bytes that a write
  // free of edits must produce.
  auto full_build = [&] {
    auto messages = check_context_revision(records_, records_.size(), config_, std::nullopt);
    EXPECT_TRUE(messages.ok());
    auto built = build_context_document(*messages, revision_string(records_, records_.size()));
    EXPECT_TRUE(built.ok());
    return serialize_context_document(built->document);
  };
  // The model's edit: the first tool result shortened.
  auto shorten_a_result = [&] {
    auto doc = deserialize_context_document(file());
    ASSERT_TRUE(doc.ok());
    for (auto& block : doc->blocks) {
      for (auto& m : block.messages) {
        if (m.as_object().at("role").as_string() == "tool") {
          m.as_object()["content"] = "[коротко]";
          ASSERT_TRUE(
              write_file(dir_.path() / "s.out" / "LIVE_CONTEXT.json", serialize_context_document(*doc))
                  .ok());
          return;
        }
      }
    }
    // Reached only if the document has no tool result; without this failure a step would go on
    // with a file that was not edited.
    FAIL() << "no tool message";
  };
  auto committed = [](const std::vector<Rec>& r) -> Rec {
    auto messages = messages_of(
        R"([{"role":"system","content":"свёрнуто"},{"role":"user","content":"итог"}])");
    return Rec::ContextRevision{.ts = 5,
                                .anchor = r.size(),
                                .digest = revision_digest(r),
                                .messages = {messages.begin(), messages.end()}};
  };

  // The transcript as the log holds it, and the side file a process leaves.
  const auto transcript = dir_.path() / "s.jsonl";
  const auto side_file = context_resume_path(transcript);
  auto write_transcript = [&](const std::vector<Rec>& r) {
    std::string text;
    for (const Rec& rec : r) text += serialize_rec(rec) + "\n";
    ASSERT_TRUE(write_file(transcript, text).ok());
  };
  RecordDigests digests;
  auto state = std::make_shared<ContextMirrorState>();
  // The mirror points to `digests`, so that variable must outlive it. new_process() resets the
  // variable by assignment, which leaves the address the same.
  ContextMirror mirror{.path = fresh_mirror().path, .digests = &digests, .state = state};
  // The running process ends and leaves its side file.
  auto end_process = [&] {
    // The transcript is written first because the side file is saved against it. Later steps show
    // that a transcript that has become another file, or a shorter one, is refused.
    write_transcript(records_);
    ASSERT_TRUE(save_context_resume(side_file, transcript, records_, digests, *mirror.state).ok());
  };
  // A new process on the session: whether it took the side file over.
  auto new_process = [&] {
    write_transcript(records_);
    // Digests and state start empty, so whatever the new process knows of earlier work comes from
    // the side file. A false result leaves it to work from the log.
    digests = RecordDigests();
    mirror = ContextMirror{.path = mirror.path,
                           .digests = &digests,
                           .state = std::make_shared<ContextMirrorState>()};
    return load_context_resume(side_file, transcript, records_, digests, *mirror.state);
  };

  // kRoutine writes with edits preserved; kRewrite overwrites them, as happens after a commit.
  enum class Then { kRoutine, kRewrite };
  struct Step {
    std::string name;
    std::function<void()> apply;
    Then then;
    bool keeps_edit;
  };
  // Bytes of the file right after the model's edit. Steps with keeps_edit set compare against this
  // text in place of a full build.
  std::string edited;
  const std::vector<Step> steps = {
      {"a first turn", [&] { add_turn(records_); }, Then::kRoutine, false},
      {"two more turns",
       [&] {
         add_turn(records_);
         add_turn(records_);
       },
       Then::kRoutine, false},
      {"the model shortens a result",
       [&] {
         shorten_a_result();
         edited = file();
         // Another record makes the next document differ from the one edited, so leaving the file
         // alone is a real choice.
         records_.push_back(user_rec("ещё"));
       },
       Then::kRoutine, true},
      {"a turn over the kept edit", [&] { add_turn(records_); }, Then::kRoutine, true},
      {"the commit's rewrite", [] {}, Then::kRewrite, false},
      {"a turn after it", [&] { add_turn(records_); }, Then::kRoutine, false},
      {"a committed revision", [&] { records_.push_back(committed(records_)); }, Then::kRoutine, false},
      {"turns after the revision",
       [&] {
         add_turn(records_);
         add_turn(records_);
       },
       Then::kRoutine, false},
      {"a resumed session",
       [&] {
         // The mirror gets an empty state and no digests: a session continued without a side file.
         // The file is untouched, so the next routine write must replace it.
         mirror = ContextMirror{.path = mirror.path, .state = std::make_shared<ContextMirrorState>()};
         add_turn(records_);
       },
       Then::kRoutine, false},
      {"a turn after the resume", [&] { add_turn(records_); }, Then::kRoutine, false},
      {"a resume that takes the side file over",
       [&] {
         end_process();
         EXPECT_TRUE(new_process());
         add_turn(records_);
       },
       Then::kRoutine, false},
      {"a turn after it", [&] { add_turn(records_); }, Then::kRoutine, false},
      {"a resume over a transcript another writer grew",
       [&] {
         end_process();
         // That writer ended without leaving a side file of its own.
         add_turn(records_);
         // The other writer has its own digests and no shared state, so our side file knows
         // nothing of its turn. It does rewrite the mirror file, which is then newer than what the
         // side file describes.
         RecordDigests its_digests;
         ContextMirror its_mirror{.path = mirror.path, .digests = &its_digests};
         ASSERT_TRUE(
             write_context_mirror(its_mirror, records_, records_.size(), config_, true, std::nullopt)
                 .ok());
         records_.push_back(user_rec("дальше"));
         // A transcript that only grew is still accepted: the records covered by the side file are
         // unchanged at its start.
         EXPECT_TRUE(new_process());
       },
       Then::kRoutine, false},
      {"a stale side file under an edit made after it",
       [&] {
         end_process();
         shorten_a_result();
         edited = file();
         // The side file is accepted although the mirror file was edited later. The state it
         // restores must not make that edit look like the process's own output.
         EXPECT_TRUE(new_process());
         records_.push_back(user_rec("ещё"));
       },
       Then::kRoutine, true},
      {"the commit's rewrite after that resume", [] {}, Then::kRewrite, false},
      {"a torn side file",
       [&] {
         end_process();
         auto bytes = read_file(side_file);
         ASSERT_TRUE(bytes.ok());
         // Half the bytes stand for a save that was cut off. It must be refused as a whole, and
         // the turn after it is then written from the log.
         ASSERT_TRUE(write_file(side_file, bytes->substr(0, bytes->size() / 2)).ok());
         EXPECT_FALSE(new_process());
         add_turn(records_);
       },
       Then::kRoutine, false},
      {"a side file of another session",
       [&] {
         const std::vector<Rec> other{system_rec(), user_rec("чужая задача"), answer_rec("чужой ответ")};
         RecordDigests other_digests;
         write_transcript(other);
         ASSERT_TRUE(
             save_context_resume(side_file, transcript, other, other_digests, ContextMirrorState())
                 .ok());
         // new_process() first puts this session's transcript back under the same name. The side
         // file beside it was saved for other records and must not be taken over.
         EXPECT_FALSE(new_process());
         add_turn(records_);
       },
       Then::kRoutine, false},
      {"a side file kept for a transcript since replaced by another file",
       [&] {
         end_process();
         // As an editor or a restore saves: the same bytes under the name,
         // here, so only the file itself tells the two apart.
         auto bytes = read_file(transcript);
         ASSERT_TRUE(bytes.ok());
         const auto replacement = dir_.path() / "s.jsonl.saved";
         ASSERT_TRUE(write_file(replacement, *bytes).ok());
         // After the rename the name leads to a different file with equal bytes. Contents and
         // length cannot show the change, so the side file must be tied to the file itself.
         std::filesystem::rename(replacement, transcript);
         EXPECT_FALSE(new_process());
         add_turn(records_);
       },
       Then::kRoutine, false},
      {"a side file kept before the transcript was cut short",
       [&] {
         end_process();
         std::string longer;
         for (const Rec& rec : records_) longer += serialize_rec(rec) + "\n";
         // The side file is saved while the transcript is twice as long. new_process() then writes
         // the records once, so the transcript is shorter than when the side file was made.
         ASSERT_TRUE(write_file(transcript, longer + longer).ok());
         ASSERT_TRUE(save_context_resume(side_file, transcript, records_, digests, *mirror.state).ok());
         EXPECT_FALSE(new_process());
         add_turn(records_);
       },
       Then::kRoutine, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply();
    auto messages = write(mirror, step.then == Then::kRoutine);
    ASSERT_TRUE(messages.ok()) << messages.error().message();
    auto fresh = check_context_revision(records_, records_.size(), config_, std::nullopt);
    ASSERT_TRUE(fresh.ok());
    replace_tool_results(*fresh, cleared_call_ids(records_, records_.size()));
    // The returned list is checked on steps that keep an edit too: an edit holds back the file,
    // not the messages for the model.
    EXPECT_EQ(*messages, *fresh);
    EXPECT_EQ(file(), step.keeps_edit ? edited : full_build());
  }
}

// An edit made between two runs on one open log is kept like one made
// before the process started, and the next write after a commit replaces it.
TEST_F(ContextMirrorTest, AKeptStateStillSeesAnEditMadeBetweenRuns) {
  // One state serves three mirrors in turn: three runs in one process, without a side file.
  auto state = std::make_shared<ContextMirrorState>();
  auto run_mirror = [&] {
    return ContextMirror{.path = dir_.path() / "s.out" / "LIVE_CONTEXT.json", .state = state};
  };
  ContextMirror first = run_mirror();
  ASSERT_TRUE(write(first, true).ok());
  edit_file();
  const std::string edited = file();
  records_.push_back(user_rec("next"));
  ContextMirror second = run_mirror();
  ASSERT_TRUE(write(second, true).ok());
  EXPECT_EQ(file(), edited);
  EXPECT_EQ(second.count, 4u);  // adopted in memory only
  records_.push_back(answer_rec("ok"));
  ASSERT_TRUE(write(second, true).ok());
  EXPECT_EQ(file(), edited);
  // The second run has adopted a document and its file still holds the edit, so the count stays at
  // 4 although the log has five records.
  EXPECT_EQ(second.count, 4u);
  ASSERT_TRUE(write(second, false).ok());
  EXPECT_EQ(file(), serialize_context_document(second.prepared->document));
  // Untouched since: the next run writes over it.
  records_.push_back(user_rec("again"));
  ContextMirror third = run_mirror();
  ASSERT_TRUE(write(third, true).ok());
  // The rewrite before this left the file at five records and nobody edited it, so the third run's
  // first routine write replaces it with the document of six.
  EXPECT_EQ(third.count, 6u);
  EXPECT_EQ(file(), serialize_context_document(third.prepared->document));
}

}  // namespace
}  // namespace brelk
