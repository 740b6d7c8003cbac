// The raw-mode line editor: turns the bytes of key presses into input
// events and the echo that keeps the "> " prompt on screen. Text is typed at
// the cursor; Left/Right, Home/End (and Ctrl+A/Ctrl+E) move it, Ctrl or Alt
// with Left/Right (and Alt+B/Alt+F) by words; Backspace and Delete remove a
// character, Ctrl+W and Alt+Backspace the word before the cursor, Ctrl+U and
// Ctrl+K the text before and after it. Up and Down walk the history of sent
// lines, the line being typed kept for the way back. Enter gives the trimmed
// line (nothing when it is empty) and adds it to the history; Ctrl+C gives
// an interrupt, Ctrl+D the end. Other escape sequences and control keys are
// ignored.
#ifndef BRELK_TUI_KEY_READER_H_
#define BRELK_TUI_KEY_READER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tui/input_event.h"
#include "tui/line_history.h"
#include "tui/status_line.h"

namespace brelk {

class KeyDecoder {
 public:
  struct Step {
    std::vector<InputEvent> events;
    std::string echo;  // bytes for the terminal, in order with the events
  };

  explicit KeyDecoder(LineHistory history = {}) : history_(std::move(history)) {}

  // Applies `bytes` to the editor state; the caller holds its mutex. A key
  // split across calls (a character or an escape sequence) is completed by
  // the next call.
  Step feed_locked(std::string_view bytes, LineEditorState& state);

  const LineHistory& history() const { return history_; }

 private:
  enum class Escape { kNone, kStart, kCsi, kSs3 };
  enum class Key { kLeft, kRight, kWordLeft, kWordRight, kHome, kEnd, kUp, kDown, kDelete, kNone };

  // The key an escape sequence ending in `final` with `params` stands for.
  static Key csi_key(std::string_view params, char final);
  // Applies a key; true when the buffer or the cursor changed.
  bool apply(Key key, LineEditorState& state);
  bool recall(bool older, LineEditorState& state);
  void submit(LineEditorState& state, Step& step);

  Escape escape_ = Escape::kNone;
  std::string params_;   // of the escape sequence being read
  std::string partial_;  // the first bytes of a character not yet complete
  LineHistory history_;
  // The history line shown, as an index; lines().size() for the line being
  // typed, which `draft_` keeps while older lines are shown.
  std::size_t recalled_ = 0;
  bool recalling_ = false;
  std::string draft_;
  bool history_failed_ = false;  // its failure is told once
};

}  // namespace brelk

#endif  // BRELK_TUI_KEY_READER_H_
