#include "surface/surface_server.h"

#include <chrono>
#include <csignal>
#include <map>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_write.h"
#include "base/unicode.h"
#include "config/api_token.h"
#include "config/cfg.h"
#include "http/http_server.h"
#include "log/session_index.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/heap.h"
#include "platform/open_files.h"
#include "platform/process_info.h"
#include "platform/stop_signal.h"
#include "store/api_session.h"
#include "store/store_load.h"
#include "store/store_open.h"
#include "store/store_write.h"
#include "surface/client_files.h"
#include "surface/events.h"
#include "surface/session_runs.h"
#include "surface/settings_watch.h"
#include "surface/surface_routes.h"

namespace brelk {

namespace {

// How long shutdown gives stopped runs to end their agents and tools.
constexpr std::chrono::seconds kRunStopLimit{10};
// How long the whole shutdown may take before the process kills itself
// outright: a stop that hangs still ends, also when no one is left to kill
// the process (the desktop shell that started it died).
constexpr std::chrono::seconds kShutdownLimit{30};

std::string display_text(const std::filesystem::path& p) { return to_valid_utf8(p.string()); }

// The ready file goes where BRELK_READY_FILE names, written in place; unset,
// not UTF-8 or blank means none.
Status write_ready_file(const std::string& content) {
  auto target = env_var("BRELK_READY_FILE");
  if (!target || !is_valid_utf8(*target) || trim(*target).empty()) return {};
  return write_file(std::filesystem::path(*target), content);
}

// Sessions found on disk join the stored ones: a stored session takes the
// transcript's surface and parent, and its title only when it has none.
void merge_disk_sessions(Store& store, std::vector<Session> scanned) {
  for (Session& disk : scanned) {
    auto it = store.sessions.find(disk.id);
    if (it == store.sessions.end()) {
      std::string id = disk.id;
      store.sessions.emplace(std::move(id), std::move(disk));
      continue;
    }
    Session& kept = it->second;
    kept.surface = disk.surface;
    kept.parent = disk.parent;
    if (!kept.title) kept.title = disk.title;
  }
}

// A store without a single session beside transcripts of API sessions that
// had messages (a title comes from the first one) has lost what only it
// held, their messages and events, most likely with its write-ahead log:
// said once, since serving goes on with the sessions the transcripts give.
std::string emptied_store_notice(const Store& store, const std::vector<Session>& scanned,
                                 const std::filesystem::path& store_file) {
  if (!store.sessions.empty() || !store.events.empty()) return {};
  std::size_t lost = 0;
  for (const Session& s : scanned) {
    if (s.surface != "local" && (s.title || s.turns.value_or(0) > 0)) ++lost;
  }
  if (lost == 0) return {};
  return fmt::format(
      "[brelk] хранилище {} пусто, хотя в транскриптах есть сессии API с сообщениями ({}): их сообщения и "
      "события в нём потеряны (файл скопирован или оставлен без {}-wal?); сессии взяты из транскриптов",
      display_text(store_file), lost, display_text(store_file.filename()));
}

// A counter never lags behind the events stored for its session.
void reconcile_counters(const Store& store, EventSequences& counters) {
  for (const auto& [id, events] : store.events) {
    std::int64_t largest = 0;
    for (const Event& e : events) largest = std::max(largest, static_cast<std::int64_t>(e.seq));
    auto [it, inserted] = counters.emplace(id, largest);
    if (!inserted) it->second = std::max(it->second, largest);
  }
}

// A run of this server was going on when the last one ended.
bool has_active_run(const Store& store) {
  for (const auto& [id, session] : store.sessions) {
    if (has_active_api_run(session)) return true;
  }
  return false;
}

// Runs left going become "interrupted" with a closing event; then the whole
// store and every counter are written.
Status recover_and_rewrite(StoreConnection& connection, Store& store, EventSequences& counters) {
  recover_interrupted_runs(store, counters);
  if (auto st = rewrite_store(connection, store, RewriteRows::kKnownSessions); !st) return st;
  return save_event_sequences(connection, counters);
}

// The same at shutdown: counters first, so a failing rewrite keeps them.
Status recover_and_save(StoreConnection& connection, Store& store, EventSequences& counters) {
  recover_interrupted_runs(store, counters);
  if (auto st = save_event_sequences(connection, counters); !st) return st;
  return rewrite_store(connection, store, RewriteRows::kKnownSessions);
}

}  // namespace

std::string ready_file_json(const std::filesystem::path& data_dir, long pid,
                            const std::filesystem::path& token_file, const std::string& url) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("data_dir");
  w.string(display_text(data_dir));
  w.key("pid");
  w.integer(pid);
  w.key("token_file");
  w.string(display_text(token_file));
  w.key("url");
  w.string(url);
  w.end_object();
  return out;
}

SurfaceServer::SurfaceServer(LockFile lock, std::shared_ptr<ServerState> state,
                             std::shared_ptr<const Router> router, TcpListener listener)
    : lock_(std::move(lock)),
      state_(std::move(state)),
      router_(std::move(router)),
      listener_(std::move(listener)),
      bound_(listener_.local_address()) {}

