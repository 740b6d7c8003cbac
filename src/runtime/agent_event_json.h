// The API's form of an agent event: the event type and its own fields, as
// API runs emit them and the sub-agent mirror posts them. Fields objects
// hold their members in ascending byte order of their names.
#ifndef BRELK_RUNTIME_AGENT_EVENT_JSON_H_
#define BRELK_RUNTIME_AGENT_EVENT_JSON_H_

#include <string>

#include <boost/json/object.hpp>

#include "runtime/run_events.h"

namespace brelk {

struct ApiEventFields {
  // One of event_type::kMirroredEventTypes, or "message.applied" for a
  // steer input taken (a run the API started is the only one with an inbox).
  std::string type;
  boost::json::object fields;
};

ApiEventFields agent_event_fields(AgentEvent event);

}  // namespace brelk

#endif  // BRELK_RUNTIME_AGENT_EVENT_JSON_H_
