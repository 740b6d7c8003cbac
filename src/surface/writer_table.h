// The transcripts this server holds open for writing, by when each was last
// used. The writer itself is its room's (LiveSession::State::writer); the
// table only knows which rooms hold one and since when, so that the idle
// ones can be let go (idle_writers.h): each holds two descriptors, the
// transcript and its lock file, and a server that never closed them would
// run out with the sessions it has served.
#ifndef BRELK_SURFACE_WRITER_TABLE_H_
#define BRELK_SURFACE_WRITER_TABLE_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/descriptor_reserve.h"
#include "surface/live_session.h"

namespace brelk {

class WriterTable {
 public:
  using Clock = std::chrono::steady_clock;
  // The transcript and its lock file.
  static constexpr std::size_t kDescriptorsEach = 2;

  // The room holds a writer, used at `now`.
  void used(const std::shared_ptr<LiveSession>& room, Clock::time_point now);
  // The room holds none any more.
  void forget(const std::string& id);
  // The rooms noted, least recently used first; with `before`, only those
  // last used before it.
  std::vector<std::shared_ptr<LiveSession>> oldest_first() const;
  std::vector<std::shared_ptr<LiveSession>> unused_since(Clock::time_point before) const;
  std::size_t size() const;
  // Whether one more writer leaves the descriptor reserve untouched.
  bool room_for_one(Clock::time_point now);

 private:
  struct Entry {
    std::shared_ptr<LiveSession> room;
    Clock::time_point last_used;
  };
  std::vector<std::shared_ptr<LiveSession>> ordered(const Clock::time_point* before) const;

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
  DescriptorRoom descriptors_;            // guarded by mutex_
};

}  // namespace brelk

#endif  // BRELK_SURFACE_WRITER_TABLE_H_
