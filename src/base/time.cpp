/*
 * Turns clock readings into whole Unix seconds and renders such seconds as UTC text through the
 * chrono calendar types, with no time-zone lookup.
 */
#include "base/time.h"

#include <fmt/format.h>

namespace brelk {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Tested on the raw ticks before the unsigned cast, which would turn -2 seconds into a huge
  // number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::string utc_date_text(std::uint64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds{static_cast<std::int64_t>(seconds)}};
  const year_month_day date{floor<days>(at)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string http_date_text(std::uint64_t seconds) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds at{std::chrono::seconds{static_cast<std::int64_t>(seconds)}};
  // Cutting at midnight yields both halves: 784111777 is day 9075 plus 31777 seconds, and those
  // seconds are 08:49:37.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{at - day};
  // c_encoding numbers the days from Sunday as 0, as kDays is laid out; months count from 1, hence
  // the subtraction.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday(day).c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

}  // namespace brelk
