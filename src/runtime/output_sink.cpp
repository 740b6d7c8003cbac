#include "runtime/output_sink.h"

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
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  };
}

OutputSink::Writer OutputSink::stdout_writer(std::ostream& buffered) {
  return [&buffered](std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    // What the stream holds goes first; the stream's buffer would split a
    // long line into several writes, so the line goes around it.
    buffered.flush();
    write_stdout(line);
  };
}

void sink_notice(OutputSink& sink, std::string_view text) {
  std::string line(kNoticePrefix);
  line += text;
  sink.write(line);
}

}  // namespace brelk
