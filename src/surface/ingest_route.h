// POST /v1/sessions/{id}/ingest: the events that a sub-agent run started
// from the command line mirrors to the server. The session is registered
// from its transcript when the server does not hold it yet; each event is
// emitted like one of an API run.
#ifndef BRELK_SURFACE_INGEST_ROUTE_H_
#define BRELK_SURFACE_INGEST_ROUTE_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/error.h"
#include "surface/http_message.h"
#include "surface/router.h"
#include "surface/server_state.h"

namespace brelk {

// The types a run's mirror sends. Others would let a poster fake a run's
// start or end, or a message, in any session, so they are passed over.
inline constexpr std::array<std::string_view, 6> kMirroredEventTypes = {
    "assistant.delta", "tool.started", "tool.completed", "usage", "notice", "context.pressure"};

struct IngestEvent {
  std::string type;
  std::optional<std::string> run_id;
  boost::json::object fields;  // every other member
};

// The body {"events":[...]}: `events` required and once; in each event
// `type` a required string and `run_id` a string or null, each at most
// once; other members of an event are its fields (a later one of a name
// replacing the earlier), other members of the body are ignored.
Result<std::vector<IngestEvent>> read_ingest_body(std::string_view text);

boost::asio::awaitable<HttpResponse> ingest_handler(ServerState& state, const RouteRequest& r);

}  // namespace brelk

#endif  // BRELK_SURFACE_INGEST_ROUTE_H_
