#include "runtime/output_sink.h"

#include <iostream>
#include <ostream>
#include <string>

#include "platform/terminal.h"

namespace brelk {

OutputSink::Writer OutputSink::stream_writer(std::ostream& out) {
  // The line and its line feed in one write, so a reader on the other end
  // of a pipe or terminal never sees half a line.
  return [&out](std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    if (&out == &std::cout) {
      // The stream's buffer would split a long line into several writes.
      std::cout.flush();
      write_stdout(line);
      return;
    }
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  };
}

void sink_notice(OutputSink& sink, std::string_view text) {
  std::string line = "[brelk] ";
  line += text;
  sink.write(line);
}

}  // namespace brelk
