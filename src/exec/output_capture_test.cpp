/*
 * Feeds generated streams through OutputCapture and compares what it keeps with the original
 * string. The first test varies length and chunking around the boundaries of head, tail and limit,
 * and the second does the same for character counting. The last two follow the overflow file:
 * removed when nobody takes it, and absent when its directory cannot be made.
 */
#include "exec/output_capture.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// The i / 13 term shifts the letters as the string grows. With i * 7 alone the text would repeat
// every 26 bytes, and a slice taken from the wrong offset could still compare equal.
std::string pattern(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

TEST(OutputCapture, KeepsHeadAndTailOfAnyLengthWithinTheLimit) {
  constexpr std::size_t kLimit = 400;  // head 300, tail 100
  struct Case {
    std::size_t total;
    std::vector<std::size_t> chunks;  // repeated until total is fed
  };
  // Lengths sit on and beside 300, where the head fills, and 400, where overflow starts. In the
  // last case 299 bytes leave the head one short, 2 bytes split between head and ring, and 449
  // cross the limit and replace the whole ring.
  const Case cases[] = {
      {0, {7}},     {1, {1}},       {299, {50}},          {300, {300}}, {301, {1}},
      {400, {64}},  {400, {400}},   {401, {64}},          {401, {401}}, {1000, {3}},
      {5000, {97}}, {5000, {5000}}, {750, {299, 2, 449}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir.path() / "overflow.tmp";
    OutputCapture capture(kLimit, file);
    std::string stream = pattern(c.total);
    std::size_t fed = 0;
    for (std::size_t i = 0; fed < stream.size(); ++i) {
      std::size_t n = std::min(c.chunks[i % c.chunks.size()], stream.size() - fed);
      capture.append(std::string_view(stream).substr(fed, n));
      fed += n;
    }
    SCOPED_TRACE(c.total);
    EXPECT_EQ(capture.total(), c.total);
    // peak_held counts vector capacity, not just stored bytes, so this also catches a buffer that
    // reserves too much.
    EXPECT_LE(capture.peak_held(), kLimit);
    if (c.total <= kLimit) {
      EXPECT_FALSE(capture.overflowed());
      EXPECT_EQ(capture.whole(), stream);
      EXPECT_EQ(capture.gap(), 0u);
      EXPECT_FALSE(capture.take_overflow_file());
      EXPECT_FALSE(path_exists(file));
    } else {
      EXPECT_TRUE(capture.overflowed());
      EXPECT_EQ(capture.head(), stream.substr(0, 300));
      EXPECT_EQ(capture.tail(), stream.substr(stream.size() - 100));
      EXPECT_EQ(capture.gap(), c.total - 400);
      auto taken = capture.take_overflow_file();
      ASSERT_TRUE(taken);
      // Equality with the full stream shows that the bytes held before the crossing were replayed
      // first, and that the crossing chunk was written once.
      EXPECT_EQ(*read_file(*taken), stream);
    }
  }
}

TEST(OutputCapture, CountsCharactersOfTheWholeStreamAcrossChunks) {
  // 1-, 2-, 3- and 4-byte characters; odd chunk sizes split them everywhere.
  std::string stream;
  for (int i = 0; i < 50; ++i) stream += "aж€😀";  // 4 characters, 10 bytes
  for (std::size_t chunk : {1u, 3u, 7u, 500u}) {
    for (std::size_t limit : {40u, 4000u}) {  // past the bound and within it
      // Packs both loop values into one number: chunk 7 with limit 40 traces as 70040.
      SCOPED_TRACE(chunk * 10000 + limit);
      OutputCapture capture(limit, std::nullopt);
      for (std::size_t fed = 0; fed < stream.size(); fed += chunk) {
        capture.append(std::string_view(stream).substr(fed, chunk));
      }
      EXPECT_EQ(capture.overflowed(), limit < stream.size());
      // 50 repeats of 4 characters. The count must hold at limit 40 too, where most of the 500
      // bytes have left memory.
      EXPECT_EQ(capture.chars(), 200u);
    }
  }
}

TEST(OutputCapture, OverflowFileIsRemovedUnlessTaken) {
  TempDir dir;
  auto file = dir.path() / "sub" / "overflow.tmp";
  {
    OutputCapture capture(16, file);
    capture.append(pattern(100));
    EXPECT_TRUE(path_exists(file));  // its directory was made on demand
  }
  EXPECT_FALSE(path_exists(file));

  OutputCapture discarded(16, file);
  discarded.append(pattern(100));
  // Checked while the object is still alive, so the removal cannot come from the destructor.
  discarded.discard();
  EXPECT_FALSE(path_exists(file));
}

TEST(OutputCapture, WithoutAnOverflowFileTheMiddleIsDropped) {
  TempDir dir;
  auto blocked = dir.path() / "plain";
  ASSERT_TRUE(write_file(blocked, "x"));
  // The directory of the overflow file cannot be made: memory still bounded.
  OutputCapture capture(40, blocked / "overflow.tmp");
  std::string stream = pattern(1000);
  capture.append(stream);
  // A limit of 40 splits into 30 and 10, so the tail starts at byte 990 of 1000.
  EXPECT_EQ(capture.head(), stream.substr(0, 30));
  EXPECT_EQ(capture.tail(), stream.substr(990));
  EXPECT_FALSE(capture.take_overflow_file());
}

}  // namespace
}  // namespace brelk
