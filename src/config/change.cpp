/*
 * Applies one configuration change as up to two separate file writes, and whether the key is
 * stored or removed decides which write runs first.
 */
#include "config/change.h"

#include "config/dotenv.h"
#include "config/locations.h"

namespace brelk {

Status write_config_change(const Config& config, const ConfigChange& change) {
  // False also when there is no key at all, so the removal branch tests `change.key` again.
  const bool store_key = change.key && !change.key->value.empty();
  if (store_key) {
    auto stored = set_dotenv_key(dotenv_path(config), change.key->name, change.key->value);
    if (!stored) return stored.take_error();
  }
  if (!change.edits.empty()) {
    auto written = patch_config_file(config.path ? *config.path : config_file_path(), change.edits);
    if (!written) return written.take_error();
  }
  if (change.key && !store_key) {
    auto removed = set_dotenv_key(dotenv_path(config), change.key->name, "");
    if (!removed) return removed.take_error();
  }
  return {};
}

}  // namespace brelk
