// The configuration in force in a process that lives through edits of its
// file (the server, a run's turns): the one loaded at start, which fixes the
// directories, the path and the process's overrides, and the file's content
// as last read. It hands out snapshots that never change once taken; the
// file is read again when asked to (reload) and its stamp has changed since
// the last read, never on its own; a watched file (watch_file) is not even
// looked at while nothing along its path has changed. It is also the
// process's one writer of the configuration: an edit reads, decides, writes
// and makes the result current under one lock, so two edits of the process
// never start from the same old file (a lock beside each file keeps other
// processes out meanwhile).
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

class PathWatch;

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
  ~ConfigInForce();

  // Replaces what was loaded, before anyone asks: for whoever builds the
  // process's state. The file is no longer watched.
  void reset(Config loaded);

  // From now on the file's path is watched (PathWatch), so a reload while
  // nothing along it has changed since the last look reads no file and
  // looks at none: for a process that answers many reads, before anyone
  // asks. Where no watch can be set, every reload looks, as without one.
  void watch_file();

  // As loaded at start: the directories, the path and the limits that hold
  // for the process's life.
  const Config& loaded() const { return *loaded_; }

  // The snapshot of the last read or edit (the loaded one before any); reads
  // no file.
  ConfigSnapshot current() const;

  // What reload() would give, when the watch knows the file has not changed
  // since the last look and that look stands (a settled stamp, or no file
  // there); null when the file may have changed and reload() must look.
  // Touches no file and never waits for a look: an I/O thread may ask.
  ConfigSnapshot current_if_unchanged();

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
  // Takes the stamp the loaded configuration was read at as the last read.
  void adopt_load();
  // The last look's result while the watch says it stands.
  std::optional<Read> unchanged_read();

  ConfigSnapshot loaded_;  // set before anyone asks
  Clock now_;
  std::mutex edit_mutex_;     // one edit at a time, from its read to its result
  std::mutex look_mutex_;     // one look at the file at a time, from its watch to its result
  mutable std::mutex mutex_;  // never held over file work
  ConfigSnapshot current_;    // guarded by mutex_
  std::optional<FileChangeStamp> read_stamp_;  // guarded; none: read next time
  bool read_readable_ = false;                 // guarded; how the file at read_stamp_ read
  bool look_stands_ = false;          // guarded; the last look would find the same while nothing changes
  std::unique_ptr<PathWatch> watch_;  // set before anyone asks; none: every reload looks
};

}  // namespace brelk

#endif  // BRELK_CONFIG_CONFIG_IN_FORCE_H_
