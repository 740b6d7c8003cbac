// Printing a line above the raw-mode prompt of the terminal client without
// breaking the prompt the user is typing into.
#ifndef BRELK_CLI_STATUS_LINE_H_
#define BRELK_CLI_STATUS_LINE_H_

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>

namespace brelk {

// Shared with the raw-mode line editor; guarded by `mutex`.
struct LineEditorState {
  std::mutex mutex;
  std::string prompt = "> ";
  std::string buffer;
  std::size_t cursor = 0;      // a character index into `buffer`
  std::size_t rows = 1;        // screen rows the prompt and input occupy
  std::size_t cursor_row = 0;  // row of the cursor, counted from the first
};

// Writes `text` above the prompt and redraws the prompt with the cursor where
// it was. The screen is taken as 80 columns wide.
void print_status_line(LineEditorState& state, const std::string& text, std::ostream& out);

}  // namespace brelk

#endif  // BRELK_CLI_STATUS_LINE_H_
