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

}  // namespace
}  // namespace brelk
