#include "log/stored_line.h"

#include <fmt/format.h>

namespace brelk {

Result<std::string> StoredLine::read() const {
  std::string line(bytes, '\0');
  std::uint64_t done = 0;
  while (done < bytes) {
    auto n = file->read_at(offset + done, line.data() + done, bytes - done);
    if (!n) {
      return Error::storage(fmt::format("транскрипт {}: строку по смещению {} не прочитать: {}",
                                        file->path().string(), offset, n.error().message()));
    }
    if (*n == 0) {
      return Error::storage(
          fmt::format("транскрипт {} укорочен после открытия: строки по смещению {} "
                      "в нём больше нет",
                      file->path().string(), offset));
    }
    done += *n;
  }
  return line;
}

}  // namespace brelk
