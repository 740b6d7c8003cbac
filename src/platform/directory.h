// Directory listing.
#ifndef BRELK_PLATFORM_DIRECTORY_H_
#define BRELK_PLATFORM_DIRECTORY_H_

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace brelk {

// The names of the entries of `dir` (without "." and ".."), in the order the
// system gives them. Fails when the directory cannot be opened.
Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir);

}  // namespace brelk

#endif  // BRELK_PLATFORM_DIRECTORY_H_
