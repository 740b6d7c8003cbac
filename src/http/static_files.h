// The web client's files, served for every path no API route has. Nothing
// outside the web directory is ever read: the request path is decoded,
// ".." is refused and each file is checked through its open descriptor.
#ifndef BRELK_HTTP_STATIC_FILES_H_
#define BRELK_HTTP_STATIC_FILES_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.h"

namespace brelk {

class WebRoot {
 public:
  // The directory to serve: `web_dir_env` when set, valid UTF-8 and not
  // blank (untrimmed), else "web" beside the executable. It is used only
  // when its index.html is a regular file; a BRELK_WEB_DIR that fails this
  // does not fall back to the executable's directory.
  static std::optional<WebRoot> resolve(const std::optional<std::string>& web_dir_env,
                                        const std::optional<std::filesystem::path>& exe_path);

  // GET and HEAD: the named file, a directory's index.html, else index.html
  // with 200 (the client routes by itself). Any other method: 405.
  HttpResponse serve(const HttpRequest& request) const;

  const std::filesystem::path& directory() const { return dir_; }

 private:
  explicit WebRoot(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;  // canonical
};

}  // namespace brelk

#endif  // BRELK_HTTP_STATIC_FILES_H_
