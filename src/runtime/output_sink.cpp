#include "runtime/output_sink.h"

#include <ostream>

namespace brelk {

OutputSink::Writer OutputSink::stream_writer(std::ostream& out) {
  return [&out](std::string_view text) {
    out << text << '\n';
    out.flush();
  };
}

void sink_notice(OutputSink& sink, std::string_view text) {
  std::string line = "[brelk] ";
  line += text;
  sink.write(line);
}

}  // namespace brelk
