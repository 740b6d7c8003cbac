// The one shared state of the API server, built once at start-up and shared
// by every request and task. What belongs to one session is that session's
// room in `sessions`; what is left here is the server's own.
#ifndef BRELK_SURFACE_SERVER_STATE_H_
#define BRELK_SURFACE_SERVER_STATE_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/json/value.hpp>

#include "async/async_mutex.h"
#include "async/blocking.h"
#include "async/broadcast.h"
#include "async/task_count.h"
#include "config/config_in_force.h"
#include "http/paired_clients.h"
#include "log/session_facts.h"
#include "model/llm.h"
#include "runtime/review_launch.h"
#include "runtime/run_inputs.h"
#include "store/sqlite_db.h"
#include "surface/approval_registry.h"
#include "surface/command_ledger.h"
#include "surface/live_session.h"
#include "surface/pairing.h"
#include "surface/session_table.h"
#include "surface/writer_table.h"

namespace brelk {

inline constexpr std::size_t kGlobalChannelCapacity = 256;

// Always made shared: tasks of runs keep it alive while they go on.
struct ServerState : std::enable_shared_from_this<ServerState> {
  // The configuration in force: as loaded at start (directories, limits) and
  // as the file was last reloaded, at a run's start and by the settings routes.
  ConfigInForce config;
  // The images the projections of every run and of the context route read.
  std::shared_ptr<AttachmentImageCache> images = std::make_shared<AttachmentImageCache>();
  // What the listings, searches and refreshes have read of the transcripts.
  SessionFactsCache session_facts;
  // For file and database work of handlers (run_blocking); started when
  // serving starts, after start-up has set the environment.
  std::unique_ptr<BlockingPool> blocking;
  // The model client every API run shares.
  LlmClient model_client;
  // How long an API run's client-side call waits for the client's result.
  std::chrono::milliseconds surface_tool_deadline = kSurfaceToolDeadline;

  // "session.updated" messages for the global stream.
  Broadcast<boost::json::value> global_channel{kGlobalChannelCapacity};

  // The one SQLite connection; its own thread serialises every use.
  std::unique_ptr<StoreConnection> connection;

  // Every session the server holds, one room each.
  SessionTable sessions;
  // Which sessions hold their transcript writer open, and since when.
  WriterTable writers;
  // Sessions whose counter start-up raised to their stored events without
  // writing it (it writes none unless a run was left going): shutdown does.
  std::set<std::string> counters_unsaved;
  // Session creates and messages by their command id.
  CommandLedger commands;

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

}  // namespace brelk

#endif  // BRELK_SURFACE_SERVER_STATE_H_
