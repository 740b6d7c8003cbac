/*
 * Serves create, look up, list and delete for sessions, moving each request between transcript
 * files, in-memory rooms and stored rows. A create opens a transcript, claims its command id in
 * memory, fills the room and then writes the store, undoing these steps when a later one fails.
 * Look up and list start from the files and put what they read into rooms that have no record yet.
 * Delete closes the server's own writer, removes the files, clears the memory and deletes the
 * rows, in that order. A room's record is read and changed under hold(), and the file and store
 * calls go through run_blocking.
 */
#include "surface/surface_sessions.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/routes.h"
#include "async/blocking.h"
#include "base/unicode.h"
#include "http/api_error.h"
#include "log/log.h"
#include "log/session_facts.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "log/session_paths.h"
#include "platform/directory.h"
#include "platform/lock_file.h"
#include "platform/random.h"
#include "store/api_session.h"
#include "store/store_write.h"
#include "surface/events.h"
#include "surface/idle_writers.h"
#include "surface/refusals.h"
#include "surface/route_binding.h"
#include "surface/session_replies.h"

namespace brelk {

namespace {

using boost::asio::awaitable;
namespace fs = std::filesystem;
namespace json = boost::json;

// Counted in bytes, not characters: 80 ASCII letters fit, but only 40 letters that take two UTF-8
// bytes.
constexpr std::size_t kMaxSurfaceBytes = 80;
// Extra member put beside the session's own in a recorded create, so that a repeat can be compared
// with the surface first asked for. It is erased before the payload is sent back.
constexpr const char* kSurfaceRequestKey = "_surface_request";

// Shared by two cases in delete: a run going in this server, and a transcript lock that something
// else holds.
HttpResponse session_running() { return api_error(error_code::kBusy, "session is running").response(); }

// Boost.JSON parses 5 as int64 and turns to uint64 only for integers above the int64 range, so
// both kinds must be accepted. A negative number, or a double such as 5.0, gives nullopt.
std::optional<std::uint64_t> as_unsigned(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// A budget field: absent, null and 0 are none; anything but an unsigned
// integer is refused by name.
std::optional<HttpResponse> read_budget(const json::object& body, const char* name,
                                        std::optional<std::uint64_t>& out) {
  // The return value is the refusal, so nullopt means the field was acceptable, whether or not it
  // set a budget.
  const json::value* v = body.if_contains(name);
  if (!v || v->is_null()) return std::nullopt;
  auto n = as_unsigned(*v);
  if (!n) return json_shape_refusal(std::string(name) + ": invalid type, expected u64 or null");
  // Zero leaves out empty, so a create that sends 0 and one that omits the field make the same
  // request and match as repeats.
  if (*n != 0) out = *n;
  return std::nullopt;
}

// Checks the shape of the body and nothing more; create_session judges the contents. The first bad
// field decides the refusal, and out may then be partly filled. Members it does not know are
// ignored.
std::optional<HttpResponse> read_create(const json::value& value, CreateSession& out) {
  if (!value.is_object()) return json_shape_refusal("invalid type, expected struct Create");
  const json::object& body = value.get_object();
  // The order of the pairs is the order of the checks: an empty object is refused for command_id,
  // not surface. A null here counts as a wrong type, unlike a null budget.
  for (auto [name, field] :
       {std::pair{"command_id", &out.command_id}, std::pair{"surface", &out.surface}}) {
    const json::value* v = body.if_contains(name);
    if (!v) return json_shape_refusal(std::string("missing field `") + name + "`");
    if (!v->is_string())
      return json_shape_refusal(std::string(name) + ": invalid type, expected a string");
    *field = std::string(v->get_string());
  }
  if (auto refusal = read_budget(body, "context_budget", out.context_budget)) return refusal;
  if (auto refusal = read_budget(body, "context_target", out.context_target)) return refusal;
  return std::nullopt;
}

// Compares two optionals, so none equals none: stored 4000 matches asked 4000, a missing or null
// entry matches no budget, and stored 4000 against no budget is a mismatch.
bool budget_matches(const json::object& entry, const char* name, std::optional<std::uint64_t> asked) {
  const json::value* v = entry.if_contains(name);
  std::optional<std::uint64_t> stored = v ? as_unsigned(*v) : std::nullopt;
  return stored == asked;
}

// A repeat gets 200 with the recorded payload, while the create that made the session answered
// 201. Any other kind is answered as a reused command id, so callers handle kNotFound themselves
// where it means going on.
HttpResponse idempotency_answer(const IdempotencyCheck& check) {
  if (check.kind == IdempotencyCheck::Kind::kStored) return HttpResponse::json(200, check.stored);
  return refusal::command_reused().response();
}

// Read from the configuration loaded at start, so that the handlers here agree on one directory
// even if the file is edited later.
fs::path sessions_dir_of(const ServerState& state) {
  return fs::path(state.config.loaded().sessions_dir);
}

// The transcript a create made and will not keep: closed, then its file
// and lock file removed.
template <class Log>
void discard_transcript(Log& log) {
  // A template because create holds the log in a unique_ptr before the room takes it and in a
  // shared_ptr after. A null log has nothing to remove.
  if (!log) return;
  // Both paths are taken from the log while it still exists, since the reset below leaves nothing
  // to ask.
  fs::path path = log->path();
  fs::path lock = transcript_lock_path(log->sessions_dir(), log->id());
  log.reset();
  // The error_code overloads do not throw, and the result is ignored: a file that cannot be
  // removed does not change the answer the create gives.
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(lock, ec);
}

// any_existed is set as soon as an entry is found, even if its removal then fails, so error has to
// be looked at first.
struct RemovedPaths {
  bool any_existed = false;
  std::optional<std::string> error;
};

// Never follows a link: a link goes as a link, a directory goes with what
// it holds, links inside included, but not what they point to.
RemovedPaths remove_session_paths(const fs::path& dir, const std::string& id) {
  RemovedPaths out;
  for (const fs::path& path : session_owned_paths(dir, id)) {
    auto info = entry_info(path);
    if (!info) continue;
    out.any_existed = true;
    std::error_code ec;
    if (info->is_directory && !info->is_symlink) {
      fs::remove_all(path, ec);
    } else {
      fs::remove(path, ec);
    }
    // Stops at the first failure and leaves earlier removals done. A repeated delete passes over
    // the entries already gone and goes on with the rest.
    if (ec) {
      out.error = "cannot remove " + path.string() + ": " + ec.message();
      return out;
    }
  }
  return out;
}

}  // namespace

// Compares a request with what its command id already stands for. With surface "web" and budget
// 4000 recorded, the same pair gives kStored, while "web" without a budget gives kConflict. A
// record that is not an object, or lacks the request surface, is a conflict too.
IdempotencyCheck check_create_idempotency(const std::optional<json::value>& recorded,
                                          const CreateSession& request) {
  if (!recorded) return {};
  const json::object* entry = recorded->if_object();
  bool matches = entry != nullptr;
  if (matches) {
    const json::value* surface = entry->if_contains(kSurfaceRequestKey);
    matches = surface && surface->is_string() && surface->get_string() == request.surface &&
              budget_matches(*entry, "context_budget", request.context_budget) &&
              budget_matches(*entry, "context_target", request.context_target);
  }
  if (!matches) return {IdempotencyCheck::Kind::kConflict, {}};
  // The record is const, so the internal member is erased from a copy.
  json::object stored = *entry;
  stored.erase(kSurfaceRequestKey);
  return {IdempotencyCheck::Kind::kStored, std::move(stored)};
}

Session new_session_runtime(std::string id, std::string surface) {
  Session s;
  s.id = std::move(id);
  s.surface = std::move(surface);
  s.state = SessionState::kIdle;
  return s;
}

HttpResponse session_reply(const Session& session, unsigned status) {
  HttpResponse r;
  r.status = status;
  r.body = session_json(session);
  r.set_header("Content-Type", "application/json");
  return r;
}

namespace {

// The request is taken by value so that it lives in the coroutine frame across the waits below,
// where the lambdas refer to it.
awaitable<HttpResponse> create_session(ServerState& state, const RouteRequest&, CreateSession request) {
  // The command id must have the form of a session id, although the session gets a fresh id of its
  // own.
  if (!is_valid_session_id(request.command_id) || request.surface.empty() ||
      request.surface.size() > kMaxSurfaceBytes) {
    co_return api_error(error_code::kInvalid, "invalid command_id or surface").response();
  }

  {
    // Answers a repeat before any file is made. It does not settle the matter, since another
    // create can run during the waits that follow; the claim below does.
    auto check = check_create_idempotency(state.commands.find(request.command_id), request);
    if (check.kind != IdempotencyCheck::Kind::kNotFound) co_return idempotency_answer(check);
  }

  const std::string id = new_uuid_v4().hyphenated();
  const fs::path dir = sessions_dir_of(state);
  co_await make_writer_room(state);
  // The result is wrapped in an optional, so *opened is the result with its error and **opened is
  // the log.
  auto opened = co_await run_blocking(state.blocking.get(), [&] {
    return std::optional(open_session_log(dir, id, "", request.surface));
  });
  if (!*opened) co_return transcript_open_refusal(opened->error());
  std::unique_ptr<SessionLog> log = std::move(**opened);

  Session session = new_session_runtime(id, request.surface);
  session.context_budget = request.context_budget;
  session.context_target = request.context_target;
  // The same payload goes to the in-memory claim and to the store, so a repeat is compared with
  // the same data from either.
  json::object payload = serialize_session(session);
  payload[kSurfaceRequestKey] = request.surface;

  // Another create with the same command id may have come first meanwhile.
  if (!state.commands.claim(request.command_id, payload)) {
    // The record is read again because the create that won may have asked for something else. This
    // one's transcript belongs to an id no client has seen, so it is discarded.
    auto check = check_create_idempotency(state.commands.find(request.command_id), request);
    co_await run_blocking(state.blocking.get(), [&] { discard_transcript(log); });
    co_return idempotency_answer(check);
  }
  std::shared_ptr<LiveSession> room = state.sessions.open(id);
  // No room is given out during shutdown. The claim is released as well, or the command id would
  // keep answering for a session that was not made.
  if (!room) {
    state.commands.release(request.command_id);
    co_await run_blocking(state.blocking.get(), [&] { discard_transcript(log); });
    co_return shutting_down_response();
  }
  // Held until the handler returns, across the store write, so others that hold this room wait
  // until the create has succeeded or been undone.
  auto held = co_await room->hold();
  held->record = session;
  held->transcript_names_parent = false;
  held->writer = std::move(log);
  state.writers.used(room, WriterTable::Clock::now());

  // The row goes first and a failure skips the command, so this create does not record a command
  // whose session has no row.
  Status stored = co_await run_blocking(state.blocking.get(), [&]() -> Status {
    if (auto st = upsert_session_row(*state.connection, session); !st) return st;
    return store_command(*state.connection, request.command_id, payload);
  });
  if (!stored) {
    // Nothing of a create the store refused may stay: a repeat must create
    // afresh rather than answer for a session without a row.
    std::shared_ptr<SessionLog> writer = std::move(held->writer);
    // The writer has left the room by now, so the room can be cleared here while the file is
    // closed and removed on the pool.
    state.writers.forget(id);
    clear_room(*held);
    state.commands.release(request.command_id);
    co_await run_blocking(state.blocking.get(), [&] { discard_transcript(writer); });
    co_return storage_failure(stored.error()).response();
  }
  held->counter = 0;
  // Other pages list it as soon as it exists, not at their next reload.
  publish_session_updated(state, session);
  co_return session_reply(session, 201);
}

}  // namespace

// The transcript decides whether a session exists: without one the answer is not found, even if a
// room still has a record. After that a record in memory wins over the file.
awaitable<HttpResponse> get_session_handler(ServerState& state, const RouteRequest& r) {
  const std::string& id = r.param("id");
  if (!is_valid_session_id(id)) co_return refusal::invalid_session_id().response();
  const fs::path dir = sessions_dir_of(state);
  auto path = co_await run_blocking(state.blocking.get(), [&] { return existing_log_path(dir, id); });
  if (!path) co_return refusal::session_not_found().response();
  // Uses find, which can come back empty, and lets go of the room at the end of the block, so it
  // is not held while the transcript is read.
  if (std::shared_ptr<LiveSession> room = state.sessions.find(id)) {
    auto held = co_await room->hold();
    if (held->record) co_return session_reply(*held->record);
  }
  struct FromDisk {
    Session session;
    bool names_parent = false;
  };
  FromDisk found = co_await run_blocking(state.blocking.get(), [&] {
    const SessionFacts facts = read_session_facts(*path, false, &state.session_facts);
    // A transcript that names no surface counts as "local". A parent made of blanks does not count
    // as a parent.
    FromDisk out{new_session_runtime(id, facts.surface.value_or("local")),
                 facts.parent && !trim(*facts.parent).empty()};
    out.session.title = facts.title;
    return out;
  });
  // During shutdown there may be no room; the answer from disk is still sent, just not kept.
  if (std::shared_ptr<LiveSession> room = state.sessions.open(id)) {
    auto held = co_await room->hold();
    // A post may have taken the session up while the transcript was read.
    if (held->record) co_return session_reply(*held->record);
    held->record = found.session;
    held->transcript_names_parent = found.names_parent;
  }
  co_return session_reply(found.session);
}

// Works in two passes: copies of the known records go into the scan, then the scan's findings are
// merged back into the rooms as they are afterwards.
awaitable<HttpResponse> list_sessions_handler(ServerState& state, const RouteRequest&) {
  std::map<std::string, Session> known;
  // Each room is held just long enough to copy its record, so none is held during the scan.
  for (const std::shared_ptr<LiveSession>& room : state.sessions.all()) {
    auto held = co_await room->hold();
    if (held->record) known.emplace(room->id(), *held->record);
  }
  struct Scan {
    std::vector<Session> sessions;
    std::optional<std::string> error;
  };
  const Config& config = state.config.loaded();
  Scan scan = co_await run_blocking(state.blocking.get(), [&] {
    Scan out;
    // An exception from the scan is carried out as text and becomes a storage failure for the
    // whole list.
    try {
      out.sessions = scan_sessions_dir(config, std::move(known), &state.session_facts);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  });
  if (scan.error) co_return storage_failure(*scan.error).response();

  // The scan of a large sessions directory takes a while: each session is
  // listed with its run's state as it stands once the scan is done, so a
  // run that ended meanwhile is not listed as still going (over the
  // "session.updated" its end sent).
  json::array list;
  list.reserve(scan.sessions.size());
  for (const Session& found : scan.sessions) {
    // Opens a room for a session seen only on disk, so the record is kept for later requests.
    // Without a room the session is listed as scanned.
    std::shared_ptr<LiveSession> room = state.sessions.open(found.id);
    if (!room) {
      list.push_back(serialize_session(found));
      continue;
    }
    auto held = co_await room->hold();
    if (!held->record) {
      held->record = found;
      list.push_back(serialize_session(found));
      continue;
    }
    // The transcript's facts; the run and the budgets are the server's.
    Session& entry = *held->record;
    entry.surface = found.surface;
    entry.parent = found.parent;
    entry.model = found.model;
    entry.updated_at = found.updated_at;
    entry.turns = found.turns;
    entry.done = found.done;
    entry.started_at = found.started_at;
    entry.done_at = found.done_at;
    // A title already in memory stays when the transcript has none.
    if (found.title) entry.title = found.title;
    // A sub-agent's state is its transcript's, as the scan found it.
    Session listed = found;
    // The room's state and run id were left alone above and are copied into the listed session
    // here; the other listed fields come from the scan.
    if (!listed.parent) {
      listed.state = entry.state;
      listed.run_id = entry.run_id;
    }
    list.push_back(serialize_session(listed));
  }
  co_return HttpResponse::json(200, json::object{{"sessions", std::move(list)}});
}

awaitable<HttpResponse> delete_session_handler(ServerState& state, const RouteRequest& r) {
  const std::string id = r.param("id");
  if (!is_valid_session_id(id)) co_return refusal::invalid_session_id().response();
  // Opened rather than found, so a session known only from disk also has an operations lock to
  // take.
  std::shared_ptr<LiveSession> room = state.sessions.open(id);
  if (!room) co_return shutting_down_response();
  // Kept through the removal and the row deletion, while the room itself is held only briefly
  // below.
  auto session_guard = co_await room->operations().lock();
  // Our own writer goes first, so its lock does not count as another
  // process's and the file's space is freed once it is removed.
  std::shared_ptr<SessionLog> own_writer;
  {
    auto held = co_await room->hold();
    // Refused before the writer is taken, so a session with a run going is left as it was.
    if (held->record && is_run_going(held->record->state)) co_return session_running();
    own_writer = std::move(held->writer);
    state.writers.forget(id);
  }
  const fs::path dir = sessions_dir_of(state);
  struct Removal {
    bool held_elsewhere = false;
    RemovedPaths removed;
  };
  Removal removal = co_await run_blocking(state.blocking.get(), [&] {
    own_writer.reset();
    Removal out;
    // Another process writing the transcript holds its lock file; holding
    // it ourselves keeps such a writer from starting while files go.
    std::optional<LockFile> held;
    // Declared outside the block below, the held lock lasts until the files are gone; inside it,
    // the lock would be dropped before the removal.
    const fs::path lock_path = transcript_lock_path(dir, id);
    if (entry_info(lock_path)) {
      auto lock = LockFile::open(lock_path);
      // Being unable to take an opened lock means another holder, and nothing is removed.
      if (lock && !lock->try_lock_exclusive()) {
        out.held_elsewhere = true;
        return out;
      }
      if (lock) held.emplace(std::move(*lock));
    }
    out.removed = remove_session_paths(dir, id);
    return out;
  });
  if (removal.held_elsewhere) co_return session_running();
  // Looked at before any_existed, which is also true after a failed removal. In both cases the
  // session is not forgotten and its rows stay.
  if (removal.removed.error) co_return storage_failure(*removal.removed.error).response();
  if (!removal.removed.any_existed) co_return refusal::session_not_found().response();

  // Memory and rows go only after the files are removed, since a transcript left behind would
  // bring the session back in the next list.
  co_await forget_session(state, *room);
  Status deleted = co_await run_blocking(state.blocking.get(),
                                         [&] { return delete_session_rows(*state.connection, id); });
  if (!deleted) co_return storage_failure(deleted.error()).response();
  // A server that lasts does not keep a room for every session it deleted.
  { auto released = std::move(session_guard); }
  (void)state.sessions.let_go(room);
  co_return HttpResponse::json(200, json::object{{"deleted", id}});
}

// A create body passes through read_create first, so create_session receives typed fields; the
// other handlers take the request itself.
std::vector<RouteSpec> session_routes(const std::shared_ptr<ServerState>& state) {
  return {
      {"POST", route::kSessions, with_json_body<CreateSession>(state, read_create, create_session)},
      {"GET", route::kSessions, with_state(state, list_sessions_handler)},
      {"GET", route::kSession, with_state(state, get_session_handler)},
      {"DELETE", route::kSession, with_state(state, delete_session_handler)},
  };
}

}  // namespace brelk
