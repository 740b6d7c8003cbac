/*
 * Collects the lines a NoteStream hands over, during its life and after its destruction, and
 * checks that the discarding stream stays usable.
 */
#include "base/notes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(NoteStream, HandsOverWholeLinesAndTheUnfinishedLastOneAtTheEnd) {
  std::vector<std::string> lines;
  {
    NoteStream notes([&](std::string_view line) { lines.emplace_back(line); });
    notes << "[log] пропущена строка " << 3 << "\n[brelk] па";
    EXPECT_EQ(lines, (std::vector<std::string>{"[log] пропущена строка 3"}));
    notes << "мять\n\nхвост";
    // Flushing does not end a line: the unfinished tail stays buffered until the scope closes,
    // hence three lines here.
    notes.flush();
    EXPECT_EQ(lines.size(), 3u);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[log] пропущена строка 3", "[brelk] память", "", "хвост"}));
}

TEST(NoteStream, DroppedNotesTakeAnything) {
  dropped_notes() << "ничего\n" << 42;
  EXPECT_TRUE(dropped_notes().good());
}

}  // namespace
}  // namespace brelk
