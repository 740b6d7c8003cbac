// The writing side of a session transcript: `<sessions dir>/<id>.jsonl`, one
// record per line, guarded by an exclusive lock on `<id>.lock`. At most one
// SessionLog exists per session across all processes; it holds the lock for
// its whole life. Opening validates every complete line and repairs a torn
// last line; each append is on stable storage before the next one starts.
// A SessionLog may be shared between threads: appends are serialised inside.
//
// Since only the lock holder appends, the writer's memory is the truth: it
// keeps the records it validated on open and every record it appends, and
// runs read them from there instead of from the file. Of the records it
// keeps, a large tool result's text stays in the file, read back through the
// open file when asked for (Body::read_text).
#ifndef BRELK_LOG_LOG_H_
#define BRELK_LOG_LOG_H_

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/rec.h"
#include "platform/append_file.h"
#include "platform/lock_file.h"

namespace brelk {

struct SessionLogOpener;

class SessionLog {
 public:
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  const std::string& id() const { return id_; }
  // The log file: transcript_path(sessions_dir, id).
  const std::filesystem::path& path() const { return path_; }
  // The parent given when this open created the log, else the `parent` of
  // the log's first `meta` record, else empty.
  const std::string& parent() const { return parent_; }
  const std::filesystem::path& sessions_dir() const { return sessions_dir_; }

  // Appends `rec` and its line feed, then fdatasync, and keeps it, unless
  // the file is no longer this writer's alone (see detached()). Safe from
  // several threads at once; records never interleave.
  Status append(const Rec& rec);

  // Whether every tool result text left in the file still reads back whole.
  // Looked at only when the file changed since this writer last wrote or
  // looked (its size or modification time): otherwise it is as the writer
  // left it. The first text that does not read back fails, naming the file
  // and its line, and detaches the writer (see detached()); nothing of the
  // run is to reach the model then.
  Status check_stored_texts();

  // True once an append found that the log's path no longer names the file
  // this writer holds (renamed over, deleted), or that the file holds bytes
  // this writer did not put there (a line added by hand), or a stored text
  // could not be read back (check_stored_texts): it and every later
  // append fail naming the file, and the owner should drop this writer, so
  // that a new open checks what the path names then.
  bool detached() const;

  // The session's records as a fresh read of the file with its prefix
  // expanded would give them (read_session_log). The prefix is read on the
  // first call, its notices going to `notices`. The reference is to the
  // writer's own list: it grows with every append, and only the thread that
  // appends (a run's own thread while it runs) may use it across an append.
  const std::vector<Rec>& records(std::ostream& notices) const;
  // How many of the first records() came from the transcript this one
  // continues (its prefix): the rest stand as this file's own lines do,
  // less the two (`meta`, `replay`) that name the prefix.
  std::size_t prefix_records(std::ostream& notices) const;
  // A copy of records(), safe on any thread.
  std::vector<Rec> records_copy(std::ostream& notices) const;
  // The cache of the digests of records(), kept as long as the log is open,
  // so each record is hashed once. The same rule as for records() holds.
  RecordDigests& digests() const { return digests_; }
  // What a higher layer derives from records() and keeps while the log is
  // open, so the next run on this writer goes on from it (the working
  // context of the mirror file). The same rule as for records() holds.
  std::shared_ptr<void>& derived_state() const { return derived_state_; }

 private:
  friend struct SessionLogOpener;  // the opening steps in log.cpp
  SessionLog(LockFile lock, std::shared_ptr<AppendFile> writer)
      : lock_(std::move(lock)), writer_(std::move(writer)) {}
  void expand_prefix_locked(std::ostream& notices) const;

  // Declared first, so the lock is released only after the log is closed.
  LockFile lock_;
  std::string id_;
  std::filesystem::path path_;
  std::string parent_;
  std::filesystem::path sessions_dir_;

  mutable std::mutex mutex_;
  // Guarded by mutex_; shared with the stored lines of records(), which
  // read it back.
  std::shared_ptr<AppendFile> writer_;
  // Guarded by mutex_: the file's records, then (once prefix_expanded_)
  // the expanded list, and every appended record after them.
  mutable std::vector<Rec> records_;
  mutable bool prefix_expanded_ = false;    // guarded by mutex_
  mutable std::size_t prefix_records_ = 0;  // guarded by mutex_
  mutable RecordDigests digests_;
  mutable std::shared_ptr<void> derived_state_;
  bool poisoned_ = false;  // guarded by mutex_: an append was abandoned midway
  // Guarded by mutex_: why appends stopped, once the path no longer names
  // this writer's file or the file holds bytes it did not write.
  std::optional<std::string> detached_;
  // Guarded by mutex_: the file's length and complete lines as this writer
  // left them.
  std::uint64_t end_ = 0;
  std::uint64_t lines_ = 0;
  // Guarded by mutex_: the file's stamp when this writer last wrote it or
  // found its stored texts whole; none: look at them.
  std::optional<FileStamp> checked_stamp_;
  // Guarded by mutex_: the length to cut the file back to before the next
  // append, when a failed append left part of a line that could not be cut.
  std::optional<std::uint64_t> pending_cut_;
};

// Opens the session's log for writing: creates the sessions directory and the
// files as needed, takes the lock (failing at once when another SessionLog,
// in this process or another, holds it), validates every complete line
// (reading the file in chunks, keeping the records), cuts or completes a torn
// last line, and starts a new log with a `meta` record {ts now, model "",
// parent, surface}.
Result<std::unique_ptr<SessionLog>> open_session_log(const std::filesystem::path& sessions_dir,
                                                     const std::string& id, const std::string& parent,
                                                     const std::optional<std::string>& surface);

// Starts a new session: the transcript of "<unix_seconds>-<pid>" is created
// exclusively, the seconds advancing while that id is taken (or is `avoid`),
// so two sessions started in one second by processes with one pid (a
// restarted container) never share a transcript. Then as open_session_log.
Result<std::unique_ptr<SessionLog>> create_session_log_at(const std::filesystem::path& sessions_dir,
                                                          std::uint64_t unix_seconds, std::uint32_t pid,
                                                          std::string_view avoid,
                                                          const std::string& parent,
                                                          const std::optional<std::string>& surface);
// create_session_log_at for now and this process.
Result<std::unique_ptr<SessionLog>> create_session_log(const std::filesystem::path& sessions_dir,
                                                       std::string_view avoid, const std::string& parent,
                                                       const std::optional<std::string>& surface);

// log.append(rec).
Status append_record(SessionLog& log, const Rec& rec);

}  // namespace brelk

#endif  // BRELK_LOG_LOG_H_
