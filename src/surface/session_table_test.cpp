#include "surface/session_table.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brelk {
namespace {

std::vector<std::string> ids(const std::vector<std::shared_ptr<LiveSession>>& rooms) {
  std::vector<std::string> out;
  for (const auto& room : rooms) out.push_back(room->id());
  return out;
}

// Shutdown rewrites the store from the rooms it sealed: a room made after
// that would be lost with whatever its request stored.
TEST(SessionTable, ASealedTableKeepsItsRoomsAndMakesNoNewOne) {
  SessionTable table;
  const std::shared_ptr<LiveSession> b = table.open("b");
  const std::shared_ptr<LiveSession> a = table.open("a");
  EXPECT_EQ(table.open("a"), a);

  EXPECT_EQ(ids(table.seal()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(table.open("b"), b);
  EXPECT_EQ(table.open("c"), nullptr);
  EXPECT_EQ(table.find("c"), nullptr);
  EXPECT_EQ(ids(table.all()), (std::vector<std::string>{"a", "b"}));
}

// A deleted session's room goes once nothing else holds it; a later use of
// its id gets a new one. Held elsewhere (a request under way), it stays.
TEST(SessionTable, ARoomGoesOnlyWhenNothingElseHoldsIt) {
  SessionTable table;
  std::shared_ptr<LiveSession> a = table.open("a");
  std::shared_ptr<LiveSession> also_a = table.find("a");
  EXPECT_FALSE(table.let_go(a));
  EXPECT_EQ(table.find("a"), a);
  also_a.reset();
  EXPECT_TRUE(table.let_go(a));
  EXPECT_EQ(table.find("a"), nullptr);
  EXPECT_NE(table.open("a"), a);
}

// Rooms that hold nothing and that nothing holds go in one sweep; one with
// a record, or one still held, stays.
TEST(SessionTable, EmptyRoomsThatNothingHoldsGo) {
  SessionTable table;
  (void)table.open("gone");
  std::shared_ptr<LiveSession> held = table.open("held");
  {
    std::shared_ptr<LiveSession> kept = table.open("kept");
    kept->try_hold().value()->record = Session{.id = "kept"};
  }
  EXPECT_EQ(table.let_go_empty(), 1u);
  EXPECT_EQ(ids(table.all()), (std::vector<std::string>{"held", "kept"}));
}

}  // namespace
}  // namespace brelk
