#include "store/store_check.h"

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "store/store_open.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using testing::meta;
using testing::write_transcript;

Rec api_user(std::string text, std::string id) {
  Rec::User u{.ts = 1, .text = std::move(text), .source = "surface"};
  u.message_id = id;
  u.command_id = "c" + id;
  return u;
}

Message stored(std::string id, std::string text, std::string run_id) {
  Message m;
  m.id = id;
  m.command_id = "c" + id;
  m.text = std::move(text);
  m.state = MessageState::kApplied;
  m.run_id = std::move(run_id);
  return m;
}

Event run_end(std::string session, std::string run_id) {
  Event e;
  e.seq = 1;
  e.session_id = std::move(session);
  e.run_id = std::move(run_id);
  e.type = "run.finished";
  e.fields = boost::json::object{{"status", "ok"}};
  return e;
}

class StoreCheck : public ::testing::Test {
 protected:
  void session(const std::string& id, const std::string& surface, std::initializer_list<Rec> records) {
    Session s;
    s.id = id;
    s.surface = surface;
    store_.sessions[id] = s;
    write_transcript(dir_.path() / (id + ".jsonl"), records);
  }

  TempDir dir_;
  Store store_;
};

TEST_F(StoreCheck, ASessionWhoseLastExchangeTheStoreLacksIsNamed) {
  const Rec done = testing::done("ok");
  // Whole: the message and its run's end are stored.
  session("100-1", "web", {meta(), api_user("a", "m1"), done});
  store_.messages["100-1"] = {stored("m1", "a", "r1")};
  store_.events["100-1"] = {run_end("100-1", "r1")};
  // Still going: no end yet, none expected.
  session("100-2", "web", {meta(), api_user("a", "m1g")});
  store_.messages["100-2"] = {stored("m1g", "a", "r1")};
  // The last message is gone.
  session("100-3", "web", {meta(), api_user("a", "m2"), done, api_user("b", "m3")});
  store_.messages["100-3"] = {stored("m2", "a", "r2")};
  // The message is there, its run's end is not.
  session("100-4", "web", {meta(), api_user("a", "m4"), done});
  store_.messages["100-4"] = {stored("m4", "a", "r4")};
  // Written before messages were named: by text.
  session("100-5", "web", {meta(), Rec::User{.ts = 1, .text = "старое", .source = "surface"}});
  store_.messages["100-5"] = {stored("m5", "старое", "r5")};
  // A command-line session holds no API exchange.
  session("100-6", "local", {meta(), testing::user("задача"), done});

  EXPECT_EQ(sessions_behind_transcripts(store_, dir_.path()),
            (std::vector<std::string>{"100-3", "100-4"}));
}

TEST_F(StoreCheck, LostMessagesComeBackWithTheirCommands) {
  session("100-7", "web", {meta(), api_user("a", "m1"), api_user("b", "m2"), api_user("c", "m3")});
  store_.messages["100-7"] = {stored("m1", "a", "r1")};
  store_.commands["cm1"] = boost::json::object{};
  // Spent by another command meanwhile: not taken back.
  store_.commands["cm3"] = boost::json::object{};

  EXPECT_EQ(restore_messages_from_transcripts(store_, {"100-7"}, dir_.path()), 1u);
  ASSERT_EQ(store_.messages["100-7"].size(), 2u);
  const Message& back = store_.messages["100-7"][1];
  EXPECT_EQ(back.id, "m2");
  EXPECT_EQ(back.command_id, "cm2");
  EXPECT_EQ(back.text, "b");
  EXPECT_EQ(back.state, MessageState::kApplied);
  EXPECT_FALSE(back.run_id);
  EXPECT_EQ(to_json_text(store_.commands["cm2"]),
            R"({"message_id":"m2","run_id":null,"state":"applied"})");
  // Once back, nothing more comes back.
  EXPECT_EQ(restore_messages_from_transcripts(store_, {"100-7"}, dir_.path()), 0u);
}

TEST(StoreIntegrity, ASoundStoreHasNoProblems) {
  TempDir dir;
  auto opened = open_store(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  auto problems = check_store_integrity(*opened->connection, 5);
  ASSERT_TRUE(problems) << problems.error().message();
  EXPECT_TRUE(problems->empty());
}

}  // namespace
}  // namespace brelk
