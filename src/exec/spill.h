// Spill files: the full raw output of a run saved beside the session, named
// by its content so equal outputs share one file. A spill is written under a
// temp name and renamed into place, so a reader never sees half a file; an
// existing spill is never rewritten.
#ifndef BRELK_EXEC_SPILL_H_
#define BRELK_EXEC_SPILL_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelk {

// Between standard output and a non-empty standard error in the raw output.
inline constexpr std::string_view kStderrSeparator = "\n[stderr]\n";

// "<16 lowercase hex digits>.txt": SipHash-1-3 under the zero key of the raw
// output's length (64-bit little-endian) followed by the raw output.
std::string spill_file_name(std::string_view raw);

// Saves `raw` in `dir` (created when missing). The spill's path, or nullopt
// when the directory or the file cannot be written.
std::optional<std::filesystem::path> spill_full_output(std::string_view raw,
                                                       const std::filesystem::path& dir);

// One stream of a run: its bytes in memory, or a file holding all of them.
struct RawStream {
  std::string_view held;
  std::optional<std::filesystem::path> file;  // when set, `held` is ignored
  std::uint64_t size = 0;
};

// Same as spill_full_output for the raw output joined from two streams, for
// outputs too long to hold in memory. A stream file inside `dir` may be
// renamed to become the spill; the caller removes the stream files after.
std::optional<std::filesystem::path> spill_streams(const RawStream& out, const RawStream& err,
                                                   const std::filesystem::path& dir);

}  // namespace brelk

#endif  // BRELK_EXEC_SPILL_H_
