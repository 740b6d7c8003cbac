#include "runtime/output_sink.h"

#include <ostream>
#include <string>

#include "platform/terminal.h"

namespace brelk {

namespace {

// The line and its line feed in one write, so a reader on the other end of
// a pipe or terminal never sees half a line; past what a pipe takes in one
// piece anyway, the text goes as it is and the line feed after it, so a
// huge line is not copied to gain a line feed. The sink's lock keeps other
// lines out between the two.
constexpr std::size_t kCopiedLineBytes = 64 * 1024;

template <typename Write>
void write_line(std::string_view text, const Write& write) {
  if (text.size() >= kCopiedLineBytes) {
    write(text);
    write(std::string_view("\n"));
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  write(std::string_view(line));
}

}  // namespace

OutputSink::Writer OutputSink::stream_writer(std::ostream& out) {
  return [&out](std::string_view text) {
    write_line(text, [&out](std::string_view bytes) {
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    });
    out.flush();
  };
}

OutputSink::Writer OutputSink::stdout_writer(std::ostream& buffered) {
  return [&buffered](std::string_view text) {
    // What the stream holds goes first; the stream's buffer would split a
    // long line into several writes, so the line goes around it.
    buffered.flush();
    write_line(text, [](std::string_view bytes) { write_stdout(bytes); });
  };
}

void sink_notice(OutputSink& sink, std::string_view text) {
  std::string line(kNoticePrefix);
  line += text;
  sink.write(line);
}

}  // namespace brelk
