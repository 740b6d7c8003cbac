// The writing side of a session transcript: `<sessions dir>/<id>.jsonl`, one
// record per line, guarded by an exclusive lock on `<id>.lock`. At most one
// SessionLog exists per session across all processes; it holds the lock for
// its whole life. Opening validates every complete line and repairs a torn
// last line; each append is on stable storage before the next one starts.
// A SessionLog may be shared between threads: appends are serialised inside.
#ifndef BRELK_LOG_LOG_H_
#define BRELK_LOG_LOG_H_

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "log/rec.h"
#include "platform/append_file.h"
#include "platform/lock_file.h"

namespace brelk {

class SessionLog {
 public:
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  const std::string& id() const { return id_; }
  // The log file: sessions_dir / (id + ".jsonl").
  const std::filesystem::path& path() const { return path_; }
  // The parent given when this open created the log, else the `parent` of
  // the log's first `meta` record, else empty.
  const std::string& parent() const { return parent_; }
  const std::filesystem::path& sessions_dir() const { return sessions_dir_; }

  // Appends `rec` and its line feed, then fdatasync. Safe from several
  // threads at once; records never interleave.
  Status append(const Rec& rec);

 private:
  friend Result<std::unique_ptr<SessionLog>> open_session_log(
      const std::filesystem::path&, const std::string&, const std::string&,
      const std::optional<std::string>&);
  SessionLog(LockFile lock, AppendFile writer) : lock_(std::move(lock)), writer_(std::move(writer)) {}

  // Declared first, so the lock is released only after the log is closed.
  LockFile lock_;
  std::string id_;
  std::filesystem::path path_;
  std::string parent_;
  std::filesystem::path sessions_dir_;

  std::mutex mutex_;
  AppendFile writer_;    // guarded by mutex_
  bool poisoned_ = false;  // guarded by mutex_: an append was abandoned midway
  // Guarded by mutex_: the length to cut the file back to before the next
  // append, when a failed append left part of a line that could not be cut.
  std::optional<std::uint64_t> pending_cut_;
};

// Opens the session's log for writing: creates the sessions directory and the
// files as needed, takes the lock (failing at once when another SessionLog,
// in this process or another, holds it), validates every complete line, cuts
// or completes a torn last line, and starts a new log with a `meta` record
// {ts now, model "", parent, surface}.
Result<std::unique_ptr<SessionLog>> open_session_log(const std::filesystem::path& sessions_dir,
                                                     const std::string& id,
                                                     const std::string& parent,
                                                     const std::optional<std::string>& surface);

// log.append(rec).
Status append_record(SessionLog& log, const Rec& rec);

}  // namespace brelk

#endif  // BRELK_LOG_LOG_H_
