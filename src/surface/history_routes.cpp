#include "surface/history_routes.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/event.h"
#include "api/routes.h"
#include "async/blocking.h"
#include "base/json_write.h"
#include "http/api_error.h"
#include "http/query_record.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "log/session_summary.h"
#include "platform/fs.h"
#include "platform/heap.h"
#include "surface/events.h"
#include "surface/refusals.h"
#include "surface/route_binding.h"

namespace brelk {

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// Transcripts above this size leave enough freed memory behind to give back.
constexpr std::uint64_t kLargeTranscriptBytes = 16 * 1024 * 1024;

// What the request copies under the session's lock.
struct Kept {
  bool known = false;
  std::vector<Event> events;
  std::uint64_t cursor = 0;
  std::optional<RunningAnswer> answer;
};

bool starts_with(const std::optional<std::string>& text, const std::string& prefix) {
  return text.value_or("").starts_with(prefix);
}

// A reply whose record the transcript took before the reply's last events
// went out: it is the running answer until its usage is reported, so it is
// shown once, as that, with the rest of its deltas coming after the cursor.
void leave_out_reply_in_flight(std::vector<ConversationMessage>& messages, const RunningAnswer& answer) {
  if (messages.empty() || (answer.text.empty() && answer.reasoning.empty())) return;
  const ConversationMessage& last = messages.back();
  if (last.role == "assistant" && !last.stopped && starts_with(last.content, answer.text) &&
      starts_with(last.reasoning, answer.reasoning)) {
    messages.pop_back();
  }
}

// {"reasoning","run_id","seq","text","tools"}: what the run in flight has
// streamed up to `seq`.
std::string running_json(const RunningAnswer& answer, std::uint64_t seq) {
  boost::json::array tools;
  for (const StartedTool& t : answer.tools) {
    tools.push_back(boost::json::object{{"args", t.args}, {"call_id", t.call_id}, {"name", t.name}});
  }
  boost::json::object running{{"reasoning", answer.reasoning},
                              {"run_id", answer.run_id},
                              {"seq", seq},
                              {"text", answer.text},
                              {"tools", std::move(tools)}};
  return to_json_text(running, JsonKeyOrder::kSorted);
}

// The reply body, or why there is none.
struct Reply {
  std::string body;
  std::optional<ApiError> error;
};

// {"cursor","events","messages"} and, while a run is in flight, "running",
// every object with its keys in byte order.
// Written piece by piece, each message dropped once written, so a large
// transcript is never held as a whole tree beside its text.
std::string history_body(const Kept& kept, std::vector<ConversationMessage>& messages,
                         std::size_t expected_size) {
  std::string body;
  // Messages take about as many bytes as their records: one allocation,
  // not a doubling copy of a large reply.
  body.reserve(expected_size);
  body += "{\"cursor\":" + std::to_string(kept.cursor) + ",\"events\":[";
  for (std::size_t i = 0; i < kept.events.size(); ++i) {
    if (i) body += ',';
    body += to_json_text(event_to_value(kept.events[i]));
  }
  body += "],\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) body += ',';
    body += to_json_text(transcript_message_json(messages[i]));
    messages[i] = ConversationMessage{};
  }
  body += ']';
  if (kept.answer) body += ",\"running\":" + running_json(*kept.answer, kept.cursor);
  body += '}';
  return body;
}

Reply build_reply(const fs::path& path, const Kept& kept, bool include_recalls) {
  Reply out;
  try {
    // Known sessions may have no transcript yet: they show none.
    if (!kept.known && !path_is_file(path)) {
      out.error = refusal::session_not_found();
      return out;
    }
    std::uint64_t size = 0;
    {
      auto messages = summarize_session_log(path, include_recalls);
      if (!messages) {
        out.error = api_error(error_code::kHistoryRead, messages.error().message());
        return out;
      }
      if (kept.answer) leave_out_reply_in_flight(*messages, *kept.answer);
      const auto stamp = file_stamp(path);
      size = stamp ? stamp->size : 0;
      out.body = history_body(kept, *messages, size + 4096);
    }
    if (size > kLargeTranscriptBytes) release_free_heap();
  } catch (const std::exception& e) {
    out.error = api_error(error_code::kHistoryRead, e.what());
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
  if (!is_valid_session_id(id)) co_return refusal::invalid_session_id().response();
  const fs::path path = *session_log_path(state.config.loaded().sessions_dir, id);
  const bool include_recalls = recall_asked(query.get("recall"));

  Kept kept;
  if (std::shared_ptr<LiveSession> room = state.sessions.find(id)) {
    // Under the lock emit_event numbers in: every kept event numbered up to
    // the cursor is in the copy, and the running answer is that of the cursor.
    auto held = co_await room->hold();
    kept.known = held->record.has_value();
    kept.events = held->events;
    kept.cursor = held->last_seq();
    kept.answer = held->answer;
  }

  Reply reply = co_await run_blocking(state.blocking.get(),
                                      [&] { return build_reply(path, kept, include_recalls); });
  if (reply.error) co_return reply.error->response();
  HttpResponse response;
  response.body = std::move(reply.body);
  response.set_header("Content-Type", "application/json");
  co_return response;
}

std::vector<RouteSpec> history_routes(const std::shared_ptr<ServerState>& state) {
  return {{"GET", route::kSessionHistory, with_state(state, history_handler)}};
}

}  // namespace brelk
