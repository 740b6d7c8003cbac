// Session ids made on this machine: "{unix seconds}-{pid mod 100000}", and
// the one rule every id passes before a path is built from it: ids become
// file names (log/session_paths.h, mailbox and child directories), so an id
// must be a plain name — not empty, not "." or "..", free of "/", "\", NUL
// and control characters. Every transcript already stored has such a name.
// The API takes a narrower form on top of the rule (is_valid_session_id).
#ifndef BRELK_LOG_SESSION_ID_H_
#define BRELK_LOG_SESSION_ID_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelk {

std::string make_session_id(std::uint64_t unix_seconds, std::uint32_t pid);

// The id for `unix_seconds` and `pid`, with the seconds advanced while the
// id is `current` or names a transcript in `sessions_dir`, so a second
// session made within the same second never meets the first one's lock.
std::string free_session_id(const std::filesystem::path& sessions_dir, std::uint64_t unix_seconds,
                            std::uint32_t pid, std::string_view current);
// free_session_id for now and this process.
std::string new_free_session_id(const std::filesystem::path& sessions_dir, std::string_view current);

// An invalid-input error naming the id (escaped) when it is not a plain name.
Status check_session_id(std::string_view id);
bool is_plain_session_id(std::string_view id);

// The API's identifier form: a plain name that is a UUID in simple,
// hyphenated, braced or URN form, or the command line's form (digits, one
// hyphen, digits). The server's routes and index take no other, command ids
// included; a review's "<id>-review" is not one.
bool is_valid_session_id(std::string_view id);

}  // namespace brelk

#endif  // BRELK_LOG_SESSION_ID_H_
