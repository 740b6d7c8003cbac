#include "log/log.h"

#include <fmt/format.h>

#include "base/time.h"
#include "log/session_id.h"
#include "platform/fs.h"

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

}  // namespace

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

  if (pending_cut_) {
    if (auto cut = writer_.truncate(*pending_cut_); !cut) return cut;
    pending_cut_.reset();
  }
  auto before = writer_.size();
  if (!before) return before.take_error();
  if (auto written = writer_.append(line); !written) {
    // A partial line left behind would glue itself to the next record and
    // make a corrupt complete line that blocks every later open.
    if (!writer_.truncate(*before)) pending_cut_ = *before;
    return written;
  }
  return writer_.sync_data();
}

Status append_record(SessionLog& log, const Rec& rec) { return log.append(rec); }

Result<std::unique_ptr<SessionLog>> open_session_log(const std::filesystem::path& sessions_dir,
                                                     const std::string& id,
                                                     const std::string& parent,
                                                     const std::optional<std::string>& surface) {
  if (auto plain = check_session_id(id); !plain) return plain.take_error();
  if (auto made = make_directories(sessions_dir); !made) return made.take_error();
  auto path = sessions_dir / (id + ".jsonl");
  bool missing = !path_exists(path);

  auto writer = AppendFile::open(path);
  if (!writer) return writer.take_error();
  auto lock = LockFile::open(sessions_dir / (id + ".lock"));
  if (!lock) return lock.take_error();
  if (auto locked = lock->try_lock_exclusive(); !locked) {
    return Error::busy(fmt::format(
        "session {} is already open for writing (possibly by surface API); stop that writer "
        "before resuming: {}",
        id, locked.error().message()));
  }

  auto content = writer->read_all();
  if (!content) return content.take_error();
  const std::string& bytes = *content;
  auto last_newline = bytes.rfind('\n');
  std::size_t complete = last_newline == std::string::npos ? 0 : last_newline + 1;

  std::optional<std::string> first_meta_parent;
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < complete;) {
    std::size_t end = bytes.find('\n', start);
    ++line_number;
    std::string_view line(bytes.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto rec = parse_rec_bytes(line);
    if (!rec) {
      return Error(fmt::format("corrupt session log {} at complete line {}: {}", path.string(),
                               line_number, rec.error().message()));
    }
    if (!first_meta_parent) {
      if (const auto* meta = rec->get_if<Rec::Meta>()) first_meta_parent = meta->parent;
    }
  }

  if (complete < bytes.size()) {
    std::string_view tail(bytes.data() + complete, bytes.size() - complete);
    Status repaired = parse_rec_bytes(tail) ? writer->append("\n") : writer->truncate(complete);
    if (!repaired) return repaired.take_error();
    if (auto synced = writer->sync_data(); !synced) return synced.take_error();
  }

  // Another process may have created and filled the log between the check
  // and the lock; only a log that is still empty gets the opening record.
  bool is_new = missing && bytes.empty();

  std::unique_ptr<SessionLog> log(new SessionLog(std::move(*lock), std::move(*writer)));
  log->id_ = id;
  log->path_ = std::move(path);
  log->parent_ = is_new ? parent : first_meta_parent.value_or("");
  log->sessions_dir_ = sessions_dir;

  if (is_new) {
    Rec::Meta meta;
    meta.ts = unix_now();
    meta.parent = parent;
    meta.surface = surface;
    if (auto appended = log->append(meta); !appended) return appended.take_error();
  }
  return log;
}

}  // namespace brelk
