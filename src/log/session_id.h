// Session ids made on this machine: "{unix seconds}-{pid mod 100000}".
#ifndef BRELK_LOG_SESSION_ID_H_
#define BRELK_LOG_SESSION_ID_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brelk {

std::string make_session_id(std::uint64_t unix_seconds, std::uint32_t pid);

// The id for `unix_seconds` and `pid`, with the seconds advanced while the
// id is `current` or names a transcript in `sessions_dir`, so a second
// session made within the same second never meets the first one's lock.
std::string free_session_id(const std::filesystem::path& sessions_dir, std::uint64_t unix_seconds,
                            std::uint32_t pid, std::string_view current);
// free_session_id for now and this process.
std::string new_free_session_id(const std::filesystem::path& sessions_dir, std::string_view current);

}  // namespace brelk

#endif  // BRELK_LOG_SESSION_ID_H_
