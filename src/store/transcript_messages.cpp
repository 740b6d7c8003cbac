/*
 * Finds the API's messages in a session transcript, either by a forward pass over parsed records
 * or by a backward scan of the file's raw bytes. The forward pass gathers them in order, and the
 * id set is built from its result. The backward scan stops at the newest one. Both apply the same
 * test to a record's source, but only the forward pass also requires a message id.
 */
#include "store/transcript_messages.h"

#include <sstream>
#include <string_view>

#include "log/log_read.h"
#include "platform/file_slice.h"

namespace brelk {

namespace {

bool is_api_message(const Rec::User& user) {
  return user.source == "surface" || user.source == "surface-steer";
}

// The first window read from the end; it grows fourfold until it holds an
// API message or the whole file.
constexpr std::size_t kFirstWindow = 16 << 10;

}  // namespace

std::vector<TakenApiMessage> transcript_messages(const std::vector<Rec>& records) {
  std::vector<TakenApiMessage> out;
  for (const Rec& rec : records) {
    const auto* user = rec.get_if<Rec::User>();
    // A missing command id does not exclude a record; it is carried as an empty string.
    if (!user || !user->message_id || !is_api_message(*user)) continue;
    out.push_back({*user->message_id, user->command_id.value_or(""), user->text});
  }
  return out;
}

Result<std::set<std::string>> read_taken_message_ids(const std::filesystem::path& path) {
  std::ostringstream skipped;
  auto records = read_log_lines(path, skipped);
  if (!records) return records.take_error();
  std::set<std::string> ids;
  for (TakenApiMessage& m : transcript_messages(*records)) ids.insert(std::move(m.message_id));
  return ids;
}

Result<TranscriptEnd> read_transcript_end(const std::filesystem::path& path) {
  auto stat = stat_path(path);
  if (!stat || !stat->is_regular) return TranscriptEnd{};
  const std::uint64_t size = stat->size;
  // For a 100 KiB file the windows are 16, 64 and 256 KiB; the last exceeds the size, so offset
  // becomes 0 and the loop must return.
  for (std::uint64_t window = kFirstWindow;; window *= 4) {
    const std::uint64_t offset = size > window ? size - window : 0;
    auto slice = read_file_slice(path, offset, static_cast<std::size_t>(size - offset));
    if (!slice) return slice.take_error();
    std::string_view text = *slice;
    // A window that starts inside a line leaves that line to the next one.
    if (offset > 0) {
      const std::size_t first_end = text.find('\n');
      text = first_end == std::string_view::npos ? std::string_view() : text.substr(first_end + 1);
    }
    TranscriptEnd end;
    while (!text.empty()) {
      std::string_view body = text;
      // Without its final newline the line can be cut at the previous one: "a\nb\n" yields "b" and
      // leaves "a\n" for the next pass.
      if (body.back() == '\n') body.remove_suffix(1);
      const std::size_t cut = body.rfind('\n');
      const std::size_t start = cut == std::string_view::npos ? 0 : cut + 1;
      std::string_view line = body.substr(start);
      text = text.substr(0, start);
      // Records are written with their kind first: only these two are read.
      if (!line.starts_with(R"({"kind":"user",)") && !line.starts_with(R"({"kind":"done",)")) continue;
      auto rec = parse_rec(line);
      if (!rec) continue;
      // The scan runs backwards, so a `done` met before the message was written after it.
      if (rec->get_if<Rec::Done>()) end.ended_after = true;
      const auto* user = rec->get_if<Rec::User>();
      if (user && is_api_message(*user)) {
        end.last_message = *user;
        return end;
      }
    }
    // The whole file held no API message, so a `done` seen on the way is dropped with `end`.
    if (offset == 0) return TranscriptEnd{};
  }
}

}  // namespace brelk
