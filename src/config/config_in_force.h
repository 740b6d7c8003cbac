// The configuration in force in a process that lives through edits of its
// file (the server, a run's turns): the one loaded at start, which fixes the
// directories, the path and the process's overrides, and the file's content
// as last re-read. It hands out snapshots that never change once taken; the
// file is read again only when asked to (reload) and only when its stamp
// changed since the last read.
#ifndef BRELK_CONFIG_CONFIG_IN_FORCE_H_
#define BRELK_CONFIG_CONFIG_IN_FORCE_H_

#include <memory>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "platform/fs.h"

namespace brelk {

// One version of the configuration, never changed once taken.
using ConfigSnapshot = std::shared_ptr<const Config>;

class ConfigInForce {
 public:
  ConfigInForce() : ConfigInForce(Config{}) {}
  explicit ConfigInForce(Config loaded);
  ConfigInForce(const ConfigInForce&) = delete;
  ConfigInForce& operator=(const ConfigInForce&) = delete;

  // Replaces what was loaded, before anyone asks: for whoever builds the
  // process's state.
  void reset(Config loaded);

  // As loaded at start: the directories, the path and the limits that hold
  // for the process's life.
  const Config& loaded() const { return *loaded_; }

  // The snapshot of the last reload (the loaded one before any); reads no file.
  ConfigSnapshot current() const;

  // The file as it is now, with the loaded directories and path: read again
  // when its stamp changed since the last read; the loaded configuration when
  // it cannot be read or parsed (a missing file included). Becomes current.
  ConfigSnapshot reload();

  // reload(), with the budget, the target and an overridden model of a run
  // whose own configuration is `run`: what one turn of it works from.
  ConfigSnapshot for_run(const Config& run);

 private:
  ConfigSnapshot loaded_;
  mutable std::mutex mutex_;
  // The stamp of the file when `current_` was read from it; none: not read.
  std::optional<FileStamp> read_stamp_;  // guarded by mutex_
  ConfigSnapshot current_;               // guarded by mutex_
};

}  // namespace brelk

#endif  // BRELK_CONFIG_CONFIG_IN_FORCE_H_
