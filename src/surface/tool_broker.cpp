#include "surface/tool_broker.h"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "async/blocking.h"
#include "store/store_write.h"
#include "surface/events.h"

namespace brelk {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

bool is_pending(const json::value& payload) {
  const json::object* obj = payload.if_object();
  if (!obj) return false;
  const json::value* status = obj->if_contains("status");
  return status && status->is_string() && status->get_string() == "pending";
}

// Built outside the coroutines: g++ 12 mishandles braced JSON literals
// inside coroutine bodies.
json::value pending_payload(const SurfaceToolRequest& call) {
  return json::object{{"args", call.args}, {"name", call.name}, {"status", "pending"}};
}
json::value expired_payload() { return json::object{{"status", "expired"}}; }
json::object requested_fields(const SurfaceToolRequest& call) {
  return json::object{{"args", call.args}, {"call_id", call.call_id}, {"name", call.name}};
}

// Records the request as pending, in memory and in the store; on a failed
// write the memory entry goes again.
asio::awaitable<bool> store_pending(ServerState& state, LiveSession& room, const std::string& action_id,
                                    const SurfaceToolRequest& call) {
  json::value pending = pending_payload(call);
  auto held = co_await room.hold();
  held->tool_requests[action_id] = pending;
  Status stored = co_await run_blocking(
      state.blocking.get(), [&] { return store_tool_request(*state.connection, action_id, pending); });
  if (!stored) held->tool_requests.erase(action_id);
  co_return stored.ok();
}

asio::awaitable<void> register_waiter(LiveSession& room, const std::string& action_id,
                                      std::shared_ptr<SurfaceToolReplySlot> reply) {
  std::shared_ptr<SurfaceToolReplySlot> replaced;
  {
    auto held = co_await room.hold();
    replaced = std::exchange(held->tool_waiters[action_id], std::move(reply));
  }
  if (replaced) replaced->close();
}

// Whether the call is still waiting: its entry is there (the result route
// has not taken it) and the run has not given up on it.
asio::awaitable<bool> still_waiting(LiveSession& room, const std::string& action_id) {
  auto held = co_await room.hold();
  auto it = held->tool_waiters.find(action_id);
  co_return it != held->tool_waiters.end() && !it->second->abandoned();
}

// Drops the waiter if still there; an answered or cancelled request keeps
// its status, a pending one expires.
asio::awaitable<void> settle(ServerState& state, LiveSession& room, const std::string& action_id) {
  std::shared_ptr<SurfaceToolReplySlot> dropped;
  {
    auto held = co_await room.hold();
    if (auto it = held->tool_waiters.find(action_id); it != held->tool_waiters.end()) {
      dropped = std::move(it->second);
      held->tool_waiters.erase(it);
    }
    auto it = held->tool_requests.find(action_id);
    if (it != held->tool_requests.end() && is_pending(it->second)) {
      it->second = expired_payload();
      const json::value expired = it->second;
      (void)co_await run_blocking(state.blocking.get(), [&] {
        return store_tool_request(*state.connection, action_id, expired);
      });
    }
  }
  if (dropped) dropped->close();
}

}  // namespace

std::string tool_action_id(std::string_view session_id, std::string_view run_id,
                           std::string_view call_id) {
  std::string id;
  id.reserve(session_id.size() + run_id.size() + call_id.size() + 2);
  id.append(session_id).append("/").append(run_id).append("/").append(call_id);
  return id;
}

SurfaceToolSender surface_tool_sender(SurfaceToolQueue::Sender sender) {
  return [sender = std::move(sender)](SurfaceToolRequest call) mutable {
    return sender.push(std::move(call));
  };
}

asio::awaitable<void> surface_tool_broker(std::shared_ptr<ServerState> state,
                                          std::shared_ptr<LiveSession> room, std::string run_id,
                                          SurfaceToolQueue::Receiver calls) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<SurfaceToolRequest> call = co_await calls.pop();
    if (!call) co_return;
    const std::string action_id = tool_action_id(room->id(), run_id, call->call_id);
    if (!co_await store_pending(*state, *room, action_id, *call)) {
      // The run hears "response expired"; its later calls find no broker.
      call->reply->close();
      co_return;
    }
    co_await register_waiter(*room, action_id, call->reply);
    // Pending and registered first, so a client that reacts at once finds both.
    (void)co_await emit_event(*state, *room, run_id, std::string(event_type::kToolRequested),
                              requested_fields(*call));
    // A delivered result settles the reply at once; a run that gave up is
    // seen at the next look.
    while (co_await still_waiting(*room, action_id)) {
      timer.expires_after(kToolWatchInterval);
      auto woken = co_await (call->reply->wait() || timer.async_wait(asio::use_awaitable));
      if (woken.index() == 0) break;
    }
    co_await settle(*state, *room, action_id);
  }
}

}  // namespace brelk
