// Test helpers: transcripts written record by record, as the writer does.
#ifndef BRELK_TESTS_SUPPORT_TRANSCRIPT_FIXTURE_H_
#define BRELK_TESTS_SUPPORT_TRANSCRIPT_FIXTURE_H_

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "log/rec.h"
#include "platform/fs.h"

namespace brelk::testing {

// The last record gets its newline too, so whatever is appended to the result starts on a line of
// its own.
inline std::string lines_of(std::initializer_list<Rec> records) {
  std::string out;
  for (const Rec& r : records) {
    serialize_rec(r, out);
    out += '\n';
  }
  return out;
}

// `extra` follows the records unchanged, which lets a test add a broken or half-written line that
// no Rec could produce.
inline void write_transcript(const std::filesystem::path& path, std::initializer_list<Rec> records,
                             const std::string& extra = "") {
  if (auto st = make_directories(path.parent_path()); !st) throw std::runtime_error("mkdir");
  if (auto st = write_file(path, lines_of(records) + extra); !st) throw std::runtime_error("write");
}

// Default times rise through a simple session: started 99, meta 100, user 101, steer 102, answer
// 103, usage 104, done 105. An absent title or surface stays distinct from an empty one, while
// parent and model have only the empty string.
inline Rec meta(std::string parent = "", std::optional<std::string> title = std::nullopt,
                std::optional<std::string> surface = std::nullopt, std::string model = "") {
  return Rec::Meta{.ts = 100,
                   .model = std::move(model),
                   .parent = std::move(parent),
                   .surface = std::move(surface),
                   .title = std::move(title)};
}
inline Rec user(std::string text, std::uint64_t ts = 101) {
  return Rec::User{.ts = ts, .text = std::move(text), .source = "cli"};
}
inline Rec steer(std::string text) {
  return Rec::Steer{.ts = 102, .from = "human", .via = "steer", .text = std::move(text)};
}
// Passing std::nullopt as `text` with some `calls` gives a turn that only calls tools.
inline Rec answer(std::optional<std::string> text, std::uint64_t ts = 103,
                  std::vector<Call> calls = {}) {
  return Rec::Assistant{.ts = ts, .text = std::move(text), .tool_calls = std::move(calls)};
}
inline Rec usage(std::string model, std::uint64_t in = 0, std::uint64_t cached = 0,
                 std::uint64_t out = 0) {
  return Rec::Usage{.ts = 104,
                    .model = std::move(model),
                    .in_tok = in,
                    .cached_tok = cached,
                    .out_tok = out};
}
inline Rec started(std::uint32_t pid, std::uint64_t ts = 99) {
  return Rec::Started{.ts = ts, .pid = pid};
}
// The turn count is fixed at 1, however many answers the transcript holds.
inline Rec done(std::string status, std::uint64_t ts = 105) {
  return Rec::Done{.ts = ts, .status = std::move(status), .turns = 1};
}

// Sets the modification time to `seconds` after the epoch plus `nanos`.
inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds, std::int64_t nanos = 0) {
  using namespace std::chrono;
  // The system clock may tick more coarsely than nanoseconds, and the cast then drops the rest:
  // with microsecond ticks, 1500 nanos become 1 microsecond.
  auto sys = system_clock::time_point(duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
  // The file clock may count from another epoch, hence the conversion. The file must already
  // exist, or this throws.
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_TRANSCRIPT_FIXTURE_H_
