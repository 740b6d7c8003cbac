#include "surface/ingest_route.h"

#include <utility>

#include "api/event_types.h"
#include "api/routes.h"
#include "async/blocking.h"
#include "base/json_read.h"
#include "http/api_error.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "store/store_write.h"
#include "surface/events.h"
#include "surface/refusals.h"
#include "surface/route_binding.h"
#include "surface/session_replies.h"

namespace brelk {

namespace {

using boost::asio::awaitable;
namespace json = boost::json;

// Envelope names: as fields they would be written twice into the event.
constexpr std::string_view kEnvelopeNames[] = {"seq", "session_id", "run_id", "type"};

}  // namespace

awaitable<HttpResponse> ingest_handler(ServerState& state, const RouteRequest& r) {
  // Syntax first, with the HTTP layer's own refusals; then the shape.
  JsonBody body = read_json_body(r.http, JsonDuplicates::kKeepLast);
  if (body.refusal) co_return std::move(*body.refusal);
  auto events = read_ingest_body(r.http.body);
  if (!events) co_return json_shape_refusal(events.error().message());

  const std::string id = r.param("id");
  if (!is_valid_session_id(id)) co_return refusal::invalid_session_id().response();
  if (events->empty()) co_return HttpResponse::json(200, json::object{{"accepted", 0}});

  // Registration: the record in memory, else the one built from the
  // transcript. The row is written either way: a listing or the start-up
  // merge can have put the session into memory without one, and then every
  // event would be refused by the store.
  std::optional<Session> known;
  if (std::shared_ptr<LiveSession> room = state.sessions.find(id)) {
    auto held = co_await room->hold();
    known = held->record;
  }
  bool registered = false;
  if (!known) {
    const Config& config = state.config.loaded();
    known = co_await run_blocking(
        state.blocking.get(), [&] { return refresh_session_entry(config, id, &state.session_facts); });
    if (!known) co_return api_error(error_code::kNotFound, "unknown session").response();
    registered = true;
  }
  std::shared_ptr<LiveSession> room = state.sessions.open(id);
  if (!room) co_return shutting_down_response();
  {
    auto held = co_await room->hold();
    // Another request may have registered the session while the transcript
    // was read: its record stands.
    if (held->record) {
      known = held->record;
      registered = false;
    } else if (registered) {
      held->record = *known;
    }
    co_await run_blocking(state.blocking.get(),
                          [&] { (void)upsert_session_row(*state.connection, *known); });
  }

  std::uint64_t accepted = 0;
  for (IngestEvent& event : *events) {
    if (!event_type::is_mirrored(event.type)) continue;
    for (std::string_view name : kEnvelopeNames) event.fields.erase(name);
    auto emitted = co_await emit_event(state, *room, std::move(event.run_id), std::move(event.type),
                                       std::move(event.fields));
    if (emitted) ++accepted;
  }
  if (accepted > 0) {
    co_await refresh_session(state, *room);
    if (registered) {
      // Clients learn of the new session once, with its record as it is now.
      std::optional<Session> now;
      {
        auto held = co_await room->hold();
        now = held->record;
      }
      if (now) publish_session_updated(state, *now);
    }
  }
  co_return HttpResponse::json(200, json::object{{"accepted", accepted}});
}

std::vector<RouteSpec> ingest_routes(const std::shared_ptr<ServerState>& state) {
  return {{"POST", route::kSessionIngest, with_state(state, ingest_handler)}};
}

}  // namespace brelk
