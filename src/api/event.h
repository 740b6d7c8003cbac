// `Event`: one numbered happening in one session, as the API writes it on
// its streams, in history replies and in the store, and as its readers take
// it back. On the wire an event is one flat object: the envelope `seq`,
// `session_id`, `run_id`, `type`, then the type's own fields.
#ifndef BRELK_API_EVENT_H_
#define BRELK_API_EVENT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_read.h"

namespace brelk {

struct Event {
  std::uint64_t seq = 0;
  std::string session_id;
  std::optional<std::string> run_id;
  std::string type;
  // The type's own fields: an object (empty when the type has none); null
  // only for a stored row whose fields text did not parse.
  boost::json::value fields = boost::json::object();
  bool operator==(const Event&) const = default;
};

// Written directly: the envelope in declaration order, then the members of
// `fields` in ascending byte order of their keys. Fields that are not an
// object add nothing.
void write_event(const Event& event, std::string& out);

// The event as a generic object (history replies): envelope and fields
// together; written out, all keys come in ascending byte order. An envelope
// key wins over a field of the same name.
boost::json::object event_to_value(const Event& event);

// Server-sent-event frames. A session stream's message: "id: {seq}\n",
// "data: {event json}\n", "\n".
std::string session_event_frame(const Event& event);
// The same appended to `out`, written once in place.
void write_session_event_frame(const Event& event, std::string& out);
// About the bytes of the event's frame, so that a huge one can be written
// into room made for it once, not grown into by copies.
std::size_t session_event_frame_size_hint(const Event& event);
// A global stream's message: "data: {json}\n\n".
std::string global_event_frame(std::string_view json);
// The comment frame sent after 15 seconds of silence.
inline constexpr std::string_view kKeepAliveFrame = ":\n\n";

// Reads one event object positioned in a larger document: `seq`,
// `session_id` and `type` required, `run_id` a string or null, every other
// member into `fields` (a later one of a name replacing the earlier).
void read_event(JsonReader& r, Event& event);
inline void json_read(JsonReader& r, Event& event) { read_event(r, event); }

// The data of one session-stream message; only white space may follow.
Result<Event> parse_sse_event(std::string_view data);
// The `events` member of the older JSON store: session id to an array of
// events in array order. Positioned in the larger document.
void deserialize_stored_event(JsonReader& r, std::map<std::string, std::vector<Event>>& out);

}  // namespace brelk

#endif  // BRELK_API_EVENT_H_
