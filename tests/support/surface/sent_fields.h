// The fields of an event as the session streams were sent it: read back
// from its frame, the only place a sent event carries them.
#ifndef BRELK_TESTS_SUPPORT_SURFACE_SENT_FIELDS_H_
#define BRELK_TESTS_SUPPORT_SURFACE_SENT_FIELDS_H_

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "surface/live_followers.h"

namespace brelk::testing {

// The event's own members, without seq, session_id, run_id and type.
inline boost::json::object sent_fields(const SentEvent& event) {
  const std::string_view frame = event.frame();
  const std::string_view data = frame.substr(frame.find("data: ") + 6);
  const boost::json::object whole = boost::json::parse(data.substr(0, data.find('\n'))).as_object();
  // Copied in order: erasing from a JSON object moves its last member.
  boost::json::object fields;
  for (const auto& member : whole) {
    const std::string_view key = member.key();
    if (key != "seq" && key != "session_id" && key != "run_id" && key != "type") {
      fields.emplace(key, member.value());
    }
  }
  return fields;
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_SURFACE_SENT_FIELDS_H_
