#include "log/log.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/time.h"
#include "log/log_read.h"
#include "log/log_scan.h"
#include "log/session_id.h"
#include "log/session_paths.h"
#include "platform/file_error.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace brelk {

namespace {

// Clears the poisoned flag only when the critical section ends normally.
class PoisonGuard {
 public:
  explicit PoisonGuard(bool& poisoned) : poisoned_(poisoned) { poisoned_ = true; }
  ~PoisonGuard() { poisoned_ = false; }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

 private:
  bool& poisoned_;
};

std::string replaced_text(const std::filesystem::path& path) {
  return fmt::format(
      "файл транскрипта {} заменён или удалён, пока был открыт для записи: в него больше ничего не "
      "пишется; следующий запуск сессии откроет его заново",
      path.string());
}

std::string changed_text(const std::filesystem::path& path, std::uint64_t lines) {
  return fmt::format(
      "файл транскрипта {} изменён не этой сессией после строки {}, пока был открыт для записи: в "
      "него больше ничего не пишется; проверьте строки после {} — следующий запуск сессии откроет "
      "файл заново и назовёт строку, которая не запись",
      path.string(), lines, lines);
}

}  // namespace

bool SessionLog::detached() const {
  std::lock_guard lock(mutex_);
  return detached_.has_value();
}

Status SessionLog::append(const Rec& rec) {
  std::string line;
  line.reserve(128);
  serialize_rec(rec, line);
  // One write for the record and its line feed: a reader or a crash sees
  // fewer torn lines than with two.
  line += '\n';

  std::lock_guard lock(mutex_);
  if (poisoned_) return Error("session log lock poisoned");
  PoisonGuard guard(poisoned_);

  if (detached_) return Error(*detached_);
  // Never into a file the path no longer names: what went there would be
  // lost with it, unseen by every reader of the path.
  auto named_size = writer_->size_if_still_at_path();
  if (!named_size) return named_size.take_error();
  if (!*named_size) {
    detached_ = replaced_text(path_);
    return Error(*detached_);
  }
  std::uint64_t before = **named_size;
  if (pending_cut_) {
    if (auto cut = writer_->truncate(*pending_cut_); !cut) return cut;
    before = *pending_cut_;
    pending_cut_.reset();
  }
  // Bytes that are not this writer's (a line added by hand): appending after
  // them could glue the record to a stray line, and the records this writer
  // keeps would no longer be the file's.
  if (before != end_) {
    detached_ = changed_text(path_, lines_);
    return Error(*detached_);
  }
  // Unchanged since the stored texts were last found whole, the file is
  // still as this writer left it after this append too.
  const bool as_checked = checked_stamp_ && writer_->stamp() == checked_stamp_;
  if (auto written = writer_->append(line); !written) {
    // A partial line left behind would glue itself to the next record and
    // make a corrupt complete line that blocks every later open.
    if (!writer_->truncate(before)) pending_cut_ = before;
    return written;
  }
  if (auto synced = writer_->sync_data(); !synced) return synced;
  end_ = before + line.size();
  ++lines_;
  records_.push_back(rec);
  leave_large_text_in_file(records_.back(), writer_, before, line.size() - 1, lines_);
  checked_stamp_ = as_checked ? writer_->stamp() : std::nullopt;
  return {};
}

Status SessionLog::check_stored_texts() {
  std::lock_guard lock(mutex_);
  if (detached_) return Error(*detached_);
  const std::optional<FileStamp> now = writer_->stamp();
  if (now && now == checked_stamp_) return {};
  for (const Rec& rec : records_) {
    const auto* result = rec.get_if<Rec::ToolResult>();
    if (!result || !result->body.stored) continue;
    if (auto read = result->body.read_text(); !read) {
      // The records kept are no longer the file's: as with bytes that are
      // not this writer's, nothing more goes in, and a new open reads what
      // the file holds now.
      detached_ = fmt::format(
          "{}; в файл больше ничего не пишется — следующий запуск сессии откроет его заново",
          read.error().message());
      return Error::storage(*detached_);
    }
  }
  checked_stamp_ = now;
  return {};
}

void SessionLog::expand_prefix_locked(std::ostream& notices) const {
  if (prefix_expanded_) return;
  const std::size_t own = records_.size();
  const auto* replay = own >= 2 ? records_[1].get_if<Rec::Replay>() : nullptr;
  const bool has_prefix = replay && !replay->session.empty();
  records_ = read_session_log(std::move(records_), sessions_dir_, 0, notices);
  // An unexpanded prefix leaves `meta` before the own lines; it counts as
  // neither kind of line that matters here.
  if (has_prefix) prefix_records_ = records_.size() - std::min(records_.size(), own - 2);
  prefix_expanded_ = true;
}

std::size_t SessionLog::prefix_records(std::ostream& notices) const {
  std::lock_guard lock(mutex_);
  expand_prefix_locked(notices);
  return prefix_records_;
}

const std::vector<Rec>& SessionLog::records(std::ostream& notices) const {
  std::lock_guard lock(mutex_);
  expand_prefix_locked(notices);
  return records_;
}

std::vector<Rec> SessionLog::records_copy(std::ostream& notices) const {
  std::lock_guard lock(mutex_);
  expand_prefix_locked(notices);
  return records_;
}

