#include "base/time.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(UnixTime, WholeSecondsTruncatedAndNothingBeforeTheEpoch) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch), 0u);
  EXPECT_EQ(unix_seconds(epoch + milliseconds(1999)), 1u);
  EXPECT_EQ(unix_seconds(epoch + seconds(1765700000)), 1765700000u);
  EXPECT_EQ(unix_seconds(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(unix_seconds(epoch - seconds(86400 * 365)), 0u);
}

TEST(UnixTime, NowFollowsTheSystemClock) {
  auto before = unix_seconds(system_clock::now());
  auto now = unix_now();
  auto after = unix_seconds(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(UtcDate, CalendarDayWithLeapYearsAndPadding) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01"},
      {86399, "1970-01-01"},
      {86400, "1970-01-02"},
      {951782400, "2000-02-29"},
      {1709251199, "2024-02-29"},
      {1709251200, "2024-03-01"},
      {253402300799, "9999-12-31"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_date_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace brelk
