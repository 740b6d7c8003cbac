// A line of a transcript that its writer holds open, left on disk instead of
// in memory and read back when asked for: the writer keeps the metadata of
// every record, but a large tool result's text once is enough, and the
// working context already holds it.
#ifndef BRELK_LOG_STORED_LINE_H_
#define BRELK_LOG_STORED_LINE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/append_file.h"

namespace brelk {

struct StoredLine {
  // The writer's own descriptor of the file it validated, so a file renamed
  // over the path later is not the one read; shared, it stays open while a
  // stored line needs it (the log's lock is on a file of its own).
  std::shared_ptr<const AppendFile> file;
  std::uint64_t offset = 0;  // where the line starts
  std::uint64_t bytes = 0;   // the line without its line feed
  std::uint64_t line = 0;    // its number in the file, from 1, empty lines counted

  // The line's bytes as they are in the file now; fails naming the file and
  // the line when they cannot be read whole.
  Result<std::string> read() const;
  // The error of a line that no longer holds the result read from it.
  Error no_longer_held() const;
};

}  // namespace brelk

#endif  // BRELK_LOG_STORED_LINE_H_
