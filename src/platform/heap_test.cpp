/*
 * Plays strings of opens and closes through HeapAfterBursts and compares the closes at which it
 * released with lists worked out by hand. The release function is replaced by a lambda that notes
 * the running close count, so the real heap is not trimmed and each expectation is a position
 * among the closes.
 */
#include "platform/heap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brelk {
namespace {

// Opens ('+') and closes ('-') in the order written; the number of the
// closes after which the heap was released, counting closes from 1.
std::vector<int> releases_over(std::size_t burst, const std::string& steps) {
  std::vector<int> released;
  int closes = 0;
  HeapAfterBursts heap(burst, [&] { released.push_back(closes); });
  for (char step : steps) {
    if (step == '+') {
      heap.opened();
    } else {
      // Counted before closed() runs, since the release happens inside that call and must record
      // the close that caused it.
      ++closes;
      heap.closed();
    }
  }
  return released;
}

std::string times(int n, char step) { return std::string(static_cast<std::size_t>(n), step); }

std::string repeated(int n, const std::string& steps) {
  std::string all;
  for (int i = 0; i < n; ++i) all += steps;
  return all;
}

TEST(HeapAfterBursts, ReleasesAsABurstClosesNeverPerClose) {
  struct Case {
    const char* what;
    std::size_t burst;
    std::string steps;
    std::vector<int> released;
  };
  // In the third case the 12th close leaves 4 of 16 and releases. The peak is then 4, below the
  // burst of 8, so the 16th close releases only because in_burst_ is still set.
  const std::vector<Case> cases = {
      {"fewer than a burst at a time, however often", 8, repeated(100, "+++---"), {}},
      {"a burst that closes at once: at a quarter, a quarter of that, and the last",
       8,
       times(64, '+') + times(64, '-'),
       {48, 60, 64}},
      {"a burst whose last stay open: released once, and again when they go",
       8,
       times(16, '+') + times(12, '-') + times(4, '-'),
       {12, 16}},
      {"a second burst after the first",
       8,
       times(8, '+') + times(8, '-') + times(8, '+') + times(8, '-'),
       {6, 8, 14, 16}},
      {"closes of streams opened before count as closes", 8, times(3, '-'), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(releases_over(c.burst, c.steps), c.released) << c.what;
}

}  // namespace
}  // namespace brelk
