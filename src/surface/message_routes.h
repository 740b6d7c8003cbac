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

// Messages stored `accepted` that no run will read (their run was stopped
// and ended with them still in its inbox) become `cancelled`, are saved (a
// store failure leaves the change in memory only) and are announced with
// "message.cancelled", so no client shows them as still on their way.
// Returns the messages changed.
boost::asio::awaitable<std::vector<Message>> cancel_undelivered_messages(
    ServerState& state, LiveSession& room, const std::vector<std::string>& message_ids);

// A message that the running run has put into its transcript: stored
// `applied` (a store failure leaves the change in memory only) and announced
// with "message.applied" {message_id, text} under that run, after the run's
// events before it and before those of the reply that reads it.
boost::asio::awaitable<Result<Event>> announce_taken_message(ServerState& state, LiveSession& room,
                                                             const std::string& run_id,
                                                             boost::json::object fields);

// Messages stored `accepted` that the run they were meant for ended without
// taking (or that found it gone), in posting order, go to the session's
// next run: a run going and registered takes them in its inbox; otherwise
// the first starts one (`applied`, a new run id, "message.applied") and the
// rest wait in that run's inbox, tagged with its id. Those a stop has
// cancelled meanwhile stay cancelled. The caller holds the session's
// operations lock, so no post comes in between.
boost::asio::awaitable<void> start_next_run(ServerState& state, LiveSession& room,
                                            std::vector<SteerInput> waiting);

// Raises the cancel flag of a run registered just now when a stop for it
// came in before it was registered (and so found nothing to signal).
boost::asio::awaitable<void> stop_if_stopping(LiveSession& room, const RunHandle& handle);

boost::asio::awaitable<HttpResponse> post_message(ServerState& state, std::string session_id,
                                                  SendMessage request);
// POST /v1/sessions/{id}/messages.
std::vector<RouteSpec> message_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_MESSAGE_ROUTES_H_