Status append_record(SessionLog& log, const Rec& rec) { return log.append(rec); }

struct SessionLogOpener {
  // The rest of an open once the log file is open: lock, validate, repair and
  // start a new log. `missing`: the file was not there before this open.
  static Result<std::unique_ptr<SessionLog>> open_with_writer(const std::filesystem::path& sessions_dir,
                                                              const std::string& id,
                                                              const std::string& parent,
                                                              const std::optional<std::string>& surface,
                                                              std::filesystem::path path,
                                                              AppendFile writer_file, bool missing) {
    auto writer = std::make_shared<AppendFile>(std::move(writer_file));
    auto lock = LockFile::open(transcript_lock_path(sessions_dir, id), kPrivateFileMode);
    if (!lock) return lock.take_error();
    if (auto locked = lock->try_lock_exclusive(); !locked) {
      return Error::busy(fmt::format(
          "session {} is already open for writing (possibly by surface API); stop that writer "
          "before resuming: {}",
          id, locked.error().message()));
    }

    // Only the records and the unfinished last line are held.
    auto scan = scan_transcript(writer);
    if (!scan) return scan.take_error();
    std::uint64_t end = scan->complete;
    std::uint64_t lines = scan->lines;
    std::vector<Rec> records = std::move(scan->records);
    const std::optional<std::string>& first_meta_parent = scan->first_meta_parent;
    const std::uint64_t total = scan->complete + scan->tail.size();
    if (!scan->tail.empty()) {
      auto tail = parse_rec_bytes(scan->tail);
      Status repaired = tail ? writer->append("\n") : writer->truncate(scan->complete);
      if (!repaired) return repaired.take_error();
      if (auto synced = writer->sync_data(); !synced) return synced.take_error();
      if (tail) {
        records.push_back(std::move(*tail));
        end += scan->tail.size() + 1;
        ++lines;
      }
    }

    // Another process may have created and filled the log between the check
    // and the lock; only a log that is still empty gets the opening record,
    // and every empty one does: no session starts without its `meta`.
    const bool is_new = total == 0;

    std::unique_ptr<SessionLog> log(new SessionLog(std::move(*lock), std::move(writer)));
    log->records_ = std::move(records);
    log->id_ = id;
    log->path_ = std::move(path);
    log->parent_ = is_new ? parent : first_meta_parent.value_or("");
    log->sessions_dir_ = sessions_dir;
    log->end_ = end;
    log->lines_ = lines;
    // The scan has just read every stored text whole.
    log->checked_stamp_ = log->writer_->stamp();

    if (is_new) {
      Rec::Meta meta;
      meta.ts = unix_now();
      meta.parent = parent;
      meta.surface = surface;
      if (auto appended = log->append(meta); !appended) {
        // A create that cannot write its first record leaves nothing: an
        // empty file would be listed as a session that never was.
        if (missing) {
          const std::filesystem::path lock_path = transcript_lock_path(sessions_dir, id);
          log.reset();
          (void)remove_file(transcript_path(sessions_dir, id));
          (void)remove_file(lock_path);
        }
        return appended.take_error();
      }
    }
    return log;
  }
};

Result<std::unique_ptr<SessionLog>> open_session_log(const std::filesystem::path& sessions_dir,
                                                     const std::string& id, const std::string& parent,
                                                     const std::optional<std::string>& surface) {
  if (auto plain = check_session_id(id); !plain) return plain.take_error();
  if (auto made = make_private_directories(sessions_dir); !made) return made.take_error();
  auto path = transcript_path(sessions_dir, id);
  bool missing = !path_exists(path);

  // Never through a link, never a FIFO or directory: `show` would truncate a
  // link's target, a run append to it.
  auto writer = AppendFile::open(path);
  if (!writer) return about_file(writer.error(), path);
  return SessionLogOpener::open_with_writer(sessions_dir, id, parent, surface, std::move(path),
                                            std::move(*writer), missing);
}

Result<std::unique_ptr<SessionLog>> create_session_log_at(const std::filesystem::path& sessions_dir,
                                                          std::uint64_t unix_seconds, std::uint32_t pid,
                                                          std::string_view avoid,
                                                          const std::string& parent,
                                                          const std::optional<std::string>& surface) {
  if (auto made = make_private_directories(sessions_dir); !made) return made.take_error();
  for (;; ++unix_seconds) {
    std::string id = make_session_id(unix_seconds, pid);
    if (id == avoid) continue;
    auto path = transcript_path(sessions_dir, id);
    // The exclusive create is what reserves the id: of two processes that
    // picked it in the same second, one advances.
    auto writer = AppendFile::create_new(path);
    if (!writer) {
      if (writer.error().os_code() == EEXIST) continue;
      return about_file(writer.error(), path);
    }
    return SessionLogOpener::open_with_writer(sessions_dir, id, parent, surface, std::move(path),
                                              std::move(*writer), true);
  }
}

Result<std::unique_ptr<SessionLog>> create_session_log(const std::filesystem::path& sessions_dir,
                                                       std::string_view avoid, const std::string& parent,
                                                       const std::optional<std::string>& surface) {
  return create_session_log_at(sessions_dir, unix_now(), current_pid(), avoid, parent, surface);
}

}  // namespace brelk