Result<std::unique_ptr<SurfaceServer>> SurfaceServer::start(ServeInputs inputs) {
  // Every client holds a descriptor, an idle one too.
  raise_open_file_limit();
  // What a huge answer took goes back once it is freed.
  map_large_blocks_apart();
  // A missing model key is no reason not to serve: runs report it.
  auto key = resolve_api_key(inputs.config);
  auto model_client = build_llm_http_client(key ? *key : std::string());
  if (!model_client) return model_client.take_error();

  const std::filesystem::path data_dir = data_path(inputs.config);
  const std::filesystem::path server_dir = data_dir / "surface-api";
  if (auto st = make_private_directories(server_dir); !st) return st.take_error();

  auto lock = LockFile::open(server_dir / "server.lock", kPrivateFileMode);
  if (!lock) return lock.take_error();
  if (auto st = lock->try_lock_exclusive(); !st) {
    return Error::busy("surface store already locked: " + st.error().message());
  }

  // From here on a failure returns and so drops the lock with `lock`.
  auto opened = open_store(server_dir);
  if (!opened) return opened.take_error();
  Store store = std::move(opened->store);
  std::vector<Session> scanned = scan_sessions_dir(inputs.config, {});
  if (std::string notice = emptied_store_notice(store, scanned, server_dir / kStoreFileName);
      !notice.empty() && inputs.notice) {
    inputs.notice(notice);
  }
  merge_disk_sessions(store, std::move(scanned));
  auto counters = load_event_sequences(*opened->connection);
  if (!counters) return counters.take_error();
  reconcile_counters(store, *counters);
  if (auto st = refuse_exhausted_counters(*counters, kEventSequenceBlock); !st) return st.take_error();
  if (has_active_run(store)) {
    if (auto st = recover_and_rewrite(*opened->connection, store, *counters); !st) {
      return st.take_error();
    }
  }

  auto state = std::make_shared<ServerState>();
  state->config = std::move(inputs.config);
  state->clients->clients = load_paired_clients(data_dir);
  state->model_client = std::move(*model_client);
  state->commands.load(std::move(store.commands));
  state->sessions.load(std::move(store), *counters);
  state->connection = std::move(opened->connection);

  auto router = build_router(state, std::move(inputs.api_token), find_web_root());

  auto listener = TcpListener::bind(inputs.listen);
  if (!listener) return listener.take_error();
  const std::string url = "http://" + listener->local_address().text();
  // Children and readers reach the server where it really listens, also
  // when the port was 0.
  if (auto st = set_env_var("BRELK_SURFACE_URL", url); !st) return st.take_error();

  // Whoever reads the ready file may stop the server at once: from here on
  // a stop signal is noted, not fatal.
  if (auto st = note_stop_signals(); !st) return st.take_error();
  if (auto st = write_ready_file(ready_file_json(data_dir, current_pid(), inputs.token_file, url));
      !st) {
    return st.take_error();
  }
  return std::unique_ptr<SurfaceServer>(
      new SurfaceServer(std::move(*lock), std::move(state), std::move(router), std::move(*listener)));
}

boost::asio::awaitable<Status> SurfaceServer::serve() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
  state_->blocking = std::make_unique<BlockingPool>(4);
  if (!stop_signal_noted()) {
    const bool v6 = bound_.ip.v6;
    auto outcome = co_await (serve_http(listener_.release(), v6, router_) ||
                             signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                             watch_settings(state_, kSettingsWatchPeriod));
    if (outcome.index() == 0) {
      Status served = std::get<0>(std::move(outcome));
      if (!served) {
        co_await close_pool(*state_->blocking);
        (void)close_store();
        co_return served;
      }
    }
  }
  ShutdownDeadline deadline(kShutdownLimit);
  Status ended = co_await shut_down();
  // A pool thread still reaches the event loop after handing back its
  // result, and the loop ends soon after serving does: no pool thread may
  // outlive this coroutine. Requests still going then run in place.
  co_await close_pool(*state_->blocking);
  Status closed = close_store();
  co_return ended ? closed : ended;
}

Status SurfaceServer::close_store() {
  // The process ends without destructors once serve returns, and tasks
  // still going may hold the state: the store is closed here, on every way
  // out, so its file alone holds everything. A write asked for later fails
  // like a refused one; recovery at the next start covers it.
  return state_->connection->close();
}

boost::asio::awaitable<Status> SurfaceServer::shut_down() {
  // Tools run in process groups of their own, so the signal that ends the
  // server never reaches them: every run is stopped, and ending its agent
  // kills its tools' groups. The handles stay for the runs to drop. Each
  // run closes itself as "interrupted"; one that takes longer than the
  // limit is closed by recovery below, and its late close then finds
  // itself no longer current and emits nothing.
  state_->shutting_down = true;
  co_await stop_every_run(*state_);
  (void)co_await state_->active_runs.until_none(kRunStopLimit);
  // Requests still being served may finish first; their writes then go
  // into the final rewrite. No room is made from here on, and every room is
  // held from here to the rewrite's end, so nothing changes between the
  // snapshot and the store (nothing else ever holds two rooms, so the order
  // is free).
  struct HeldRoom {
    std::shared_ptr<LiveSession> room;
    LiveSession::Held state;
  };
  std::map<std::string, HeldRoom> rooms;
  for (std::shared_ptr<LiveSession>& room : state_->sessions.seal()) {
    LiveSession::Held state = co_await room->hold();
    std::string id = room->id();
    rooms.emplace(std::move(id), HeldRoom{std::move(room), std::move(state)});
  }
  Store store;
  EventSequences counters;
  store.commands = state_->commands.copy();
  for (auto& [id, held] : rooms) collect_room(*held.room, *held.state, store, counters);
  Status saved = recover_and_save(*state_->connection, store, counters);
  for (auto& [id, held] : rooms) {
    restore_room(*held.room, *held.state, store, counters);
    // The rewrite holds every close the store refused before.
    if (saved) held.state->unsaved_closes.clear();
  }
  co_return saved;
}

}  // namespace brelk
