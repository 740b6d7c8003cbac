#include "surface/message_routes.h"

#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "api/event_types.h"
#include "api/replies.h"
#include "api/routes.h"
#include "async/blocking.h"
#include "base/unicode.h"
#include "http/api_error.h"
#include "log/log.h"
#include "log/session_facts.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "log/session_paths.h"
#include "platform/random.h"
#include "store/api_session.h"
#include "store/store_write.h"
#include "surface/events.h"
#include "surface/idle_writers.h"
#include "surface/refusals.h"
#include "surface/route_binding.h"
#include "surface/session_messages.h"
#include "surface/session_replies.h"
#include "surface/session_runs.h"
#include "surface/surface_sessions.h"

namespace brelk {

namespace {

using boost::asio::awaitable;
namespace fs = std::filesystem;
namespace json = boost::json;

HttpResponse invalid_message() {
  return api_error(error_code::kInvalid, "invalid id or empty message").response();
}
HttpResponse duplicate_attachment() {
  return api_error(error_code::kInvalid, "duplicate attachment id").response();
}
HttpResponse attachment_not_found() {
  return api_error(unusual_status::kAttachmentNotInSession, "attachment not found in session")
      .response();
}
HttpResponse payload_conflict() { return refusal::command_reused().response(); }

bool has_duplicates(const std::vector<std::string>& ids) {
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return true;
  }
  return false;
}

// The transcript of a session the server does not know yet: only a regular
// file, never one reached through a link.
bool is_plain_transcript(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

const Message* find_command(const std::vector<Message>& messages, const std::string& command_id) {
  for (const Message& m : messages) {
    if (m.command_id == command_id) return &m;
  }
  return nullptr;
}

// A command id already spent elsewhere: by a session create, or by a
// message of another session. Either way it cannot name this message, and
// the store (which keeps message command ids unique) would refuse it.
bool command_used_elsewhere(const ServerState& state, const LiveSession::State& room,
                            const std::string& command_id) {
  if (find_command(room.messages, command_id)) return false;
  return state.commands.contains(command_id);
}

// Takes a session known only from its transcript into memory and the store.
awaitable<std::optional<HttpResponse>> adopt_session(ServerState& state, LiveSession& room,
                                                     const fs::path& path) {
  const SessionFacts facts = co_await run_blocking(
      state.blocking.get(), [&] { return read_session_facts(path, false, &state.session_facts); });
  auto held = co_await room.hold();
  if (!held->record) {
    held->record = new_session_runtime(room.id(), facts.surface.value_or("local"));
    held->record->title = facts.title;
    held->transcript_names_parent = facts.parent && !trim(*facts.parent).empty();
  }
  const Session session = *held->record;
  Status stored = co_await run_blocking(state.blocking.get(),
                                        [&] { return upsert_session_row(*state.connection, session); });
  if (!stored) co_return storage_failure(stored.error()).response();
  co_return std::nullopt;
}

// The server's own writer of the session's transcript, opened when it has
// none; the first one registered wins.
awaitable<std::optional<HttpResponse>> own_transcript(ServerState& state, LiveSession& room) {
  auto writer = co_await session_writer(state, room);
  if (!writer) co_return transcript_open_refusal(writer.error());
  co_return std::nullopt;
}

// What step 5 of a post decided, under the session's lock.
struct Recorded {
  std::optional<HttpResponse> answer;  // the reply when the post ends here
  Message message;
  std::vector<Part> parts;
  Session session;  // the record after the change
};

// Records the message in memory and in the store, or refuses it; a store
// failure leaves memory as it was before.
awaitable<Recorded> record_message(ServerState& state, LiveSession& room, const SendMessage& request) {
  Recorded out;
  auto held = co_await room.hold();

  if (const Message* earlier = find_command(held->messages, request.command_id)) {
    bool same = earlier->text == request.text && earlier->attachment_ids == request.attachment_ids;
    out.answer = same ? HttpResponse::json(200, message_reply(*earlier)) : payload_conflict();
    co_return out;
  }
  if (state.commands.contains(request.command_id)) {
    out.answer = payload_conflict();
    co_return out;
  }

  for (const std::string& id : request.attachment_ids) {
    auto it = held->attachments.find(id);
    if (it == held->attachments.end()) {
      out.answer = attachment_not_found();
      co_return out;
    }
    out.parts.push_back(it->second.part);
  }

  if (!held->record) {
    out.answer = refusal::session_not_found().response();
    co_return out;
  }
  Session& record = *held->record;
  const bool active = is_run_going(record.state);
  std::optional<std::string> run_id;
  if (active) {
    run_id = record.run_id;
  } else {
    run_id = new_uuid_v4().hyphenated();
  }
  Message& message = out.message;
  message.id = new_uuid_v4().hyphenated();
  message.command_id = request.command_id;
  message.text = request.text;
  message.attachment_ids = request.attachment_ids;
  message.state = active ? MessageState::kAccepted : MessageState::kApplied;
  message.run_id = run_id;
  const json::object reply = message_reply(message);
  // Claimed here, so a post to another session with the same id meanwhile
  // finds it taken.
  if (!state.commands.claim(request.command_id, reply)) {
    out.answer = payload_conflict();
    co_return out;
  }

  const Session before = record;
  held->messages.push_back(message);
  // Every page's rail shows the session by the title in the record the
  // global stream announces: the first message names a session that has
  // none yet, as its transcript will.
  if (!record.title) record.title = title_from_text(request.text);
  if (!active) turn_running(record, *run_id);

  Status saved = co_await save_messages(state, room, *held);
  Status command;
  if (saved) {
    command = co_await run_blocking(state.blocking.get(), [&] {
      return store_command(*state.connection, request.command_id, reply);
    });
  }
  if (!saved || !command) {
    // Nothing of a refused message stays: no message that every later save
    // would trip over, no session running without a run.
    held->messages.pop_back();
    *held->record = before;
    state.commands.release(request.command_id);
    // The messages went in before the command record failed: put the store
    // back as memory now is.
    if (saved) (void)co_await save_messages(state, room, *held);
    out.answer = storage_failure(saved ? command.error() : saved.error()).response();
    co_return out;
  }
  out.session = *held->record;
  publish_session_updated(state, out.session);
  co_return out;
}

// The reply for a message as it stands now.
awaitable<json::object> current_reply(LiveSession& room, const Message& message) {
  auto held = co_await room.hold();
  for (const Message& m : held->messages) {
    if (m.id == message.id) co_return message_reply(m);
  }
  co_return message_reply(message);
}

}  // namespace

std::optional<HttpResponse> read_send_message(const json::value& value, SendMessage& out) {
  if (!value.is_object()) return json_shape_refusal("invalid type, expected struct Send");
  const json::object& body = value.get_object();
  if (auto refusal = read_string_member(body, "command_id", out.command_id)) return refusal;
  if (auto refusal = read_string_member(body, "text", out.text)) return refusal;
  out.attachment_ids.clear();
  if (const json::value* ids = body.if_contains("attachment_ids")) {
    if (!ids->is_array()) return json_shape_refusal("attachment_ids: invalid type, expected a sequence");
    for (const json::value& id : ids->get_array()) {
      if (!id.is_string()) return json_shape_refusal("attachment_ids: invalid type, expected a string");
      out.attachment_ids.emplace_back(id.get_string());
    }
  }
  return std::nullopt;
}

json::object message_reply(const Message& message) {
  return accepted_json({message.id, message.run_id, std::string(message_state_name(message.state))});
}

awaitable<HttpResponse> post_message(ServerState& state, std::string session_id, SendMessage request) {
  const bool blank = trim(request.text).empty() && request.attachment_ids.empty();
  if (!is_valid_session_id(session_id) || !is_valid_session_id(request.command_id) || blank) {
    co_return invalid_message();
  }
  if (has_duplicates(request.attachment_ids)) co_return duplicate_attachment();

  std::shared_ptr<LiveSession> room = state.sessions.open(session_id);
  if (!room) co_return shutting_down_response();
  auto session_guard = co_await room->operations().lock();

  bool known = false;
  bool conflict = false;
  {
    auto held = co_await room->hold();
    known = held->record.has_value();
    conflict = command_used_elsewhere(state, *held, request.command_id);
  }
  // Refused before anything is taken in, an adoption included.
  if (conflict) co_return payload_conflict();
  if (!known) {
    const fs::path dir(state.config.loaded().sessions_dir);
    auto path = session_log_path(dir, session_id);
    bool on_disk = co_await run_blocking(state.blocking.get(),
                                         [&] { return path && is_plain_transcript(*path); });
    if (!on_disk) co_return refusal::session_not_found().response();
    if (auto refusal = co_await adopt_session(state, *room, *path)) co_return std::move(*refusal);
  }
  if (auto refusal = co_await own_transcript(state, *room)) co_return std::move(*refusal);

  Recorded recorded = co_await record_message(state, *room, request);
  if (recorded.answer) co_return std::move(*recorded.answer);
  const Message& message = recorded.message;
  const bool applied = message.state == MessageState::kApplied;

  std::string type(applied ? event_type::kMessageApplied : event_type::kMessageAccepted);
  json::object fields = message_fields(message);
  co_await emit_event(state, *room, message.run_id, std::move(type), std::move(fields));

  if (!applied) {
    // Built here, not in the call: GCC 12 mishandles braced temporaries
    // handed to a coroutine.
    SteerInput input{message.text, recorded.parts, message.id, message.command_id};
    bool delivered = co_await steer_run(*room, message.run_id, input);
    if (!delivered) {
      // The run it was meant for is gone: it starts the next one.
      std::vector<SteerInput> waiting;
      waiting.push_back(std::move(input));
      co_await start_next_run(state, *room, std::move(waiting));
      co_return HttpResponse::json(202, co_await current_reply(*room, message));
    }
    co_return HttpResponse::json(202, message_reply(message));
  }

  co_await begin_run(state, *room, message, std::move(recorded.parts));
  co_return HttpResponse::json(202, message_reply(message));
}

std::vector<RouteSpec> message_routes(const std::shared_ptr<ServerState>& state) {
  return {
      {"POST", route::kSessionMessages,
       with_json_body<SendMessage>(state, read_send_message,
                                   [](ServerState& s, const RouteRequest& r, SendMessage request) {
                                     return post_message(s, r.param("id"), std::move(request));
                                   })},
  };
}

}  // namespace brelk
