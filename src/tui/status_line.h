// Printing a line above the raw-mode prompt of a terminal interface without
// breaking the prompt the user is typing into. The bottom of the screen is a
// frame: the line being streamed, when there is one, then the prompt; every
// printed line goes above the frame, which is drawn again below it.
#ifndef BRELK_TUI_STATUS_LINE_H_
#define BRELK_TUI_STATUS_LINE_H_

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace brelk {

// Shared with the raw-mode line editor; guarded by `mutex`.
struct LineEditorState {
  std::mutex mutex;
  std::string prompt = "> ";
  std::string buffer;
  std::size_t cursor = 0;      // a character index into `buffer`
  std::size_t rows = 1;        // screen rows the prompt and input occupy
  std::size_t cursor_row = 0;  // row of the cursor, counted from the first
  // The screen's size; 80 x 24 unless the terminal told its own.
  std::size_t columns = 80;
  std::size_t screen_rows = 24;
  // The line in flight, drawn above the prompt; empty when there is none.
  std::string partial;
  std::size_t partial_rows = 0;  // screen rows it takes as drawn
};

// The columns `text` takes on screen: two for a wide (East Asian) character,
// none for a combining mark, one for every other character.
std::size_t text_columns(std::string_view text);

// The bytes that write `text` above the prompt and redraw the prompt with
// the cursor where it was, positions counted in screen columns. Updates the
// state's rows; the caller holds its mutex.
std::string status_line_bytes_locked(LineEditorState& state, std::string_view text);
// The bytes that redraw the prompt and buffer in place, for the editor;
// the caller holds the mutex.
std::string prompt_redraw_bytes_locked(LineEditorState& state);
// The bytes that show `text` as the line in flight ("" for none), only as
// many of its last rows as leave the prompt on screen; the caller holds the
// mutex.
std::string partial_line_bytes_locked(LineEditorState& state, std::string_view text);

// status_line_bytes_locked under the state's lock, written to `out` at once.
void print_status_line(LineEditorState& state, std::string_view text, std::ostream& out);
// The same to standard output, in one write.
void print_status_line(LineEditorState& state, std::string_view text);
// partial_line_bytes_locked under the state's lock, to standard output in one write.
void print_partial_line(LineEditorState& state, std::string_view text);

}  // namespace brelk

#endif  // BRELK_TUI_STATUS_LINE_H_
