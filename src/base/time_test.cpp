/*
 * Pins the conversions at their edges: truncation, times before the epoch, leap days, the last
 * second of a day and the fixed-width HTTP form.
 */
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
  // One millisecond early would truncate to 0 anyway; the year-long case below is the one that
  // needs the explicit sign check.
  EXPECT_EQ(unix_seconds(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(unix_seconds(epoch - seconds(86400 * 365)), 0u);
}

TEST(UnixTime, NowFollowsTheSystemClock) {
  // Two readings bracket the call, which holds as long as the clock is not set back meanwhile.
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

TEST(HttpDate, FixedLengthGmtWithWeekday) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(http_date_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace brelk
