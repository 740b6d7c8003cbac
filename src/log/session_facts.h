// What one transcript says about its session, for listings: title, surface,
// parent, model, whether it ever had input, and on request a run summary.
// Reads bounded slices of the file (the summary excepted); a cache keeps the
// result per path, keyed by size and modification time to the nanosecond,
// so an append or a same-size rewrite is always seen.
#ifndef BRELK_LOG_SESSION_FACTS_H_
#define BRELK_LOG_SESSION_FACTS_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace brelk {

struct FactsSummary {
  std::optional<std::uint64_t> started_at;  // ts of the first record with a non-zero ts
  std::optional<std::uint64_t> done_at;     // while the session is done
  std::optional<std::string> done;          // while the session is done
  std::optional<std::string> last_status;   // of the last `done`, whatever follows it
  std::optional<std::uint32_t> pid;         // of the first `started` record
  std::optional<std::uint64_t> started_ts;  // ts of that `started` record
  std::uint64_t turns = 0;                  // `assistant` records
  bool operator==(const FactsSummary&) const = default;
};

struct SessionFacts {
  std::optional<FactsSummary> summary;
  std::optional<std::string> title;
  std::optional<std::string> surface;
  std::optional<std::string> parent;
  std::optional<std::string> model;
  bool has_input = false;
  bool operator==(const SessionFacts&) const = default;
};

class SessionFactsCache;

// Never fails: what cannot be read stays absent. With `want_summary` the
// whole transcript is read (its bad-line notices are dropped). Through
// `cache` a transcript unchanged since is not read again, and one appended
// to is read from where the last summary ended; none reads it afresh.
// Safe from any thread.
SessionFacts read_session_facts(const std::filesystem::path& path, bool want_summary,
                                SessionFactsCache* cache = nullptr);

// The facts read so far, per path, for whoever reads transcripts again and
// again (the server, a run): it keeps one and passes it in. Safe from any
// thread.
class SessionFactsCache {
 public:
  SessionFactsCache();
  ~SessionFactsCache();
  SessionFactsCache(const SessionFactsCache&) = delete;
  SessionFactsCache& operator=(const SessionFactsCache&) = delete;

  // Drops what is kept for the transcripts of `sessions_dir` that are not
  // among `present` (the files a listing found there), so the cache holds
  // the directory's transcripts, not every one it was ever asked about.
  void forget_absent(const std::filesystem::path& sessions_dir,
                     const std::set<std::filesystem::path>& present);

 private:
  friend SessionFacts read_session_facts(const std::filesystem::path& path, bool want_summary,
                                         SessionFactsCache* cache);
  struct Entries;
  std::unique_ptr<Entries> entries_;
};

// A title made from a user text: up to 8 words, up to 64 characters, with
// "…" when something was left out; none when the text holds no word.
std::optional<std::string> title_from_text(std::string_view text);

}  // namespace brelk

#endif  // BRELK_LOG_SESSION_FACTS_H_
