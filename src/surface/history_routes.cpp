#include "surface/history_routes.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "log/session_index.h"
#include "log/session_summary.h"
#include "platform/fs.h"
#include "store/api_event.h"
#include "surface/api_error.h"
#include "surface/blocking.h"
#include "surface/events.h"
#include "surface/query_record.h"

namespace brelk {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using boost::asio::awaitable;

// What the request copies under the locks.
struct Kept {
  bool known = false;
  std::vector<Event> events;
  std::uint64_t cursor = 0;
};

// The transcript read, or why it could not be.
struct Read {
  std::optional<std::vector<TranscriptMessage>> messages;
  std::optional<ApiError> error;
};

Read read_transcript(const fs::path& path, bool known, bool include_recalls) {
  Read out;
  try {
    // Known sessions may have no transcript yet: they show none.
    if (!known && !path_is_file(path)) {
      out.error = api_error(404, "not_found", "session not found");
      return out;
    }
    auto messages = summarize_session_log(path, include_recalls);
    if (!messages) {
      out.error = api_error(500, "history_read", messages.error().message());
      return out;
    }
    out.messages = std::move(*messages);
  } catch (const std::exception& e) {
    out.error = api_error(500, "history_read", e.what());
  }
  return out;
}

}  // namespace

bool recall_asked(const std::string* value) {
  return value && (*value == "true" || *value == "yes" || *value == "1");
}

awaitable<HttpResponse> history_handler(ServerState& state, const RouteRequest& r) {
  QueryRecord query = read_query(r.http, {{"recall"}});
  if (query.refusal) co_return std::move(*query.refusal);
  const std::string id = r.param("id");
  if (!is_valid_session_id(id)) co_return api_error(400, "invalid", "invalid session id").response();
  const fs::path path = *session_log_path(state.config.sessions_dir, id);
  const bool include_recalls = recall_asked(query.get("recall"));

  Kept kept;
  {
    // The order emit_event takes them in: every kept event numbered up to
    // the cursor is in the copy.
    auto state_guard = co_await state.state_lock.lock();
    auto counters_guard = co_await state.counters_lock.lock();
    kept.known = state.store.sessions.contains(id);
    if (auto it = state.store.events.find(id); it != state.store.events.end()) kept.events = it->second;
    kept.cursor = last_event_seq(state, id);
  }

  Read read = co_await run_blocking(state.blocking.get(), [&] {
    return read_transcript(path, kept.known, include_recalls);
  });
  if (read.error) co_return read.error->response();

  json::array events;
  events.reserve(kept.events.size());
  for (const Event& e : kept.events) events.push_back(event_to_value(e));
  json::array messages;
  messages.reserve(read.messages->size());
  for (const TranscriptMessage& m : *read.messages) messages.push_back(transcript_message_json(m));
  co_return HttpResponse::json(200, json::object{{"cursor", kept.cursor},
                                                 {"events", std::move(events)},
                                                 {"messages", std::move(messages)}});
}

void add_history_routes(Router& router, std::shared_ptr<ServerState> state) {
  router.add("GET", "/v1/sessions/{id}/history",
             [state](const RouteRequest& r) -> awaitable<HttpResponse> {
               co_return co_await history_handler(*state, r);
             });
}

}  // namespace brelk
