#include "surface/surface_server.h"

#include <chrono>
#include <csignal>
#include <map>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "base/json_write.h"
#include "base/text.h"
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
#include "store/store_check.h"
#include "store/store_load.h"
#include "store/store_open.h"
#include "store/store_write.h"
#include "store/transcript_messages.h"
#include "surface/client_files.h"
#include "surface/events.h"
#include "surface/idle_writers.h"
#include "surface/run_close.h"
#include "surface/session_runs.h"
#include "surface/surface_routes.h"

namespace brelk {

namespace {

// How long shutdown gives stopped runs to end their agents and tools.
constexpr std::chrono::seconds kRunStopLimit{10};
// How long the whole shutdown may take before the process kills itself
// outright: a stop that hangs still ends, also when no one is left to kill
// the process (the desktop shell that started it died).
constexpr std::chrono::seconds kShutdownLimit{30};
// How long the stop may go on once it has said it is overdue: the store's
// close, after its write was cut short.
constexpr std::chrono::seconds kStopOverdueGrace{60};

std::string stop_overdue_line() {
  return fmt::format(
      "[brelk] остановка serve не уложилась в {} с: запись хранилища прервана и откатана, хранилище "
      "закрывается без неё; недописанное следующий запуск восстановит (прерванные запуски станут "
      "«interrupted»)",
      kShutdownLimit.count());
}

// How many idle writers go at once when a connection waits for a descriptor.
constexpr std::size_t kWritersLetGoAtOnce = 4;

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

// Shown of the sessions a notice names; the rest are counted.
constexpr std::size_t kNamedSessions = 10;
// Problems of the integrity check a notice quotes. The number bounds what
// SQLite reports, not what it reads: its quick check reads every page, but
// on a store of a million events (227 MB) that is about half a second,
// after a load that reads those pages already.
constexpr std::size_t kIntegrityProblems = 3;

std::string named_sessions(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size() && i < kNamedSessions; ++i) {
    if (i > 0) out += ", ";
    out += ids[i];
  }
  if (ids.size() > kNamedSessions) out += fmt::format(" и ещё {}", ids.size() - kNamedSessions);
  return out;
}

// A damaged store stops the start before anything is written to it: a
// write into its damaged pages fails or spreads the damage, and the
// rewrites of recovery and of shutdown would put what the load could read
// in place of what the file holds. One line, saying what SQLite found and
// the way out.
Error damaged_store_error(const std::filesystem::path& store_file,
                          const std::vector<std::string>& problems) {
  std::string quoted;
  for (const std::string& p : problems) quoted += (quoted.empty() ? "" : "; ") + truncate_middle(p, 200);
  return Error::storage(fmt::format(
      "хранилище {0} повреждено ({1}): serve не запущен, чтобы не писать в повреждённый файл; перенесите данные "
      "в новый файл средствами SQLite (sqlite3 {2} .dump | sqlite3 new.sqlite3; если .dump не проходит, "
      ".recover вместо него), уберите {2} с его -wal и -shm в сторону как копию, поставьте новый файл на его "
      "место и запустите serve снова",
      display_text(store_file), quoted, display_text(store_file.filename())));
}

// A step of the start that failed for the store's damage (found only by
// that step: the quick check does not compare an index with its table)
// says so as the check would; any other failure is passed on as it is.
Error start_failure(const std::filesystem::path& store_file, Error failure) {
  if (is_damaged_database(failure)) return damaged_store_error(store_file, {failure.message()});
  return failure;
}

// SQLite's quick check of the whole store, before any write of the start.
Status refuse_damaged_store(StoreConnection& connection, const std::filesystem::path& store_file) {
  auto checked = check_store_integrity(connection, kIntegrityProblems);
  if (!checked) return start_failure(store_file, checked.take_error());
  if (!checked->empty()) return damaged_store_error(store_file, *checked);
  return {};
}

// The sessions whose transcript ends with an exchange the store lacks get
// the messages it lost back from their transcripts, written at once, so a
// command retried now is answered as the repeat it is. How many came back.
Result<std::size_t> put_back_lost_messages(StoreConnection& connection, Store& store,
                                           const std::vector<std::string>& behind,
                                           const std::filesystem::path& sessions_dir,
                                           const std::filesystem::path& store_file) {
  const std::size_t restored = restore_messages_from_transcripts(store, behind, sessions_dir);
  if (restored == 0) return restored;
  // Memory holds them either way: a refused write leaves them to the next
  // save of the session's messages and to the rewrite at shutdown. A
  // damaged store is no place for either.
  if (auto st = rewrite_store(connection, store, RewriteRows::kKnownSessions);
      !st && is_damaged_database(st.error())) {
    return start_failure(store_file, st.take_error());
  }
  return restored;
}

// The sessions whose transcript ends with an exchange the store lacked,
// said in one line (empty when there are none).
std::string behind_transcripts_notice(const std::filesystem::path& store_file,
                                      const std::vector<std::string>& behind, std::size_t restored) {
  if (behind.empty()) return {};
  return fmt::format(
      "[brelk] в хранилище {} нет последних обменов сессий ({}): {} (оборван {}-wal?); их история цела в "
      "транскриптах, сообщений возвращено из них: {}",
      display_text(store_file), behind.size(), named_sessions(behind),
      display_text(store_file.filename()), restored);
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

// The messages that the transcripts of the sessions left running hold: those
// their runs took, whatever the store had time to note. A transcript that
// cannot be read gives none.
TakenMessages taken_by_interrupted_runs(const Store& store, const std::filesystem::path& sessions_dir) {
  TakenMessages taken;
  for (const auto& [id, session] : store.sessions) {
    if (!has_active_api_run(session)) continue;
    auto path = session_log_path(sessions_dir, id);
    if (!path) continue;
    if (auto ids = read_taken_message_ids(*path)) taken[id] = std::move(*ids);
  }
  return taken;
}

// Runs left going become "interrupted" with a closing event; then the whole
// store and every counter are written.
Status recover_and_rewrite(StoreConnection& connection, Store& store, EventSequences& counters,
                           const std::filesystem::path& sessions_dir) {
  recover_interrupted_runs(store, counters, taken_by_interrupted_runs(store, sessions_dir));
  if (auto st = rewrite_store(connection, store, RewriteRows::kKnownSessions); !st) return st;
  return save_event_sequences(connection, counters);
}

// The same at shutdown: counters first, so a failing rewrite keeps them.
Status recover_and_save(StoreConnection& connection, Store& store, EventSequences& counters,
                        const std::filesystem::path& sessions_dir) {
  recover_interrupted_runs(store, counters, taken_by_interrupted_runs(store, sessions_dir));
  if (auto st = save_event_sequences(connection, counters); !st) return st;
  return rewrite_store(connection, store, RewriteRows::kKnownSessions);
}

// Messages an earlier server left `accepted` with no run to take them are
// settled as recovery settles those of a run left going (applied when the
// transcript holds them, else cancelled), each with its event, and those
// sessions written at once.
Status settle_stranded(StoreConnection& connection, Store& store, EventSequences& counters,
                       const std::filesystem::path& sessions_dir) {
  TakenMessages taken;
  std::map<std::string, std::size_t> first_new;
  for (const auto& [id, list] : store.messages) {
    auto session = store.sessions.find(id);
    if (session != store.sessions.end() && has_active_api_run(session->second)) continue;
    if (std::none_of(list.begin(), list.end(),
                     [](const Message& m) { return m.state == MessageState::kAccepted; })) {
      continue;
    }
    first_new[id] = store.events[id].size();
    if (auto path = session_log_path(sessions_dir, id)) {
      if (auto ids = read_taken_message_ids(*path)) taken[id] = std::move(*ids);
    }
  }
  if (first_new.empty()) return {};
  const std::vector<std::string> changed = settle_stranded_messages(store, counters, taken);
  EventSequences raised;
  for (const std::string& id : changed) raised[id] = counters[id];
  if (auto st = save_event_sequences(connection, raised); !st) return st;
  return save_recovered_sessions(connection, store, changed, first_new);
}

}  // namespace

Result<DataDirectoryLock> lock_data_directory(const std::filesystem::path& data_dir,
                                              const std::filesystem::path& server_dir) {
  auto file = LockFile::open(server_dir / "server.lock", kPrivateFileMode);
  if (!file) return file.take_error();
  auto directory = LockFile::open_directory(data_dir);
  if (!directory) return directory.take_error();
  // The file for a server of an older build on the same data; the directory
  // for one whose lock file a cleanup deleted under it.
  for (LockFile* held : {&*file, &*directory}) {
    if (auto st = held->try_lock_exclusive(); !st) {
      return Error::busy("surface store already locked: " + st.error().message());
    }
  }
  return DataDirectoryLock{std::move(*file), std::move(*directory)};
}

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

SurfaceServer::SurfaceServer(DataDirectoryLock lock, std::shared_ptr<ServerState> state,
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

  auto lock = lock_data_directory(data_dir, server_dir);
  if (!lock) return lock.take_error();

  // From here on a failure returns and so drops the lock with `lock`.
  const std::filesystem::path store_file = server_dir / kStoreFileName;
  auto opened = open_store(server_dir);
  if (!opened) return start_failure(store_file, opened.take_error());
  // Checked before any write of the start (the recovery of runs left going,
  // the messages put back), so a damaged store stops it unwritten.
  if (auto st = refuse_damaged_store(*opened->connection, store_file); !st) return st.take_error();
  Store store = std::move(opened->store);
  std::vector<Session> scanned = scan_sessions_dir(inputs.config, {});
  std::string notice = emptied_store_notice(store, scanned, store_file);
  merge_disk_sessions(store, std::move(scanned));
  auto counters = load_event_sequences(*opened->connection);
  if (!counters) return start_failure(store_file, counters.take_error());
  const EventSequences stored_counters = *counters;
  reconcile_counters(store, *counters);
  if (auto st = refuse_exhausted_counters(*counters, kEventSequenceBlock); !st) return st.take_error();
  // The recovery of runs left going writes every counter; else none is.
  const bool left_going = has_active_run(store);
  if (left_going) {
    if (auto st = recover_and_rewrite(*opened->connection, store, *counters, inputs.config.sessions_dir);
        !st) {
      return start_failure(store_file, st.take_error());
    }
  }
  if (auto st = settle_stranded(*opened->connection, store, *counters, inputs.config.sessions_dir);
      !st) {
    return start_failure(store_file, st.take_error());
  }
  const std::vector<std::string> behind = sessions_behind_transcripts(store, inputs.config.sessions_dir);
  auto restored = put_back_lost_messages(*opened->connection, store, behind, inputs.config.sessions_dir,
                                         store_file);
  if (!restored) return restored.take_error();
  // An emptied store has said so already, and the check would name every session.
  if (notice.empty()) notice = behind_transcripts_notice(store_file, behind, *restored);
  if (!notice.empty() && inputs.notice) inputs.notice(notice);

  auto state = std::make_shared<ServerState>();
  state->config.reset(std::move(inputs.config));
  // The reads of the configuration answer without a look while its path is
  // quiet; the watch's one descriptor is counted with all the others.
  state->config.watch_file();
  state->clients->clients = load_paired_clients(data_dir);
  state->model_client = std::move(*model_client);
  state->commands.load(std::move(store.commands));
  if (!left_going) {
    for (const auto& [id, seq] : *counters) {
      auto stored = stored_counters.find(id);
      if (stored == stored_counters.end() || stored->second != seq) state->counters_unsaved.insert(id);
    }
  }
  state->sessions.load(std::move(store), *counters);
  state->connection = std::move(opened->connection);

  auto router = build_router(state, std::move(inputs.api_token), find_web_root());

  auto listener = TcpListener::bind(inputs.listen);
  if (!listener) return listener.take_error();
  const std::string url = "http://" + listener->local_address().text();
  // Children and readers reach the server where it really listens, also
  // when the port was 0.
  if (auto st = set_env_var("BRELK_SURFACE_URL", url); !st) return st.take_error();
  if (inputs.listening) inputs.listening(listener->local_address());

  // Whoever reads the ready file may stop the server at once: from here on
  // a stop signal is noted, not fatal.
  if (auto st = note_stop_signals(); !st) return st.take_error();
  if (auto st = write_ready_file(ready_file_json(data_dir, current_pid(), inputs.token_file, url));
      !st) {
    return st.take_error();
  }
  auto server = std::unique_ptr<SurfaceServer>(
      new SurfaceServer(std::move(*lock), std::move(state), std::move(router), std::move(*listener)));
  server->limits_.loopback_hosts_only = inputs.loopback_hosts_only;
  server->notice_ = std::move(inputs.notice);
  return server;
}

boost::asio::awaitable<Status> SurfaceServer::serve() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
  state_->blocking = std::make_unique<BlockingPool>(4);
  if (!stop_signal_noted()) {
    const bool v6 = bound_.ip.v6;
    DescriptorShortage shortage;
    shortage.make_room = [state = state_]() -> boost::asio::awaitable<bool> {
      co_return co_await let_go_oldest_writers(*state, kWritersLetGoAtOnce) > 0;
    };
    shortage.notice = notice_;
    // The sweep lives as long as serving does: left to its timer, it would
    // keep the event loop going for a quarter of the idle limit after the
    // stop.
    auto outcome = co_await (
        serve_http(listener_.release(), v6, router_, limits_, std::move(shortage)) ||
        signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
        sweep_idle_writers(state_, kWriterIdleLimit));
    if (outcome.index() == 0) {
      Status served = std::get<0>(std::move(outcome));
      if (!served) {
        co_await close_pool(*state_->blocking);
        (void)close_store();
        co_return served;
      }
    }
  }
  // A stop that cannot finish in time says so, and the store write it waits
  // on is cut short (rolled back, never killed half-way), so the store is
  // still closed whole.
  ShutdownDeadline deadline(
      kShutdownLimit,
      [state = state_, notice = notice_] {
        if (notice) notice(stop_overdue_line());
        state->connection->interrupt();
      },
      kStopOverdueGrace);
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
  const std::filesystem::path sessions_dir = state_->config.loaded().sessions_dir;
  Store store;
  EventSequences counters;
  if (state_->connection->refused_a_write()) {
    // The store may lack what a refused write held, and nothing tells
    // which: all of it is written again.
    store.commands = state_->commands.copy();
    for (auto& [id, held] : rooms) collect_room(*held.room, *held.state, store, counters);
    Status saved = co_await run_blocking(state_->blocking.get(), [&] {
      return recover_and_save(*state_->connection, store, counters, sessions_dir);
    });
    for (auto& [id, held] : rooms) {
      restore_room(*held.room, *held.state, store, counters);
      // The rewrite holds every close the store refused before.
      if (saved) forget_unsaved_closes(*held.state);
    }
    co_return saved;
  }
  // Written through while serving, the store lacks only what closing the
  // runs still going changes now, and the counters start-up raised to
  // their stored events: the stop costs what those sessions hold, whatever
  // the size of the rest.
  std::map<std::string, std::size_t> first_new;
  std::vector<HeldRoom*> going;
  for (auto& [id, held] : rooms) {
    if (held.state->counter && state_->counters_unsaved.contains(id))
      counters[id] = static_cast<std::int64_t>(*held.state->counter);
    if (!held.state->record || !has_active_api_run(*held.state->record)) continue;
    collect_room(*held.room, *held.state, store, counters);
    first_new[id] = held.state->events.size();
    going.push_back(&held);
  }
  Status saved = co_await run_blocking(state_->blocking.get(), [&]() -> Status {
    const std::vector<std::string> changed = recover_interrupted_runs(
        store, counters, taken_by_interrupted_runs(store, sessions_dir));
    if (auto st = save_event_sequences(*state_->connection, counters); !st) return st;
    if (changed.empty()) return {};
    return save_recovered_sessions(*state_->connection, store, changed, first_new);
  });
  for (HeldRoom* held : going) restore_room(*held->room, *held->state, store, counters);
  co_return saved;
}

}  // namespace brelk
