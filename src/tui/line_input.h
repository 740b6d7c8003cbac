// The terminal client's input in line mode, on every terminal and pipe:
// standard input read line by line on a thread of its own, and SIGINT taken
// on a second thread as `Interrupt`, so Ctrl+C does not end the program.
#ifndef BRELK_TUI_LINE_INPUT_H_
#define BRELK_TUI_LINE_INPUT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tui/input_event.h"

namespace brelk {

// Cuts input bytes into lines without their "\n" or "\r\n".
class LineCutter {
 public:
  // Appends the lines `bytes` complete; false once a line is not UTF-8
  // (the lines before it are kept).
  bool feed(std::string_view bytes, std::vector<std::string>& lines);
  // At the end of input: the last line when it had no line feed; false
  // when that is not UTF-8.
  bool finish(std::vector<std::string>& lines);

 private:
  std::string pending_;
};

// Starts both threads. Every line goes into `channel` as `Line`; at the end
// of input or at a line that is not UTF-8, `End` once. Both threads stop
// once the channel refuses an event (it was closed); the process does not
// wait for them.
Status start_line_input(std::shared_ptr<InputChannel> channel);

}  // namespace brelk

#endif  // BRELK_TUI_LINE_INPUT_H_
