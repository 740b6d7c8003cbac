#include "config/private_data.h"

#include "config/api_token.h"
#include "config/locations.h"
#include "platform/dir.h"
#include "platform/directory.h"
#include "platform/fs.h"

namespace brelk {

void keep_data_private(const Config& config) {
  const std::filesystem::path own = data_dir();
  keep_private(own);
  // A parent of the sessions directory that is not the data directory may
  // be any directory of the user's: it is not ours to narrow.
  const std::filesystem::path data = data_path(config);
  if (data != own && same_file(data, own)) keep_private(data);
  keep_private(config.sessions_dir);
  keep_private(config.mail_dir);
}

void keep_sessions_private(const Config& config) {
  const std::filesystem::path dir = config.sessions_dir;
  auto names = list_directory(dir);
  if (!names) return;
  for (const std::string& name : *names) keep_private(dir / name);
}

}  // namespace brelk
