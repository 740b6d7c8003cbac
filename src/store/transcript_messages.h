// The API's messages as a session's transcript holds them: each one a run
// took is a `user` record naming its message and command. The transcript is
// the truth of what a run took; the store may lag behind it (a crash between
// the two writes) or have lost its end (a damaged write-ahead log).
#ifndef BRELK_STORE_TRANSCRIPT_MESSAGES_H_
#define BRELK_STORE_TRANSCRIPT_MESSAGES_H_

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "log/rec.h"

namespace brelk {

struct TakenApiMessage {
  std::string message_id;
  std::string command_id;
  std::string text;
  bool operator==(const TakenApiMessage&) const = default;
};

// The `user` records among `records` that name an API message, in order.
std::vector<TakenApiMessage> transcript_messages(const std::vector<Rec>& records);

// Session id to the ids of the messages its transcript holds.
using TakenMessages = std::map<std::string, std::set<std::string>>;

// The ids of the messages the transcript at `path` holds (none for a
// missing file). Lines that are not records are passed over.
Result<std::set<std::string>> read_taken_message_ids(const std::filesystem::path& path);

// How a transcript ends, as far as the API's messages go: its last `user`
// record of the API (source "surface" or "surface-steer"), and whether a
// `done` record follows it. Read from the end of the file, so a long
// transcript costs only its last part.
struct TranscriptEnd {
  std::optional<Rec::User> last_message;
  bool ended_after = false;  // a `done` record after last_message
};
Result<TranscriptEnd> read_transcript_end(const std::filesystem::path& path);

}  // namespace brelk

#endif  // BRELK_STORE_TRANSCRIPT_MESSAGES_H_
