// Waits for a file a child process writes once, whole, ending in a newline.
#ifndef BRELK_TESTS_SUPPORT_COMPLETE_FILE_H_
#define BRELK_TESTS_SUPPORT_COMPLETE_FILE_H_

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/fs.h"
#include "tests/support/wait_until.h"

namespace brelk {

// The file's text once it ends in a newline; throws when it never does.
inline std::string wait_for_complete_file(const std::filesystem::path& path) {
  std::string content;
  const bool written = wait_until([&] {
    auto text = read_file(path);
    if (!text || text->empty() || text->back() != '\n') return false;
    content = std::move(*text);
    return true;
  });
  if (!written) throw std::runtime_error("no file " + path.string());
  return content;
}

}  // namespace brelk

#endif  // BRELK_TESTS_SUPPORT_COMPLETE_FILE_H_
