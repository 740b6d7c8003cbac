// Text that came from a client or another program, made safe to print on a
// terminal: its control characters are shown as escapes instead of being
// obeyed, so a device name, a session title or a tool's output can neither
// clear the screen, move the cursor nor hide a line of what is listed.
#ifndef BRELK_BASE_TERMINAL_TEXT_H_
#define BRELK_BASE_TERMINAL_TEXT_H_

#include <string>
#include <string_view>

namespace brelk {

// One line: every control character (below U+0020, U+007F..U+009F) but the
// tab becomes "\xHH" (C0 and DEL) or "\uHHHH" (C1), a backslash stays a
// backslash, and bytes that are not UTF-8 become U+FFFD.
std::string terminal_line(std::string_view text);

// The same, but line feeds are kept too, and a carriage return just before
// a line feed goes: for texts shown line by line.
std::string terminal_text(std::string_view text);

}  // namespace brelk

#endif  // BRELK_BASE_TERMINAL_TEXT_H_
