// The one way config.toml changes: edits applied to the file's own text with
// the format-preserving editor, the result read back as a Config before
// anything reaches the disk, then an atomic replace.
#ifndef BRELK_CONFIG_PATCH_H_
#define BRELK_CONFIG_PATCH_H_

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "config/toml_edit.h"

namespace brelk {

struct ConfigEdit {
  struct Set {
    std::vector<std::string> table;  // from the root; empty is the top level
    std::string key;
    TomlValue value;
  };
  struct RemoveKey {
    std::vector<std::string> table;
    std::string key;
  };
  struct RemovePath {
    std::vector<std::string> path;
  };
  std::variant<Set, RemoveKey, RemovePath> edit;
};

// Applies `edits` in order and replaces the file; returns `path`. On any
// failure the file keeps its bytes. Calls within one process are serialised.
Result<std::filesystem::path> patch_config_file(const std::filesystem::path& path,
                                                const std::vector<ConfigEdit>& edits);

}  // namespace brelk

#endif  // BRELK_CONFIG_PATCH_H_
