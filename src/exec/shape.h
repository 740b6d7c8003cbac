// Output shaping: the two captured streams of one tool process become one
// bounded text for the model. Binary streams are described, escape sequences
// and noisy lines can be reduced, the text is cut to a character limit, and
// the full raw output is spilled to a file when it is longer than the limit
// or binary. Pure apart from the spill; never fails.
#ifndef BRELK_EXEC_SHAPE_H_
#define BRELK_EXEC_SHAPE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brelk {

struct ShapedOutput {
  std::string text;
  std::uint64_t bytes = 0;  // length of the raw combined output
};

// Shapes whole streams; spills into `spill_dir` when given.
ShapedOutput shape_output(std::string_view out, std::string_view err, std::uint64_t max_chars,
                          bool reduce_output, const std::optional<std::filesystem::path>& spill_dir);

// A stream of which only the start and the end are at hand: `gap` bytes
// between them were not kept. A whole stream is its head with no gap.
struct StreamExcerpt {
  std::string_view head;
  std::string_view tail;
  std::uint64_t gap = 0;
  // Characters of the whole stream when it has a gap (head and tail alone
  // cannot tell).
  std::uint64_t chars = 0;
};

// Shapes streams too long to hold whole. `bytes`, the binary test and the
// spill decision are those of the full streams; the text shows each gap as a
// notice between head and tail and is then reduced and cut as usual; the cut
// marker counts the characters of the full streams. `spill`
// saves the full raw output and gives its path.
ShapedOutput shape_excerpts(const StreamExcerpt& out, const StreamExcerpt& err, std::uint64_t max_chars,
                            bool reduce_output,
                            const std::function<std::optional<std::filesystem::path>()>& spill);

// The first 8192 bytes hold a zero byte, or 16 % or more control bytes;
// bytes of terminal escape sequences (colours, cursor moves, window titles)
// do not count, so coloured text stays text.
bool looks_binary(std::string_view bytes);

// Drops terminal control sequences and operating-system commands.
std::string strip_terminal_escapes(std::string_view text);

// Trims line ends, cuts lines over 400 characters and folds runs of equal
// lines into one with a count. `text` is valid UTF-8.
std::string reduce_lines(std::string_view text);

}  // namespace brelk

#endif  // BRELK_EXEC_SHAPE_H_
