/*
 * Checks the processor count from two sides: the parsing of quota text into whole processors, and
 * the count a thread sees under a narrowed affinity mask. The narrowed masks are set on a probe
 * thread, since a mask belongs to one thread and the test's own must stay as it was.
 */
#include "platform/processors.h"

#include <sched.h>

#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(ProcessorsOfCpuMax, ReadsTheQuotaRoundedUp) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> processors;
  };
  // Each text is a quota, then a period: 150000 over 100000 is 1.5 and rounds up to 2, while 1000
  // over 100000 still gives 1. A missing or zero period gives no value.
  const Case cases[] = {
      {"200000 100000\n", 2u},
      {"150000 100000\n", 2u},
      {"50000 100000\n", 1u},
      {"100000 100000", 1u},
      {"1000 100000\n", 1u},
      {"max 100000\n", std::nullopt},
      {"", std::nullopt},
      {"100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"-1 100000\n", std::nullopt},
      {"12x 100000\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(processors_of_cpu_max(c.text), c.processors) << c.text;
}

// The processors of the calling thread's own mask, as a list.
std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

// usable_processors() on a thread of its own whose mask holds the first
// `count` processors this one may use.
unsigned usable_on(std::size_t count) {
  unsigned seen = 0;
  std::thread probe([&] {
    const auto allowed = allowed_processors();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < count && i < allowed.size(); ++i) CPU_SET(allowed[i], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    seen = usable_processors();
  });
  probe.join();
  return seen;
}

TEST(UsableProcessors, FollowTheAffinityMask) {
  const unsigned all = usable_processors();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, allowed_processors().size());
  EXPECT_EQ(usable_on(1), 1u);
  if (allowed_processors().size() < 2) {
    GTEST_SKIP() << "one processor only";
  }
  // usable_processors may report fewer than the mask holds, so with `all` at 1 the expected count
  // stays 1.
  EXPECT_EQ(usable_on(2), std::min(2u, all));
}

}  // namespace
}  // namespace brelk
