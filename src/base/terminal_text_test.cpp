#include "base/terminal_text.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(TerminalText, ControlCharactersAreShownNotObeyed) {
  struct Case {
    std::string in, line, text;
  };
  const Case cases[] = {
      {"ноутбук", "ноутбук", "ноутбук"},
      {"a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
      {"hide\r\x1b[1A\x1b[K", "hide\\x0d\\x1b[1A\\x1b[K", "hide\\x0d\\x1b[1A\\x1b[K"},
      {"two\nlines\tand tab", "two\\x0alines\tand tab", "two\nlines\tand tab"},
      {"del\x7f bell\a nul" + std::string(1, '\0'), "del\\x7f bell\\x07 nul\\x00",
       "del\\x7f bell\\x07 nul\\x00"},
      // C1 controls, CSI among them, written as UTF-8.
      {"c1\xc2\x9b"
       "31m",
       "c1\\u009b31m", "c1\\u009b31m"},
      // A lone 0x9b byte is not UTF-8: it is no control either.
      {"raw\x9b"
       "31m",
       "raw\uFFFD31m", "raw\uFFFD31m"},
      {"crlf\r\nline\r", "crlf\\x0d\\x0aline\\x0d", "crlf\nline\\x0d"},
      {"back\\slash", "back\\slash", "back\\slash"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_line(c.in), c.line) << c.in;
    EXPECT_EQ(terminal_text(c.in), c.text) << c.in;
  }
}

}  // namespace
}  // namespace brelk
