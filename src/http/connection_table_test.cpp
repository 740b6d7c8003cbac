#include "http/connection_table.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(ConnectionTable, AConnectionClaimedToCloseLearnsItWhenItWouldBeKept) {
  ConnectionTable table;
  int closes = 0;
  ConnectionTable::Entry entry(table, [&closes] { ++closes; });
  entry.may_close();
  EXPECT_EQ(table.open(), 1u);
  ASSERT_TRUE(table.close_oldest());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(table.open(), 0u);
  // Its head came as the table closed it: the connection must give up.
  EXPECT_FALSE(entry.must_keep());
  // Claimed once, and for good.
  entry.may_close();
  EXPECT_FALSE(table.close_oldest());
  EXPECT_FALSE(entry.must_keep());
  EXPECT_EQ(closes, 1);
}

TEST(ConnectionTable, AConnectionKeptIsNeverClosed) {
  ConnectionTable table;
  int closes = 0;
  ConnectionTable::Entry entry(table, [&closes] { ++closes; });
  EXPECT_FALSE(table.close_oldest());  // not closable before it says so
  entry.may_close();
  EXPECT_TRUE(entry.must_keep());
  EXPECT_FALSE(table.close_oldest());
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(table.open(), 1u);
  // Waiting for its next head, it may be closed again.
  entry.may_close();
  EXPECT_TRUE(table.close_oldest());
  EXPECT_EQ(closes, 1);
}

TEST(ConnectionTable, TheOneThatHasWaitedLongestIsClosedFirst) {
  ConnectionTable table;
  std::vector<int> closed;
  std::vector<std::unique_ptr<ConnectionTable::Entry>> entries;
  for (int i = 0; i < 4; ++i) {
    entries.push_back(
        std::make_unique<ConnectionTable::Entry>(table, [&closed, i] { closed.push_back(i); }));
  }
  for (int i : {2, 0, 3, 1}) entries[static_cast<std::size_t>(i)]->may_close();
  EXPECT_TRUE(entries[0]->must_keep());
  // Kept and then listed again, it waits behind those listed before.
  EXPECT_TRUE(entries[2]->must_keep());
  entries[2]->may_close();
  while (table.close_oldest()) {
  }
  EXPECT_EQ(closed, (std::vector<int>{3, 1, 2}));
  // A closed connection that goes leaves the count right.
  entries[2].reset();
  EXPECT_EQ(table.open(), 1u);
}

// Connections on their own threads keep asking to be kept while one closer
// claims whatever is closable: a connection told it is kept has never been
// claimed, and each is claimed once, learning it at its next ask.
TEST(ConnectionTable, KeepingAndClosingFromOtherThreadsNeverOverlap) {
  constexpr int kConnections = 8;
  ConnectionTable table;
  std::atomic<int> claimed[kConnections] = {};
  std::atomic<int> kept_after_claim{0};
  std::atomic<int> left{kConnections};
  std::vector<std::unique_ptr<ConnectionTable::Entry>> entries;
  for (int i = 0; i < kConnections; ++i) {
    entries.push_back(std::make_unique<ConnectionTable::Entry>(table, [&claimed, i] { ++claimed[i]; }));
  }
  std::vector<std::thread> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.emplace_back([&, i] {
      ConnectionTable::Entry& entry = *entries[static_cast<std::size_t>(i)];
      for (int round = 0;; ++round) {
        entry.may_close();
        if (round % 2) std::this_thread::yield();
        if (!entry.must_keep()) break;
        // The work a client with a token asked for runs here.
        if (claimed[i] != 0) {
          ++kept_after_claim;
          break;
        }
      }
      --left;
    });
  }
  while (left > 0) {
    if (!table.close_oldest()) std::this_thread::yield();
  }
  for (auto& t : connections) t.join();
  EXPECT_EQ(kept_after_claim, 0);
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(claimed[i], 1) << i;
  EXPECT_EQ(table.open(), 0u);
}

}  // namespace
}  // namespace brelk
