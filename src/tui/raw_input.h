// The raw-mode input reader: a thread of its own reads the terminal, echoes
// the typing into the prompt and sends the input events into a channel; a
// resized window gets its width and the prompt redrawn. At the end of input
// it sends `End` and closes the channel.
#ifndef BRELK_TUI_RAW_INPUT_H_
#define BRELK_TUI_RAW_INPUT_H_

#include <optional>
#include <thread>

#include "platform/terminal.h"
#include "runtime/output_sink.h"
#include "tui/input_event.h"
#include "tui/line_history.h"
#include "tui/status_line.h"

namespace brelk {

class RawInputReader {
 public:
  // `state` and `channel` must outlive the reader; Up and Down walk
  // `history`, which the sent lines join.
  RawInputReader(TerminalInput input, LineEditorState& state, InputChannel& channel,
                 LineHistory history = {});
  RawInputReader(const RawInputReader&) = delete;
  RawInputReader& operator=(const RawInputReader&) = delete;
  // Stops reading and waits for the thread.
  ~RawInputReader();

 private:
  void read_loop(LineEditorState& state, InputChannel& channel, LineHistory history);

  TerminalInput input_;
  std::thread thread_;
};

// Standard input in raw mode with its reader, when it is a terminal that can
// go raw; none when the client is to keep the line mode, without a word.
struct RawTerminal {
  RawTerminalMode mode;
  TerminalInput input;
};
std::optional<RawTerminal> open_raw_terminal();

// Output through the raw-mode frame: every line above the prompt, the line
// in flight just above it. `state` must outlive it.
OutputSink frame_output(LineEditorState& state);

// Once the reader is gone: the prompt row cleared and the terminal back in
// the mode it had.
void close_prompt(LineEditorState& state, RawTerminalMode& mode);

}  // namespace brelk

#endif  // BRELK_TUI_RAW_INPUT_H_
