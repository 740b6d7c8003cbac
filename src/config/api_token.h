// The data path and the API token file that `serve` creates there and the
// clients of the API read.
#ifndef BRELK_CONFIG_API_TOKEN_H_
#define BRELK_CONFIG_API_TOKEN_H_

#include <filesystem>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace brelk {

// The parent of the configured sessions directory ("." when it has none):
// api.token, history.txt and surface-api lie there.
std::filesystem::path data_path(const Config& config);

// data_path(config)/"api.token".
std::filesystem::path default_token_file(const Config& config);

// Reads the token: the file's text trimmed of White_Space, at least 32 bytes
// and no White_Space inside. With `create` and no file at `path`, first
// makes one (mode 0600, in a 0700 directory when that is new) holding two
// simple-form v4 UUIDs and a line feed: it is written and synced under a
// temp name and then linked into place, so the token file is never seen
// half-written and an existing file is never replaced.
Result<std::string> load_api_token(const std::filesystem::path& path, bool create);

}  // namespace brelk

#endif  // BRELK_CONFIG_API_TOKEN_H_
