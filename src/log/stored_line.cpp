/*
 * Reads one transcript line back through its open file, and words the errors for a line that
 * cannot be read whole.
 */
#include "log/stored_line.h"

#include <fmt/format.h>

namespace brelk {

Error StoredLine::no_longer_held() const {
  return Error::storage(fmt::format(
      "строка {} транскрипта {} больше не держит результат инструмента, прочитанный из неё: файл "
      "укорочен или изменён на месте, пока был открыт; модели он не отправлен",
      line, file->path().string()));
}

Result<std::string> StoredLine::read() const {
  std::string text(bytes, '\0');
  std::uint64_t done = 0;
  while (done < bytes) {
    // A read may give fewer bytes than asked: of 10 bytes, if 4 arrive, the next call asks for 6
    // at offset + 4.
    auto n = file->read_at(offset + done, text.data() + done, bytes - done);
    if (!n) {
      return Error::storage(fmt::format("строку {} транскрипта {} не прочитать: {}", line,
                                        file->path().string(), n.error().message()));
    }
    // The file now ends before the line does; without this return the loop would never finish.
    if (*n == 0) return no_longer_held();
    done += *n;
  }
  return text;
}

}  // namespace brelk
