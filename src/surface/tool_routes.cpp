/*
 * Serves the two writes an API client makes for its own tools: replacing a session's tool list and
 * delivering the result of one call. A body is first read for its shape, then checked, then
 * applied while the session is held. Results meet the broker in the live session's maps, where
 * waiters, request states and accepted results share the key from tool_action_id. A result goes to
 * the waiting run only after its rows are stored, so a failed write leaves the call open for
 * another try.
 */
#include "surface/tool_routes.h"

#include <limits>
#include <sstream>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "api/routes.h"
#include "async/blocking.h"
#include "base/json_write.h"
#include "http/api_error.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "store/store_write.h"
#include "surface/refusals.h"
#include "surface/route_binding.h"
#include "surface/tool_broker.h"
#include "tools/registry.h"
#include "tools/tool_definitions.h"

namespace brelk {

namespace {

using boost::asio::awaitable;
namespace json = boost::json;

constexpr std::size_t kMaxToolNameBytes = 64;

HttpResponse invalid_tools(std::string message) {
  return api_error(error_code::kInvalidTools, std::move(message)).response();
}
HttpResponse tool_expired(std::string message) {
  return api_error(error_code::kToolExpired, std::move(message)).response();
}

json::value tools_reply(const std::vector<json::value>& tools) {
  return json::object{{"tools", json::array(tools.begin(), tools.end())}};
}

// Measures the list as this server writes it, brackets and commas included. Spaces and line breaks
// between the client's tokens were lost in parsing and do not count.
std::size_t compact_size(const std::vector<json::value>& tools) {
  return to_json_text(json::array(tools.begin(), tools.end()), JsonKeyOrder::kSorted).size();
}

// A missing member, a value of another type and an empty object all give null, so callers can pass
// the result of if_contains straight in and test once.
const json::object* non_empty_object(const json::value* v) {
  const json::object* o = v ? v->if_object() : nullptr;
  return o && !o->empty() ? o : nullptr;
}

bool is_string(const json::value* v, std::string_view text) {
  return v && v->is_string() && v->get_string() == text;
}

// Only ASCII passes, so bytes and characters count alike: 64 letters are accepted, 65 are not. A
// dash or a dot is refused.
bool is_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolNameBytes) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The names the model already knows: the built-in tools and the registry's,
// loaded afresh so a tool installed a moment ago counts.
awaitable<std::set<std::string>> core_tool_names(const Config& config) {
  // The loader needs somewhere to write its notices; they end with this stream and do not reach
  // the client.
  std::ostringstream notices;
  std::vector<ToolEntry> registry = co_await load_tool_registry(config, notices);
  std::set<std::string> names = tool_definition_names(builtin_tool_definitions());
  names.merge(tool_definition_names(external_tool_schema(registry)));
  co_return names;
}

// This value is both stored and compared with later posts of the same call, so it must hold
// everything that makes two results differ.
json::object result_payload(const ToolResultBody& body) {
  return json::object{{"exit", body.exit}, {"text", body.text}};
}

// Tells a call that was announced and is now gone from one that never was. The run id has to match
// as well, since another run of the session may have used the same call id.
bool requested_by_run(const std::vector<Event>& events, const std::string& run_id,
                      const std::string& call_id) {
  for (const Event& e : events) {
    if (e.type != event_type::kToolRequested || e.run_id != run_id) continue;
    const json::object* fields = e.fields.if_object();
    const json::value* id = fields ? fields->if_contains("call_id") : nullptr;
    if (id && id->is_string() && id->get_string() == call_id) return true;
  }
  return false;
}

// The waiter of a call, after dropping one whose run no longer waits.
std::shared_ptr<SurfaceToolReplySlot> live_waiter(LiveSession::State& room, const std::string& key) {
  // The caller must hold the session. The returned pointer shares ownership, so the slot outlives
  // the removal of its map entry.
  auto it = room.tool_waiters.find(key);
  if (it == room.tool_waiters.end()) return nullptr;
  if (it->second->abandoned()) {
    room.tool_waiters.erase(it);
    return nullptr;
  }
  return it->second;
}

// Puts back what entry_of saved. An empty value means the key was absent, so the entry is erased
// rather than left behind with a default value.
template <class Map>
void restore(Map& map, const std::string& key, std::optional<typename Map::mapped_type> before) {
  if (before) {
    map[key] = std::move(*before);
  } else {
    map.erase(key);
  }
}

template <class Map>
std::optional<typename Map::mapped_type> entry_of(const Map& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// A definition without a string at function.name is skipped, not refused; refusing is left to
// check_tool_definitions.
std::set<std::string> tool_definition_names(const std::vector<json::value>& definitions) {
  std::set<std::string> names;
  for (const json::value& d : definitions) {
    const json::object* o = d.if_object();
    const json::value* function = o ? o->if_contains("function") : nullptr;
    const json::object* f = function ? function->if_object() : nullptr;
    const json::value* name = f ? f->if_contains("name") : nullptr;
    if (name && name->is_string()) names.emplace(name->get_string());
  }
  return names;
}

std::optional<std::string> check_tool_list_limits(const std::vector<json::value>& tools) {
  // Both limits are inclusive, so a list exactly at a limit passes. The count goes first, which
  // spares writing out a list that is too long anyway.
  if (tools.size() > kMaxSurfaceTools) return "at most 8 surface tools";
  if (compact_size(tools) > kMaxSurfaceToolBytes) return "tool definitions exceed 32 KiB";
  return std::nullopt;
}

std::optional<std::string> check_tool_definitions(const std::vector<json::value>& tools,
                                                  const std::set<std::string>& core_names) {
  // Repeated although put_session_tools has already asked, so that this function is a complete
  // check by itself. The first refusal found is the one returned.
  if (auto refusal = check_tool_list_limits(tools)) return refusal;
  std::set<std::string> seen;
  for (const json::value& tool : tools) {
    const json::object* definition = non_empty_object(&tool);
    if (!definition || !is_string(definition->if_contains("type"), "function")) {
      return "only OpenAI function tools are supported";
    }
    const json::object* function = non_empty_object(definition->if_contains("function"));
    const json::value* name = function ? function->if_contains("name") : nullptr;
    if (!name || !name->is_string()) return "function.name is required";
    const std::string text(name->get_string());
    if (!is_tool_name(text)) return "invalid function name";
    // insert reports false for a name already seen, so of two tools with one name the second
    // causes the refusal. Case counts: "Pick" and "pick" are different names.
    if (core_names.contains(text) || !seen.insert(text).second) return "duplicate or core tool name";
    const json::object* parameters = nullptr;
    // Missing parameters and parameters that are not an object both leave the pointer null and get
    // the same message.
    if (const json::value* p = function->if_contains("parameters")) parameters = p->if_object();
    if (!parameters || !is_string(parameters->if_contains("type"), "object")) {
      return "function.parameters.type must be object";
    }
  }
  return std::nullopt;
}

awaitable<HttpResponse> put_session_tools(ServerState& state, std::string session_id,
                                          std::vector<json::value> tools) {
  if (!is_valid_session_id(session_id)) {
    co_return refusal::invalid_session_id().response();
  }
  // The count and the size need no registry: a list refused by them never
  // starts the tool programs.
  if (auto refusal = check_tool_list_limits(tools)) co_return invalid_tools(std::move(*refusal));
  // Loading the registry can take a while, so it happens before the session is held and keeps
  // nobody else waiting for it.
  std::set<std::string> core = co_await core_tool_names(state.config.loaded());
  if (auto refusal = check_tool_definitions(tools, core)) co_return invalid_tools(std::move(*refusal));

  std::shared_ptr<LiveSession> room = state.sessions.find(session_id);
  if (!room) co_return refusal::session_not_found().response();
  auto held = co_await room->hold();
  // The room can still be found after its session is gone; the record tells whether the session
  // exists, and it can be relied on only under the hold.
  if (!held->record) co_return refusal::session_not_found().response();
  // Comes before the run check, so sending the current list again succeeds even while a run is
  // going. Key order inside an object makes no difference to the comparison, the order of the
  // tools does.
  if (held->tools && *held->tools == tools) co_return HttpResponse::json(200, tools_reply(tools));
  if (is_run_going(held->record->state)) {
    co_return api_error(error_code::kRunActive, "cannot change tools while run is active").response();
  }
  held->tools = tools;
  Status stored = co_await run_blocking(
      state.blocking.get(), [&] { return store_surface_tools(*state.connection, session_id, tools); });
  if (!stored) co_return storage_failure(stored.error()).response();
  co_return HttpResponse::json(200, tools_reply(tools));
}

namespace {

// The body of PUT .../tools: {"tools": [definition, ...]}.
std::optional<HttpResponse> read_tool_defs(const json::value& value, std::vector<json::value>& out) {
  // Only the outer shape is judged here. {"tools": [1]} passes and is refused later by
  // check_tool_definitions; an empty list is accepted.
  const json::object* o = value.if_object();
  if (!o) return json_shape_refusal("invalid type, expected struct ToolDefs");
  const json::value* tools = o->if_contains("tools");
  if (!tools) return json_shape_refusal("missing field `tools`");
  if (!tools->is_array()) return json_shape_refusal("tools: invalid type, expected a sequence");
  const json::array& list = tools->get_array();
  out.assign(list.begin(), list.end());
  return std::nullopt;
}

}  // namespace

// The text is written to out before exit is looked at, so out may be used only when no refusal
// comes back.
std::optional<HttpResponse> read_tool_result(const json::value& value, ToolResultBody& out) {
  if (!value.is_object()) return json_shape_refusal("invalid type, expected struct ToolResultBody");
  const json::object& body = value.get_object();
  if (auto refusal = read_string_member(body, "text", out.text)) return refusal;
  const json::value* exit = body.if_contains("exit");
  if (!exit) return json_shape_refusal("missing field `exit`");
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Boost.JSON keeps signed and unsigned integers as different kinds, so both are tested against
  // the range. 2147483647 fits, 2147483648 does not, and 7.0 is refused because it is held as a
  // double.
  bool fits = (exit->is_int64() && exit->get_int64() >= kMin && exit->get_int64() <= kMax) ||
              (exit->is_uint64() && exit->get_uint64() <= static_cast<std::uint64_t>(kMax));
  if (!fits) return json_shape_refusal("exit: invalid value, expected i32");
  out.exit = static_cast<std::int32_t>(exit->is_int64() ? exit->get_int64()
                                                        : static_cast<std::int64_t>(exit->get_uint64()));
  return std::nullopt;
}

awaitable<HttpResponse> post_tool_result(ServerState& state, std::string session_id, std::string run_id,
                                         std::string call_id, ToolResultBody body) {
  if (body.text.size() > kMaxToolResultBytes) {
    co_return api_error(error_code::kInvalid, "tool result exceeds 64 KiB").response();
  }
  // Must be built exactly as the broker builds it, or neither the waiter nor the pending request
  // would be found.
  const std::string key = tool_action_id(session_id, run_id, call_id);
  const json::value payload = result_payload(body);

  // Rooms outlive their sessions, so a result accepted before a deletion
  // is still recognised.
  std::shared_ptr<LiveSession> room = state.sessions.find(session_id);
  if (!room) co_return refusal::session_not_found().response();
  auto held = co_await room->hold();
  // Looked up before the record and the run are checked, so a client that repeats its post after a
  // lost reply still hears "accepted" when the run has long finished. After exit 7 with text "42",
  // the same pair gives 200 and exit 0 with "42" gives a conflict.
  if (auto earlier = held->tool_results.find(key); earlier != held->tool_results.end()) {
    if (earlier->second == payload) co_return HttpResponse::json(200, json::object{{"accepted", true}});
    co_return api_error(error_code::kResultConflict, "different tool result already accepted")
        .response();
  }
  if (!held->record) co_return refusal::session_not_found().response();
  if (held->record->run_id != run_id || held->record->state != SessionState::kRunning) {
    co_return tool_expired("run is not active");
  }
  // The session stays held from here to the delivery, so nobody takes the
  // waiter in between.
  std::shared_ptr<SurfaceToolReplySlot> waiter = live_waiter(*held, key);
  if (!waiter) {
    // No waiter can mean two things: the call was announced but has been given up or settled, or
    // this run never made it. The event log decides which answer the client gets.
    if (requested_by_run(held->events, run_id, call_id)) {
      co_return tool_expired("tool call expired or was cancelled");
    }
    co_return api_error(error_code::kNotFound, "tool call not found").response();
  }

  const json::value complete = json::object{{"status", "complete"}};
  // Both entries are saved before they are overwritten. If a failed write left the new result in
  // memory, the client's retry would match it above and be told "accepted" while the run had
  // received nothing.
  auto result_before = entry_of(held->tool_results, key);
  auto request_before = entry_of(held->tool_requests, key);
  held->tool_results[key] = payload;
  held->tool_requests[key] = complete;
  // Both rows or neither, so the store never holds a result the run did not get.
  Status stored = co_await run_blocking(state.blocking.get(), [&] {
    return state.connection->call([&](SqliteDb& db) {
      return db.transaction([&]() -> Status {
        if (auto st = store_tool_result(*state.connection, key, payload); !st) return st;
        return store_tool_request(*state.connection, key, complete);
      });
    });
  });
  if (!stored) {
    // The run still waits: what memory says must let a retry reach it.
    restore(held->tool_results, key, std::move(result_before));
    restore(held->tool_requests, key, std::move(request_before));
    co_return storage_failure(stored.error()).response();
  }

  // With the entry gone the broker's next look ends its watch, and as the request is no longer
  // pending, settle leaves the status alone. The local pointer keeps the slot alive for the send.
  held->tool_waiters.erase(key);
  // The run can give up while the rows are being written, so the send may fail even though
  // live_waiter found the slot in use.
  if (!waiter->send(SurfaceToolReply{body.text, body.exit})) {
    held->tool_results.erase(key);
    const json::value expired = json::object{{"status", "expired"}};
    held->tool_requests[key] = expired;
    Status marked = co_await run_blocking(
        state.blocking.get(), [&] { return store_tool_request(*state.connection, key, expired); });
    if (!marked) co_return storage_failure(marked.error()).response();
    co_return tool_expired("tool waiter expired before result delivery");
  }
  co_return HttpResponse::json(200, json::object{{"accepted", true}});
}

std::vector<RouteSpec> tool_routes(const std::shared_ptr<ServerState>& state) {
  using Tools = std::vector<json::value>;
  return {
      {"PUT", route::kSessionTools,
       with_json_body<Tools>(state, read_tool_defs,
                             [](ServerState& s, const RouteRequest& r, Tools tools) {
                               // The strings and the list are handed over by value, so the
                               // coroutine's frame owns them across its suspensions and does not
                               // depend on the request.
                               return put_session_tools(s, r.param("id"), std::move(tools));
                             })},
      {"POST", route::kToolResult,
       with_json_body<ToolResultBody>(state, read_tool_result,
                                      [](ServerState& s, const RouteRequest& r, ToolResultBody body) {
                                        return post_tool_result(s, r.param("sid"), r.param("rid"),
                                                                r.param("call_id"), std::move(body));
                                      })},
  };
}

}  // namespace brelk
