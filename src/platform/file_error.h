// Telling a failure on a file so that the file is named once.
#ifndef BRELK_PLATFORM_FILE_ERROR_H_
#define BRELK_PLATFORM_FILE_ERROR_H_

#include <filesystem>

#include "base/error.h"

namespace brelk {

// `e` as told of `path`: a sentence that names the file already (path_error)
// stays as it is, code and all; any other message gets the path in front.
inline Error about_file(const Error& e, const std::filesystem::path& path) {
  return e.names_path() ? e : e.with_context(path.string());
}

}  // namespace brelk

#endif  // BRELK_PLATFORM_FILE_ERROR_H_
