#include "config/api_token.h"

#include <string_view>

#include "base/unicode.h"
#include "config/locations.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace brelk {

namespace {

constexpr std::string_view kBadToken = "API token must have >=32 characters and no whitespace";

bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = decode_utf8(text, pos);
    if (!c) {
      ++pos;
      continue;
    }
    if (is_white_space(*c)) return true;
  }
  return false;
}

Status create_token_file(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto st = make_directories(path.parent_path(), kPrivateDirMode); !st) return st;
  }
  const std::string content = new_uuid_v4().simple() + new_uuid_v4().simple() + "\n";
  const auto temp = unique_temp_path(path);
  if (auto st = write_new_file_synced(temp, content, kPrivateFileMode); !st) return st;
  // link(2) refuses an existing target: of two servers racing here one
  // creates the file and the other fails with "File exists".
  Status linked = make_hard_link(temp, path);
  (void)remove_file(temp);
  return linked;
}

}  // namespace

std::filesystem::path data_path(const Config& config) {
  return parent_or_dot(std::filesystem::path(config.sessions_dir));
}

std::filesystem::path default_token_file(const Config& config) {
  return data_path(config) / "api.token";
}

Result<std::string> load_api_token(const std::filesystem::path& path, bool create) {
  if (create && !path_exists(path) && !path_is_symlink(path).value_or(false)) {
    if (auto st = create_token_file(path); !st) return st.take_error();
  }
  // The server's token is a secret: one an older run left readable is
  // narrowed by the server that uses it.
  if (create) keep_private(path);
  auto text = read_text_file(path);
  if (!text) return text.take_error();
  std::string_view token = trim(*text);
  if (token.size() < 32 || has_white_space(token)) return Error::invalid_input(std::string(kBadToken));
  return std::string(token);
}

}  // namespace brelk
