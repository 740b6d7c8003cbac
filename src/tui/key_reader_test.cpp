#include "tui/key_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brelk {
namespace {

using ::testing::ElementsAre;

struct Editor {
  LineEditorState state;
  KeyDecoder decoder;
  std::string screen;  // every echo byte so far

  std::vector<InputEvent> feed(std::string_view bytes) {
    std::lock_guard lock(state.mutex);
    auto step = decoder.feed_locked(bytes, state);
    screen += step.echo;
    return step.events;
  }
};

TEST(KeyDecoderTest, EnterGivesTheTrimmedLineAndClearsTheBuffer) {
  Editor e;
  EXPECT_TRUE(e.feed("  при").empty());
  EXPECT_EQ(e.state.buffer, "  при");
  EXPECT_NE(e.screen.find("\r\x1b[J> " + e.state.buffer + "\r"), std::string::npos) << "typing is echoed on the prompt";
  EXPECT_THAT(e.feed("вет \r"), ElementsAre(InputEvent::line("привет")));
  EXPECT_EQ(e.state.buffer, "");
  EXPECT_NE(e.screen.find("> привет\n"), std::string::npos) << "the line stays above the prompt";
  EXPECT_THAT(e.feed("a\nb\r"), ElementsAre(InputEvent::line("a"), InputEvent::line("b")));
}

TEST(KeyDecoderTest, EmptyLinesGiveNothing) {
  Editor e;
  EXPECT_TRUE(e.feed("\r   \r\n").empty());
}

TEST(KeyDecoderTest, BackspaceRemovesWholeCharacters) {
  Editor e;
  e.feed("aё");
  e.feed("\x7f");
  EXPECT_EQ(e.state.buffer, "a");
  e.feed("\x08\x7f\x7f");
  EXPECT_EQ(e.state.buffer, "");
  EXPECT_THAT(e.feed("x\r"), ElementsAre(InputEvent::line("x")));
}

TEST(KeyDecoderTest, ControlKeysGiveInterruptAndEnd) {
  Editor e;
  EXPECT_THAT(e.feed("abc\x03"), ElementsAre(InputEvent::interrupt()));
  EXPECT_EQ(e.state.buffer, "") << "an interrupt drops what was typed";
  EXPECT_THAT(e.feed("\x04"), ElementsAre(InputEvent::end()));
  EXPECT_TRUE(e.feed("\x01\x05\t").empty());
  EXPECT_EQ(e.state.buffer, "");
}

TEST(KeyDecoderTest, EscapeSequencesAreIgnoredEvenWhenSplit) {
  Editor e;
  e.feed("a\x1b[A\x1b[1;5C\x1bOP\x1b");
  e.feed("[");
  e.feed("3~b");
  EXPECT_EQ(e.state.buffer, "ab");
}

TEST(KeyDecoderTest, CharactersSplitAcrossReadsAreCompleted) {
  Editor e;
  const std::string yo = "ё";
  e.feed(yo.substr(0, 1));
  EXPECT_EQ(e.state.buffer, "");
  e.feed(yo.substr(1));
  EXPECT_EQ(e.state.buffer, "ё");
  EXPECT_EQ(e.state.cursor, 1u);
}

}  // namespace
}  // namespace brelk
