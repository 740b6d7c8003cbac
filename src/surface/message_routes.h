// POST /v1/sessions/{id}/messages: a user message either starts a run of
// the session (`applied`) or joins the run already going (`accepted`).
// Posts to one session are serialised by the session's own lock; a
// `command_id` sent again with the same message answers what the first
// post answered, so clients may retry freely.
#ifndef BRELK_SURFACE_MESSAGE_ROUTES_H_
#define BRELK_SURFACE_MESSAGE_ROUTES_H_

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "http/http_message.h"
#include "http/router.h"
#include "store/store_records.h"
#include "surface/server_state.h"

namespace brelk {

// The request body.
struct SendMessage {
  std::string command_id;
  std::string text;
  std::vector<std::string> attachment_ids;
};

// Reads the body; a value that does not fit is the HTTP layer's 422.
std::optional<HttpResponse> read_send_message(const boost::json::value& body, SendMessage& out);

// The reply and the command's idempotency record: {message_id, run_id, state}.
boost::json::object message_reply(const Message& message);

boost::asio::awaitable<HttpResponse> post_message(ServerState& state, std::string session_id,
                                                  SendMessage request);
// POST /v1/sessions/{id}/messages.
std::vector<RouteSpec> message_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_MESSAGE_ROUTES_H_
