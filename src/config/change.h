// What one edit of the configuration writes: edits of config.toml in one
// replace, and at most one key of the .env key file beside it.
#ifndef BRELK_CONFIG_CHANGE_H_
#define BRELK_CONFIG_CHANGE_H_

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/patch.h"

namespace brelk {

struct ConfigChange {
  struct Key {
    std::string name;   // trimmed
    std::string value;  // blank removes the key
  };
  std::vector<ConfigEdit> edits;  // none leaves config.toml alone
  // A key to store is written before the edits, so no profile names a key
  // nobody wrote; a key to remove goes after them, so a refused edit leaves
  // the key of a profile that is still there.
  std::optional<Key> key;
};

// Writes `change` to the files of `config` (config.toml at its path, else
// config_file_path(); the .env beside it); each file under its own lock
// against other processes. The first failure ends it, with what was written
// before it kept.
Status write_config_change(const Config& config, const ConfigChange& change);

}  // namespace brelk

#endif  // BRELK_CONFIG_CHANGE_H_
