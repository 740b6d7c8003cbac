/*
 * Drives the key decoder with raw terminal bytes and checks three outcomes: the events it returns,
 * the editor buffer with its cursor, and the echo. Tests go through an Editor fixture, which keeps
 * one decoder and one state across feeds, so a key begun in one feed can end in the next. The
 * cases run from typing and submitting through editing keys to history and split characters.
 * Cursor positions are counted in characters, not bytes, which the Cyrillic and Chinese inputs
 * make visible.
 */
#include "tui/key_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brelk {
namespace {

using ::testing::ElementsAre;

// The state and the decoder belong together: the buffer and cursor live in one, half-read keys and
// the history in the other.
struct Editor {
  LineEditorState state;
  KeyDecoder decoder;
  std::string screen;  // every echo byte so far

  std::vector<InputEvent> feed(std::string_view bytes) {
    // feed_locked expects its caller to hold the state's mutex, so the lock covers the whole call.
    std::lock_guard lock(state.mutex);
    auto step = decoder.feed_locked(bytes, state);
    screen += step.echo;
    return step.events;
  }
};

TEST(KeyDecoderTest, EnterGivesTheTrimmedLineAndClearsTheBuffer) {
  Editor e;
  // Leading spaces stay in the buffer while typing; they are trimmed when Enter submits the line.
  EXPECT_TRUE(e.feed("  при").empty());
  EXPECT_EQ(e.state.buffer, "  при");
  EXPECT_NE(e.screen.find("\r\x1b[J> " + e.state.buffer + "\r"), std::string::npos)
      << "typing is echoed on the prompt";
  EXPECT_THAT(e.feed("вет \r"), ElementsAre(InputEvent::line("привет")));
  EXPECT_EQ(e.state.buffer, "");
  EXPECT_NE(e.screen.find("> привет\n"), std::string::npos) << "the line stays above the prompt";
  // A line feed submits just as a carriage return does, and one feed can give several events in
  // order.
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
  // Both backspace codes work: \x08 removes the "a", and the two \x7f then find an empty buffer
  // and change nothing.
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

TEST(KeyDecoderTest, UnknownEscapeSequencesAreIgnoredEvenWhenSplit) {
  Editor e;
  // Up finds an empty history and Ctrl+Right is already at the end, so neither changes the buffer.
  // The trailing escape byte starts a Delete sequence that the next two feeds complete; at the end
  // of the line it removes nothing, and the "b" after it is typed normally.
  e.feed("a\x1b[A\x1b[1;5C\x1bOP\x1b[200~\x1b");
  e.feed("[");
  e.feed("3~b");
  EXPECT_EQ(e.state.buffer, "ab");
}

TEST(KeyDecoderTest, EditingAtTheCursor) {
  const std::string left = "\x1b[D", right = "\x1b[C", home = "\x1b[H", end = "\x1b[F";
  // Each case starts with a fresh editor. In the first, six characters and two Lefts put the
  // cursor at 4, and the typed X moves it to 5. "\x1b" is joined to "b" or "f" at run time because
  // both are hex digits and would otherwise be read as part of the escape.
  struct Case {
    std::string name, keys, buffer;
    std::size_t cursor;
  } cases[] = {
      {"typing after Left goes before the last characters", "привет" + left + left + "X", "привXет", 5},
      {"Backspace removes the character before the cursor", "привет" + left + "\x7f", "привт", 4},
      {"Delete removes the one under it", "привет" + left + left + "\x1b[3~", "привт", 4},
      {"Delete at the end does nothing", "ab\x1b[3~", "ab", 2},
      {"Home and End, in every encoding", "bc" + home + "a" + end + "d\x1bOHz\x1b[4~y\x1b[1~x\x01w\x05v",
       "wxzabcdyv", 9},
      {"Left and Right stop at the ends", left + "ab" + right + right + left + left + left + left + "c",
       "cab", 1},
      {"Ctrl+Left and Alt+Left move by words",
       "слово два  три" + std::string("\x1b[1;5D") + "\x1b[1;3D" + "_", "слово _два  три", 7},
      {"Alt+B and Alt+F too", "один два" + home + "\x1b" + "f" + "!" + "\x1b" + "b" + "\x1b" + "b" + "^",
       "^один! два", 1},
      {"Ctrl+Right to a word's end", "ab cd" + home + "\x1b[1;5C\x1b[1;5C", "ab cd", 5},
      {"Ctrl+W and Alt+Backspace remove the word before", "один два три\x17" + std::string("\x1b\x7f"),
       "один ", 5},
      {"Ctrl+U and Ctrl+K cut before and after", "abcdef" + left + left + "\x0b" + left + "\x15", "d",
       0},
      {"wide characters are one character each", "中文字" + left + "\x7f", "中字", 1},
      {"Alt+Left sent as a second escape types nothing", "ab" + std::string("\x1b\x1b[D") + "X", "aXb",
       2},
  };
  for (const auto& c : cases) {
    Editor e;
    EXPECT_TRUE(e.feed(c.keys).empty()) << c.name;
    EXPECT_EQ(e.state.buffer, c.buffer) << c.name;
    EXPECT_EQ(e.state.cursor, c.cursor) << c.name;
  }
}

TEST(KeyDecoderTest, TheSentLineIsTheEditedOneAndTheCursorIsDrawnWhereItIs) {
  Editor e;
  e.feed("привет\x1b[D\x1b[D");
  // Prompt (2 columns) and four characters before the cursor.
  EXPECT_TRUE(e.screen.ends_with("\r\x1b[J> привет\r\x1b[6C")) << e.screen;
  // Enter sends the whole buffer even though the cursor stands before its last two characters.
  EXPECT_THAT(e.feed("X\r"), ElementsAre(InputEvent::line("привXет")));
  EXPECT_EQ(e.state.cursor, 0u);
}

TEST(KeyDecoderTest, UpAndDownWalkTheHistoryAndKeepTheDraft) {
  Editor e;
  e.feed("первая\rвторая\r");
  EXPECT_THAT(e.decoder.history().lines(), ElementsAre("первая", "вторая"));
  e.feed("черно");
  e.feed("\x1b[A");
  EXPECT_EQ(e.state.buffer, "вторая");
  EXPECT_EQ(e.state.cursor, 6u);
  // The first Up moves from the newest line to the oldest, and the second has nowhere to go.
  e.feed("\x1b[A\x1b[A");
  EXPECT_EQ(e.state.buffer, "первая") << "stops at the oldest";
  e.feed("\x1bOB");
  EXPECT_EQ(e.state.buffer, "вторая");
  e.feed("\x1b[B");
  EXPECT_EQ(e.state.buffer, "черно") << "back to the draft";
  e.feed("\x1b[B");
  EXPECT_EQ(e.state.buffer, "черно");
  // A recalled line can be edited and sent; it joins the history.
  e.feed("\x1b[A\x7f!");
  EXPECT_THAT(e.feed("\r"), ElementsAre(InputEvent::line("втора!")));
  // Editing changed a copy: the recalled entry is still there and the edited text follows it as a
  // new one.
  EXPECT_THAT(e.decoder.history().lines(), ElementsAre("первая", "вторая", "втора!"));
  EXPECT_EQ(e.state.buffer, "");
  // Sending ended the walk, so Up starts again from the newest line.
  e.feed("\x1b[A");
  EXPECT_EQ(e.state.buffer, "втора!");
}

TEST(KeyDecoderTest, CharactersSplitAcrossReadsAreCompleted) {
  Editor e;
  const std::string yo = "ё";
  // The letter takes two bytes in UTF-8. The first is held back by the decoder, so the buffer does
  // not hold half a character.
  e.feed(yo.substr(0, 1));
  EXPECT_EQ(e.state.buffer, "");
  e.feed(yo.substr(1));
  EXPECT_EQ(e.state.buffer, "ё");
  EXPECT_EQ(e.state.cursor, 1u);
}

}  // namespace
}  // namespace brelk
