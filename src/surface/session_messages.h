// What a run's life does to the user messages of its session: the ones a
// running run takes become `applied`, the ones no run will read become
// `cancelled`; each change is saved (a store failure leaves it in memory
// only, for the run's close to write the row again) and announced.
#ifndef BRELK_SURFACE_SESSION_MESSAGES_H_
#define BRELK_SURFACE_SESSION_MESSAGES_H_

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/error.h"
#include "store/store_records.h"
#include "surface/live_session.h"
#include "surface/server_state.h"

namespace brelk {

// {message_id, text}: the fields of a message's events.
boost::json::object message_fields(const Message& message);

// Saves the session's row and messages as the held room has them.
boost::asio::awaitable<Status> save_messages(ServerState& state, const LiveSession& room,
                                             const LiveSession::State& held);

// Messages stored `accepted` that no run will read (their run was stopped
// and ended with them still in its inbox) become `cancelled`, are saved and
// are announced with "message.cancelled", so no client shows them as still
// on their way. Returns the messages changed.
boost::asio::awaitable<std::vector<Message>> cancel_undelivered_messages(
    ServerState& state, LiveSession& room, const std::vector<std::string>& message_ids);

// A message that the running run has put into its transcript: stored
// `applied` (also when a stop cancelled it as the run took it) and announced with "message.applied" {message_id, text} under
// that run, after the run's events before it and before those of the reply
// that reads it.
boost::asio::awaitable<Result<Event>> announce_taken_message(ServerState& state, LiveSession& room,
                                                             const std::string& run_id,
                                                             boost::json::object fields);

}  // namespace brelk

#endif  // BRELK_SURFACE_SESSION_MESSAGES_H_
