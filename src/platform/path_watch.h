// Whether anything that decides what a path reads may have changed, known
// without looking at the file system. One inotify descriptor watches the
// file the path names (links followed) and every directory along the path,
// as written and as its links resolve, each for the one entry that leads on
// (its creation, removal, renames and mode) and for its own removal or
// rename. The kernel queues an event inside the changing call itself, so a
// change whose call returned before the question is always seen; the
// descriptor is read without waiting, so nothing wakes while no one asks.
// What the kernel does not report makes a watch blind: a path on anything
// but a local file system is never taken as quiet.
#ifndef BRELK_PLATFORM_PATH_WATCH_H_
#define BRELK_PLATFORM_PATH_WATCH_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace brelk {

class PathWatch {
 public:
  // Opens the descriptor (non-blocking, close-on-exec); nothing is watched
  // before arm(). Without a descriptor the watch is never quiet.
  explicit PathWatch(std::filesystem::path file);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Forgets what was seen, then sets the watches along the path as it
  // resolves now: a look at the file begun after this call misses nothing
  // that quiet() would not report. Looks the path up, so it belongs with
  // file work; one call at a time.
  void arm();

  // Whether nothing along the path has changed since the last arm() began,
  // with every watch it needs in place (not before the first arm, not while
  // one goes on, not for a link that leads to nothing yet). Asks the
  // descriptor without waiting, reads it only when events wait there and
  // looks nothing up: an I/O thread may ask, and many at once take no lock
  // while nothing happens.
  bool quiet();

 private:
  // One watch descriptor: the file itself, or a directory and the entries
  // in it that lead to the file.
  struct Watched {
    int wd = -1;
    bool file = false;
    std::vector<std::string> names;
  };
  using Table = std::vector<Watched>;

  static void note(Table& table, int wd, bool file, const std::string& name);
  bool watch_directories(const std::filesystem::path& path, Table& table) const;
  bool watch_file(Table& table) const;
  // Reads every pending event, under mutex_; with `judge`, whether one
  // concerns the path as table_ describes it (then clean_ is cleared before
  // the read is counted done).
  bool drain(bool judge);
  bool concerns(int wd, bool self, const char* name) const;
  // Whether the descriptor holds events not read yet; reads none.
  bool pending() const;

  const std::filesystem::path file_;
  int fd_ = -1;
  std::mutex arm_mutex_;  // one arm at a time
  std::mutex mutex_;      // over every read of the descriptor; held only over calls that never wait
  Table table_;           // guarded by mutex_
  // Armed, no arm going on, and nothing seen since the last arm began.
  std::atomic<bool> clean_{false};
  // Reads of the descriptor begun and ended: odd while one goes on. A quiet
  // descriptor means nothing if a read took the events in between.
  std::atomic<std::uint64_t> drains_{0};
};

}  // namespace brelk

#endif  // BRELK_PLATFORM_PATH_WATCH_H_
