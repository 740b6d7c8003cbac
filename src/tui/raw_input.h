// The raw-mode input reader: a thread of its own reads the terminal, echoes
// the typing into the prompt and sends the input events into a channel. At
// the end of input it sends `End` and closes the channel.
#ifndef BRELK_TUI_RAW_INPUT_H_
#define BRELK_TUI_RAW_INPUT_H_

#include <thread>

#include "platform/terminal.h"
#include "tui/input_event.h"
#include "tui/status_line.h"

namespace brelk {

class RawInputReader {
 public:
  // `state` and `channel` must outlive the reader.
  RawInputReader(TerminalInput input, LineEditorState& state, InputChannel& channel);
  RawInputReader(const RawInputReader&) = delete;
  RawInputReader& operator=(const RawInputReader&) = delete;
  // Stops reading and waits for the thread.
  ~RawInputReader();

 private:
  void read_loop(LineEditorState& state, InputChannel& channel);

  TerminalInput input_;
  std::thread thread_;
};

}  // namespace brelk

#endif  // BRELK_TUI_RAW_INPUT_H_
