// Records read from a whole JSON text, as the tests hand them in.
#ifndef BRELK_TESTS_SUPPORT_API_WHOLE_TEXTS_H_
#define BRELK_TESTS_SUPPORT_API_WHOLE_TEXTS_H_

#include <string_view>
#include <vector>

#include "api/event.h"
#include "api/replies.h"

namespace brelk::testing {

// A JSON array of events as a complete text.
inline Result<std::vector<Event>> deserialize_event(std::string_view text) {
  return client::read_whole<std::vector<Event>>(text);
}

// One history message from its JSON text.
inline Result<client::TranscriptMessage> deserialize_transcript_message(std::string_view text) {
  return client::read_whole<client::TranscriptMessage>(text);
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_API_WHOLE_TEXTS_H_
