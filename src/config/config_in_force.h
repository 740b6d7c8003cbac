// The configuration in force in a process that lives through edits of its
// file (the server, a run's turns): the one loaded at start, which fixes the
// directories, the path and the process's overrides, and the file's content
// as last re-read. It hands out snapshots that never change once taken; the
// file is read again each time it is asked to (reload), never on its own.
#ifndef BRELK_CONFIG_CONFIG_IN_FORCE_H_
#define BRELK_CONFIG_CONFIG_IN_FORCE_H_

#include <memory>
#include <mutex>

#include "config/config.h"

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

  // The file as it is now, with the loaded directories and path; becomes
  // current. When it cannot be read or parsed (a missing file included),
  // the current snapshot stands.
  ConfigSnapshot reload();

  // The file as reload() reads it, with the budget, the target and an
  // overridden model of a run whose own configuration is `run`: what one
  // turn of it works from. A file that cannot be read gives `run` itself.
  ConfigSnapshot for_run(const Config& run);

 private:
  ConfigSnapshot loaded_;
  mutable std::mutex mutex_;
  ConfigSnapshot current_;  // guarded by mutex_
};

}  // namespace brelk

#endif  // BRELK_CONFIG_CONFIG_IN_FORCE_H_
