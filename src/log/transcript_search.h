// Search over the transcripts of a sessions directory: the sessions whose
// conversation (user and assistant texts) or title holds a text, newest
// first, each with up to three snippets. A cheap pass over the raw file
// decides whether a transcript is parsed at all. Takes no lock; transcripts
// may grow while they are read. Blocking; safe on any thread.
#ifndef BRELK_LOG_TRANSCRIPT_SEARCH_H_
#define BRELK_LOG_TRANSCRIPT_SEARCH_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/session_facts.h"
#include "log/session_summary.h"

namespace brelk {

// The raw transcript is read in pieces of this size.
inline constexpr std::size_t kSearchChunkBytes = 256 * 1024;
inline constexpr std::size_t kMatchesPerSession = 3;
inline constexpr std::size_t kSnippetCharsBefore = 40;
inline constexpr std::size_t kSnippetCharsAfter = 60;

struct SearchMatch {
  std::string role;
  std::uint64_t seq = 0;
  std::uint64_t ts = 0;
  std::string snippet;
  bool operator==(const SearchMatch&) const = default;
};

struct SearchHit {
  std::string id;
  std::optional<std::string> title;
  std::string surface;
  std::uint64_t updated_at = 0;
  std::vector<SearchMatch> matches;
  bool operator==(const SearchHit&) const = default;
};

// What a query is compared as: trimmed of white space, fully lower-cased.
std::string search_needle(std::string_view query);

// Whether the raw file, lower-cased piece by piece, holds `needle` (only
// ASCII letters are lower-cased for an all-ASCII needle): the scan's cheap
// pass before a transcript is parsed. Matches across piece boundaries are
// found: enough of each piece is carried into the next, and a character cut
// at a boundary is decoded whole with the next piece. Fails when the file
// cannot be opened or read, or once `stop` (when given) is raised.
Result<bool> transcript_may_match(const std::filesystem::path& path, std::string_view needle,
                                  const std::atomic<bool>* stop);

// The first place `needle` occurs in a user or assistant message's content,
// compared lower-cased, with the stored text around it: up to 40 characters
// before and 60 after.
std::optional<SearchMatch> match_message(const ConversationMessage& message, std::string_view needle);

// The hits among the sessions of `sessions_dir` (review transcripts and
// names that are no session id are not searched), newest modification
// first with ties in listing order, until `limit` hits. A transcript that
// cannot be read is passed over. Fails only when the directory cannot be
// listed: "sessions directory is missing". The raw passes run on a few
// threads of the scan's own, a few sessions ahead of the ordered walk.
// Titles and surfaces are read through `facts` (read_session_facts).
Result<std::vector<SearchHit>> scan_sessions_for_search(const std::filesystem::path& sessions_dir,
                                                        std::string_view needle, std::size_t limit,
                                                        SessionFactsCache* facts = nullptr);

}  // namespace brelk

#endif  // BRELK_LOG_TRANSCRIPT_SEARCH_H_
