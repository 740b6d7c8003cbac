#include "surface/message_routes.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "api/event_types.h"
#include "api/replies.h"
#include "async/blocking.h"
#include "base/unicode.h"
#include "log/log.h"
#include "log/session_facts.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "log/session_paths.h"
#include "platform/random.h"
#include "store/api_session.h"
#include "store/store_write.h"
#include "surface/api_error.h"
#include "surface/api_run.h"
#include "surface/events.h"
#include "surface/stop_route.h"
#include "surface/surface_sessions.h"

namespace brelk {

namespace {

using boost::asio::awaitable;
namespace fs = std::filesystem;
namespace json = boost::json;

HttpResponse invalid_message() {
  return api_error(400, error_code::kInvalid, "invalid id or empty message").response();
}
HttpResponse duplicate_attachment() {
  return api_error(400, error_code::kInvalid, "duplicate attachment id").response();
}
HttpResponse session_not_found() { return api_error(404, error_code::kNotFound, "session not found").response(); }
HttpResponse attachment_not_found() {
  return api_error(400, error_code::kNotFound, "attachment not found in session").response();
}
HttpResponse payload_conflict() {
  return api_error(409, error_code::kIdempotencyConflict, "command_id reused with different payload").response();
}
HttpResponse storage_error(const Error& e) { return api_error(500, error_code::kStorage, e.message()).response(); }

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
bool command_used_elsewhere(const Store& store, const std::string& session_id,
                            const std::string& command_id) {
  auto own = store.messages.find(session_id);
  if (own != store.messages.end() && find_command(own->second, command_id)) return false;
  return store.commands.contains(command_id);
}

struct Lookup {
  bool known = false;
  bool conflict = false;
};

Lookup look_up(const Store& store, const std::string& session_id, const std::string& command_id) {
  Lookup out;
  out.known = store.sessions.contains(session_id);
  out.conflict = command_used_elsewhere(store, session_id, command_id);
  return out;
}

// Takes a session known only from its transcript into memory and the store.
awaitable<std::optional<HttpResponse>> adopt_session(ServerState& state, const std::string& session_id,
                                                     const fs::path& path) {
  std::string surface = co_await run_blocking(state.blocking.get(),
                                              [&] { return session_surface_from_facts(path); });
  auto guard = co_await state.state_lock.lock();
  auto [it, inserted] = state.store.sessions.try_emplace(session_id,
                                                         new_session_runtime(session_id, surface));
  (void)inserted;
  state.store.events.try_emplace(session_id);
  const Session session = it->second;
  Status stored = co_await run_blocking(state.blocking.get(),
                                        [&] { return upsert_session_row(*state.connection, session); });
  if (!stored) co_return storage_error(stored.error());
  co_return std::nullopt;
}

// The server's own writer of the session's transcript, opened when it has
// none; the first one registered wins.
awaitable<std::optional<HttpResponse>> own_transcript(ServerState& state, const std::string& session_id) {
  {
    auto writers = co_await state.writers_lock.lock();
    if (state.writers.contains(session_id)) co_return std::nullopt;
  }
  const fs::path dir(state.config.sessions_dir);
  auto opened = co_await run_blocking(state.blocking.get(), [&] {
    std::optional<std::string> surface = read_session_facts(transcript_path(dir, session_id), false).surface;
    return std::optional(open_session_log(dir, session_id, "", surface));
  });
  if (!*opened) co_return transcript_open_refusal(opened->error());
  std::shared_ptr<SessionLog> log = std::move(**opened);
  {
    auto writers = co_await state.writers_lock.lock();
    auto [it, inserted] = state.writers.try_emplace(session_id, log);
    if (inserted) log.reset();
  }
  // Another post registered one meanwhile: ours is closed again.
  if (log) co_await run_blocking(state.blocking.get(), [&] { log.reset(); });
  co_return std::nullopt;
}

// What step 5 of a post decided, under the state lock.
struct Recorded {
  std::optional<HttpResponse> answer;  // the reply when the post ends here
  Message message;
  std::vector<Part> parts;
  Session session;  // the record after the change
};

// Records the message in memory and in the store, or refuses it; a store
// failure leaves memory as it was before.
awaitable<Recorded> record_message(ServerState& state, const std::string& session_id,
                                   const SendMessage& request) {
  Recorded out;
  auto guard = co_await state.state_lock.lock();
  Store& store = state.store;

  auto listed = store.messages.find(session_id);
  if (listed != store.messages.end()) {
    if (const Message* earlier = find_command(listed->second, request.command_id)) {
      bool same = earlier->text == request.text && earlier->attachment_ids == request.attachment_ids;
      out.answer = same ? HttpResponse::json(200, message_reply(*earlier)) : payload_conflict();
      co_return out;
    }
  }
  if (command_used_elsewhere(store, session_id, request.command_id)) {
    out.answer = payload_conflict();
    co_return out;
  }

  auto attached = store.attachments.find(session_id);
  for (const std::string& id : request.attachment_ids) {
    const Attachment* a = nullptr;
    if (attached != store.attachments.end()) {
      auto it = attached->second.find(id);
      if (it != attached->second.end()) a = &it->second;
    }
    if (!a) {
      out.answer = attachment_not_found();
      co_return out;
    }
    out.parts.push_back(a->part);
  }

  auto record = store.sessions.find(session_id);
  if (record == store.sessions.end()) {
    out.answer = session_not_found();
    co_return out;
  }
  const bool active = run_is_active(record->second);
  std::optional<std::string> run_id;
  if (active) {
    run_id = record->second.run_id;
  } else {
    run_id = new_uuid_v4().hyphenated();
  }
  Message& message = out.message;
  message.id = new_uuid_v4().hyphenated();
  message.command_id = request.command_id;
  message.text = request.text;
  message.attachment_ids = request.attachment_ids;
  message.state = active ? "accepted" : "applied";
  message.run_id = run_id;
  const json::object reply = message_reply(message);

  const Session before = record->second;
  store.messages[session_id].push_back(message);
  if (!active) {
    record->second.state = "running";
    record->second.run_id = run_id;
  }
  store.commands[request.command_id] = reply;

  struct Written {
    Status messages;
    Status command;
  };
  Written written = co_await run_blocking(state.blocking.get(), [&] {
    Written w{save_session_messages(*state.connection, session_id, store), {}};
    if (w.messages) w.command = store_command(*state.connection, request.command_id, reply);
    return w;
  });
  if (!written.messages || !written.command) {
    // Nothing of a refused message stays: no message that every later save
    // would trip over, no session running without a run.
    store.messages[session_id].pop_back();
    store.sessions[session_id] = before;
    store.commands.erase(request.command_id);
    if (written.messages) {
      // The messages went in before the command record failed: put the
      // store back as memory now is.
      co_await run_blocking(state.blocking.get(),
                            [&] { return save_session_messages(*state.connection, session_id, store); });
    }
    out.answer = storage_error(written.messages ? written.command.error() : written.messages.error());
    co_return out;
  }
  out.session = record->second;
  publish_session_updated(state, out.session);
  co_return out;
}

// Hands an accepted message to the session's run; false when no run of
// that id takes messages any more.
awaitable<bool> deliver_to_run(ServerState& state, const std::string& session_id,
                               const std::optional<std::string>& run_id, SteerInput input) {
  auto guard = co_await state.run_handles_lock.lock();
  auto it = state.run_handles.find(session_id);
  if (it == state.run_handles.end() || !run_id || it->second.run_id != *run_id) co_return false;
  it->second.steer->push(std::move(input));
  co_return true;
}

json::object message_fields(const Message& message) {
  return json::object{{"message_id", message.id}, {"text", message.text}};
}

// Starts the run of an applied message with the session's budgets and a
// copy of its client-side tools. A stop that came between the session
// turning "running" and the run's registration found nothing to signal: the
// run is stopped now instead.
awaitable<void> start_message_run(ServerState& state, const std::string& session_id, const Message& message,
                                  std::vector<Part> parts) {
  ApiRunStart start;
  start.session_id = session_id;
  start.run_id = *message.run_id;
  start.text = message.text;
  start.parts = std::move(parts);
  {
    auto guard = co_await state.state_lock.lock();
    auto it = state.store.sessions.find(session_id);
    if (it != state.store.sessions.end()) {
      start.surface = it->second.surface;
      start.context_budget = it->second.context_budget;
      start.context_target = it->second.context_target;
    }
    auto registered = state.store.surface_tools.find(session_id);
    if (registered != state.store.surface_tools.end()) start.client_tools = registered->second;
  }
  RunHandle handle = co_await start_api_run(state, std::move(start));
  co_await stop_if_stopping(state, session_id, handle);
}

bool is_waiting(const std::vector<SteerInput>& waiting, const std::string& message_id) {
  return std::any_of(waiting.begin(), waiting.end(),
                     [&](const SteerInput& input) { return input.id == message_id; });
}

// The reply for a message as it stands now.
awaitable<json::object> current_reply(ServerState& state, const std::string& session_id, const Message& message) {
  auto guard = co_await state.state_lock.lock();
  auto listed = state.store.messages.find(session_id);
  if (listed != state.store.messages.end()) {
    for (const Message& m : listed->second) {
      if (m.id == message.id) co_return message_reply(m);
    }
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
  return accepted_json({message.id, message.run_id, message.state});
}

bool run_is_active(const Session& session) {
  return session.state == "running" || session.state == "stopping";
}

awaitable<std::vector<Message>> cancel_undelivered_messages(ServerState& state, const std::string& session_id,
                                                            const std::vector<std::string>& message_ids) {
  std::vector<Message> cancelled;
  {
    auto guard = co_await state.state_lock.lock();
    auto listed = state.store.messages.find(session_id);
    if (listed == state.store.messages.end()) co_return cancelled;
    for (Message& m : listed->second) {
      if (m.state != "accepted" || std::find(message_ids.begin(), message_ids.end(), m.id) == message_ids.end()) {
        continue;
      }
      m.state = "cancelled";
      cancelled.push_back(m);
    }
    if (cancelled.empty()) co_return cancelled;
    co_await run_blocking(state.blocking.get(), [&] {
      return save_session_messages(*state.connection, session_id, state.store);
    });
  }
  for (const Message& m : cancelled) {
    json::object fields = message_fields(m);
    co_await emit_event(state, session_id, m.run_id, std::string(event_type::kMessageCancelled), std::move(fields));
  }
  co_return cancelled;
}

awaitable<void> start_next_run(ServerState& state, const std::string& session_id, std::vector<SteerInput> waiting) {
  const std::optional<RunHandle> registered = co_await find_run(state, session_id);
  std::optional<Message> first;
  std::string run_id;
  {
    auto guard = co_await state.state_lock.lock();
    auto record = state.store.sessions.find(session_id);
    auto listed = state.store.messages.find(session_id);
    if (record == state.store.sessions.end() || listed == state.store.messages.end()) co_return;
    // A stop may have cancelled some of them meanwhile.
    std::erase_if(waiting, [&](const SteerInput& input) {
      const auto& messages = listed->second;
      return std::none_of(messages.begin(), messages.end(),
                          [&](const Message& m) { return m.id == input.id && m.state == "accepted"; });
    });
    if (waiting.empty()) co_return;
    Session& session = record->second;
    const bool joins = run_is_active(session) && registered && session.run_id == registered->run_id;
    run_id = joins ? registered->run_id : new_uuid_v4().hyphenated();
    for (Message& m : listed->second) {
      if (!is_waiting(waiting, m.id)) continue;
      m.run_id = run_id;
      if (!joins && m.id == waiting.front().id) {
        m.state = "applied";
        first = m;
      }
    }
    if (!joins) {
      session.state = "running";
      session.run_id = run_id;
    }
    // Nobody to refuse: a failed save leaves memory ahead, and the run's
    // close writes the session's row again.
    (void)co_await run_blocking(state.blocking.get(), [&] {
      return save_session_messages(*state.connection, session_id, state.store);
    });
    if (!joins) publish_session_updated(state, session);
  }
  auto rest = waiting.begin();
  if (first) {
    json::object fields = message_fields(*first);
    co_await emit_event(state, session_id, run_id, std::string(event_type::kMessageApplied), std::move(fields));
    co_await start_message_run(state, session_id, *first, std::move(rest->parts));
    ++rest;
  }
  const std::optional<std::string> target = run_id;
  for (; rest != waiting.end(); ++rest) {
    (void)co_await deliver_to_run(state, session_id, target, std::move(*rest));
  }
}

awaitable<HttpResponse> post_message(ServerState& state, std::string session_id, SendMessage request) {
  const bool blank = trim(request.text).empty() && request.attachment_ids.empty();
  if (!is_valid_session_id(session_id) || !is_valid_session_id(request.command_id) || blank) {
    co_return invalid_message();
  }
  if (has_duplicates(request.attachment_ids)) co_return duplicate_attachment();

  auto session_mutex = co_await session_lock(state, session_id);
  auto session_guard = co_await session_mutex->lock();

  Lookup found;
  {
    auto guard = co_await state.state_lock.lock();
    found = look_up(state.store, session_id, request.command_id);
  }
  // Refused before anything is taken in, an adoption included.
  if (found.conflict) co_return payload_conflict();
  if (!found.known) {
    const fs::path dir(state.config.sessions_dir);
    auto path = session_log_path(dir, session_id);
    bool on_disk = co_await run_blocking(state.blocking.get(),
                                         [&] { return path && is_plain_transcript(*path); });
    if (!on_disk) co_return session_not_found();
    if (auto refusal = co_await adopt_session(state, session_id, *path)) co_return std::move(*refusal);
  }
  if (auto refusal = co_await own_transcript(state, session_id)) co_return std::move(*refusal);

  Recorded recorded = co_await record_message(state, session_id, request);
  if (recorded.answer) co_return std::move(*recorded.answer);
  const Message& message = recorded.message;
  const bool applied = message.state == "applied";

  std::string type(applied ? event_type::kMessageApplied : event_type::kMessageAccepted);
  json::object fields = message_fields(message);
  co_await emit_event(state, session_id, message.run_id, std::move(type), std::move(fields));

  if (!applied) {
    // Built here, not in the call: GCC 12 mishandles braced temporaries
    // handed to a coroutine.
    SteerInput input{message.text, recorded.parts, message.id};
    bool delivered = co_await deliver_to_run(state, session_id, message.run_id, input);
    if (!delivered) {
      // The run it was meant for is gone: it starts the next one.
      std::vector<SteerInput> waiting;
      waiting.push_back(std::move(input));
      co_await start_next_run(state, session_id, std::move(waiting));
      co_return HttpResponse::json(202, co_await current_reply(state, session_id, message));
    }
    co_return HttpResponse::json(202, message_reply(message));
  }

  co_await start_message_run(state, session_id, message, std::move(recorded.parts));
  co_return HttpResponse::json(202, message_reply(message));
}

awaitable<HttpResponse> post_message_handler(ServerState& state, const RouteRequest& r) {
  JsonBody body = read_json_body(r.http);
  if (body.refusal) co_return std::move(*body.refusal);
  SendMessage request;
  if (auto refusal = read_send_message(*body.value, request)) co_return std::move(*refusal);
  co_return co_await post_message(state, r.param("id"), std::move(request));
}

}  // namespace brelk
