// The one shared state of the API server, built once at start-up and shared
// by every request and task. Each member sits behind the lock named beside
// it; where several are held, the order is: a session's own lock, the
// writers' lock, the state lock, the event counters' lock, then the store
// (innermost). The run handles' lock is taken alone or under the writers'
// lock; the other locks are taken alone.
#ifndef BRELK_SURFACE_SERVER_STATE_H_
#define BRELK_SURFACE_SERVER_STATE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "async/async_mutex.h"
#include "async/blocking.h"
#include "async/broadcast.h"
#include "async/task_count.h"
#include "config/config.h"
#include "log/log.h"
#include "model/llm.h"
#include "runtime/review_launch.h"
#include "runtime/run_inputs.h"
#include "store/sqlite_db.h"
#include "store/store_records.h"
#include "surface/approvals.h"
#include "surface/paired_clients.h"
#include "surface/pairing.h"

namespace brelk {

inline constexpr std::size_t kEventChannelCapacity = 1024;
inline constexpr std::size_t kGlobalChannelCapacity = 256;

// An event as the session streams send it: its frame is written once, for
// all of them.
struct SentEvent : Event {
  std::string frame;
};

// The handles of a session's active API run, kept while it runs: the stop
// route stops it through them, a message posted meanwhile steers it.
struct RunHandle {
  std::string run_id;
  std::shared_ptr<CancelFlag> cancel = std::make_shared<CancelFlag>();
  std::shared_ptr<SteerInbox> steer = std::make_shared<SteerInbox>();

  // What the run watches.
  std::shared_ptr<const CancelFlag> cancel_flag() const { return cancel; }
  void stop() const { cancel->raise(); }
  bool stopped() const { return cancel->raised(); }
};

// Always made shared: tasks of runs keep it alive while they go on.
struct ServerState : std::enable_shared_from_this<ServerState> {
  // Read-only: the configuration loaded at start, with the path it came from.
  Config config;
  // For file and database work of handlers (run_blocking); started when
  // serving starts, after start-up has set the environment.
  std::unique_ptr<BlockingPool> blocking;
  // The model client every API run shares.
  LlmClient model_client;
  // How long an API run's client-side call waits for the client's result.
  std::chrono::milliseconds surface_tool_deadline = kSurfaceToolDeadline;

  // Events of all sessions; each session stream keeps its own session's.
  Broadcast<SentEvent> event_channel{kEventChannelCapacity};
  // "session.updated" messages for the global stream.
  Broadcast<boost::json::value> global_channel{kGlobalChannelCapacity};

  // The in-memory store behind the state lock.
  AsyncMutex state_lock;
  Store store;
  // Session id -> closing events of its runs that the store refused, kept
  // (under the state lock) until a later write gets them in with the row.
  std::map<std::string, std::vector<Event>> unsaved_closes;

  // The one SQLite connection; its own thread serialises every use, which
  // makes it the store mutex.
  std::unique_ptr<StoreConnection> connection;

  // Session id -> the last sequence number given to one of its events.
  AsyncMutex counters_lock;
  EventSequences event_sequences;
  // Session id -> the counter this server has written to the store, which
  // no number it gives may pass (under the counters' lock too).
  std::map<std::string, std::uint64_t> reserved_sequences;

  // Session id -> the transcript this server holds open for writing; runs
  // of the session append through it.
  AsyncMutex writers_lock;
  std::map<std::string, std::shared_ptr<SessionLog>> writers;

  // Session id -> that session's own lock, made on first use.
  AsyncMutex session_locks_lock;
  std::map<std::string, std::shared_ptr<AsyncMutex>> session_locks;

  // Session id -> the handles of its active run.
  AsyncMutex run_handles_lock;
  std::map<std::string, RunHandle> run_handles;

  // Session id -> runs started for it.
  AsyncMutex run_counters_lock;
  std::map<std::string, std::uint64_t> run_counters;

  // Action id "{session}/{run}/{call}" -> the reply end of a client-side
  // tool call waiting for its result, under the waiter lock (taken alone
  // or under the state lock).
  AsyncMutex tool_waiters_lock;
  std::map<std::string, std::shared_ptr<SurfaceToolReplySlot>> tool_waiters;

  // Approvals waiting for a person's decision.
  ApprovalRegistry approvals;

  // What background reviews start as; none: this program with the
  // server's configuration file.
  std::optional<ReviewLauncher> review_launcher;

  // API runs not yet closed, from their start to their end state written;
  // shutdown stops them and waits.
  TaskCount active_runs;
  // Set once shutdown begins: a run stopped from now on ends "interrupted",
  // and one starting now is stopped at once.
  std::atomic<bool> shutting_down{false};

  // Paired devices; authentication walks them under their own lock.
  std::shared_ptr<PairedClients> clients = std::make_shared<PairedClients>();

  // The pending pairing invitation, under its own lock.
  PairingSlot pairing;
};

// The session's own lock, created on first use.
boost::asio::awaitable<std::shared_ptr<AsyncMutex>> session_lock(ServerState& state,
                                                                 const std::string& session_id);

// The session's run counter raised by one (from 0 when absent); the new count.
boost::asio::awaitable<std::uint64_t> raise_run_counter(ServerState& state,
                                                        const std::string& session_id);

// Registers the session's active run, replacing any handle left behind.
boost::asio::awaitable<void> register_run(ServerState& state, const std::string& session_id,
                                          RunHandle handle);

// The session's active run, if any.
boost::asio::awaitable<std::optional<RunHandle>> find_run(ServerState& state,
                                                          const std::string& session_id);

// Drops the session's handle when it is still that of `run_id`, so a run
// that ends late never takes a newer run's handle with it. True when removed.
boost::asio::awaitable<bool> unregister_run(ServerState& state, const std::string& session_id,
                                            const std::string& run_id);

}  // namespace brelk

#endif  // BRELK_SURFACE_SERVER_STATE_H_
