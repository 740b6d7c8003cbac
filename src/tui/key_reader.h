// The raw-mode line editor: turns the bytes of key presses into input
// events and the echo that keeps the "> " prompt on screen. Printable text
// is typed at the end of the line; Backspace removes the last character;
// Enter gives the trimmed line (nothing when it is empty); Ctrl+C gives an
// interrupt, Ctrl+D the end; escape sequences (arrow keys and the like) and
// other control keys are ignored.
#ifndef BRELK_TUI_KEY_READER_H_
#define BRELK_TUI_KEY_READER_H_

#include <string>
#include <string_view>
#include <vector>

#include "tui/input_event.h"
#include "tui/status_line.h"

namespace brelk {

class KeyDecoder {
 public:
  struct Step {
    std::vector<InputEvent> events;
    std::string echo;  // bytes for the terminal, in order with the events
  };

  // Applies `bytes` to the editor state; the caller holds its mutex. A key
  // split across calls (a character or an escape sequence) is completed by
  // the next call.
  Step feed_locked(std::string_view bytes, LineEditorState& state);

 private:
  enum class Escape { kNone, kStart, kCsi, kSs3 };

  Escape escape_ = Escape::kNone;
  std::string partial_;  // the first bytes of a character not yet complete
};

}  // namespace brelk

#endif  // BRELK_TUI_KEY_READER_H_
