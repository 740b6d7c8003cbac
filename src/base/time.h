// Timestamps as the transcripts store them: whole seconds since the Unix
// epoch (UTC).
#ifndef BRELK_BASE_TIME_H_
#define BRELK_BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace brelk {

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 for earlier times.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// unix_seconds of the system clock now; it follows the clock when it is set back.
std::uint64_t unix_now();

// The UTC calendar date of `seconds` after the epoch, "YYYY-MM-DD".
std::string utc_date_text(std::uint64_t seconds);

// `seconds` after the epoch as HTTP dates are written (IMF-fixdate):
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date_text(std::uint64_t seconds);

}  // namespace brelk

#endif  // BRELK_BASE_TIME_H_
