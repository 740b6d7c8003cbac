// The body of POST /v1/sessions/{id}/ingest, {"events":[...]}: written by a
// sub-agent run's mirror, read by the server. Each event is flat: its
// `type`, an optional `run_id` and the type's own fields.
#ifndef BRELK_API_INGEST_BODY_H_
#define BRELK_API_INGEST_BODY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace brelk {

struct IngestEvent {
  std::string type;
  std::optional<std::string> run_id;
  boost::json::object fields;  // every other member
};

// One posted event: {"type": type} and every member of `fields` (which may
// replace `type`); fields that are not an object add nothing.
boost::json::object ingest_event_json(std::string type, boost::json::value fields);

// The body holding `events`, keys in ascending byte order at every level.
std::string ingest_body_text(boost::json::array events);

// The body: `events` required and once; in each event `type` a required
// string and `run_id` a string or null, each at most once; other members of
// an event are its fields (a later one of a name replacing the earlier),
// other members of the body are ignored.
Result<std::vector<IngestEvent>> read_ingest_body(std::string_view text);

}  // namespace brelk

#endif  // BRELK_API_INGEST_BODY_H_
