// The configuration in force in a process that lives through edits of its
// file (the server, a run's turns): the one loaded at start, which fixes the
// directories, the path and the process's overrides, and the file's content
// as last read. It hands out snapshots that never change once taken; the
// file is read again when asked to (reload) and its stamp has changed since
// the last read, never on its own. It is also the process's one writer of the
// configuration: an edit reads, decides, writes and makes the result current
// under one lock, so two edits of the process never start from the same old
// file (a lock beside each file keeps other processes out meanwhile).
#ifndef BRELK_CONFIG_CONFIG_IN_FORCE_H_
#define BRELK_CONFIG_CONFIG_IN_FORCE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "config/change.h"
#include "config/config.h"
#include "platform/fs.h"

namespace brelk {

// One version of the configuration, never changed once taken.
using ConfigSnapshot = std::shared_ptr<const Config>;

// What an edit writes, decided from the configuration as the file is at the
// moment of the edit (read_config_for_edit); an error refuses the edit, and
// nothing is written.
using ConfigPlan = std::function<Result<ConfigChange>(const Config& now)>;

class ConfigInForce {
 public:
  // Nanoseconds since 1970 on the clock the file system stamps files with.
  using Clock = std::function<std::int64_t()>;

  ConfigInForce() : ConfigInForce(Config{}) {}
  explicit ConfigInForce(Config loaded, Clock now = system_clock_ns);
  ConfigInForce(const ConfigInForce&) = delete;
  ConfigInForce& operator=(const ConfigInForce&) = delete;

  // Replaces what was loaded, before anyone asks: for whoever builds the
  // process's state.
  void reset(Config loaded);

  // As loaded at start: the directories, the path and the limits that hold
  // for the process's life.
  const Config& loaded() const { return *loaded_; }

  // The snapshot of the last read or edit (the loaded one before any); reads
  // no file.
  ConfigSnapshot current() const;

  // The file as it is now, with the loaded directories and path; becomes
  // current. A file whose stamp is the one last read is not read again, so
  // the same snapshot comes back. When it cannot be read or parsed (a
  // missing file included), the current snapshot stands.
  ConfigSnapshot reload();

  // The file as reload() reads it, with the budget, the target and an
  // overridden model of a run whose own configuration is `run`: what one
  // turn of it works from. A file that cannot be read gives `run` itself.
  ConfigSnapshot for_run(const Config& run);

  // Reads the file as it is, asks `plan` what to write, writes it
  // (write_config_change) and reads the result, which becomes current and is
  // returned. The plan's refusal, a file that cannot be read (a missing one is
  // every default) and a failed write are the error; after a failed write
  // the file is read again all the same, for what was written before it.
  Result<ConfigSnapshot> edit(const ConfigPlan& plan);

  static std::int64_t system_clock_ns();

 private:
  struct Read {
    ConfigSnapshot snapshot;
    bool readable = false;  // the file as it is now read and parsed
  };
  // `even_if_unchanged` reads a file whose stamp is the one last read.
  Read refresh(bool even_if_unchanged);

  ConfigSnapshot loaded_;
  Clock now_;
  std::mutex edit_mutex_;  // one edit at a time, from its read to its result
  mutable std::mutex mutex_;
  ConfigSnapshot current_;                     // guarded by mutex_
  std::optional<FileChangeStamp> read_stamp_;  // guarded; none: read next time
  bool read_readable_ = false;                 // guarded; how the file at read_stamp_ read
};

}  // namespace brelk

#endif  // BRELK_CONFIG_CONFIG_IN_FORCE_H_
