// One session as the server holds it while it serves: its record, its
// events with their counter, its messages and attachments, its client-side
// tools and requests, its transcript writer, its active run with that run's
// pending client-side calls and running answer, and its own channel to the
// live streams. Everything but the channel sits behind the session's own
// lock, which nothing else shares: work on one session (a store write
// included) never holds up another.
#ifndef BRELK_SURFACE_LIVE_SESSION_H_
#define BRELK_SURFACE_LIVE_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "api/event.h"
#include "async/async_mutex.h"
#include "async/broadcast.h"
#include "log/log.h"
#include "log/session_record.h"
#include "runtime/run_inputs.h"
#include "store/store_records.h"
#include "surface/live_followers.h"

namespace brelk {

inline constexpr std::size_t kSessionChannelCapacity = 1024;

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

// A tool that the active run has started.
struct StartedTool {
  std::string call_id;
  std::string name;
  std::string args;
  bool operator==(const StartedTool&) const = default;
};

// What the active run has streamed that its transcript does not hold yet:
// the text and reasoning of the model reply in flight (a reply is in the
// transcript once its usage is reported), and the tools the run started.
struct RunningAnswer {
  std::string run_id;
  std::string text;
  std::string reasoning;
  std::vector<StartedTool> tools;
  bool operator==(const RunningAnswer&) const = default;
};

// The deltas of the active run as they were sent, so that a stream resumed
// from a number inside the run (a page reloaded from the history's cursor,
// a reader reconnecting) gets every delta after it: deltas are never kept
// with the events. Emptied when a run starts or ends; the oldest go once
// they hold more than a bound, which only a stream that far behind misses.
class RecentDeltas {
 public:
  using Sent = std::shared_ptr<const SentEvent>;
  static constexpr std::size_t kBoundBytes = 4 * 1024 * 1024;

  // Takes note of one event sent, in `seq` order.
  void note(const Sent& event);
  // The kept deltas above `seq`, oldest first: [first, end).
  std::deque<Sent>::const_iterator after(std::uint64_t seq) const;
  std::deque<Sent>::const_iterator end() const { return deltas_.end(); }
  bool empty() const { return deltas_.empty(); }

 private:
  void clear();
  std::deque<Sent> deltas_;
  std::size_t bytes_ = 0;
};

class LiveSession : public std::enable_shared_from_this<LiveSession> {
 public:
  // What the server knows of the session, touched only while held.
  struct State {
    // None for an id the server holds no session of, not yet or no more.
    std::optional<Session> record;
    // Whether the transcript names a parent, where the record was made
    // without the transcript's parent (a session taken in from disk).
    std::optional<bool> transcript_names_parent;
    // Kept events in `seq` order; deltas are never kept.
    std::vector<Event> events;
    // The last number given; none: the largest kept `seq` stands for it.
    std::optional<std::uint64_t> counter;
    // The counter this server has written to the store, which no number it
    // gives may pass before the store has a higher one.
    std::optional<std::uint64_t> reserved;
    // A raise of the stored counter ahead of `reserved` was started: it is
    // on its way, or the store refused it and the numbers go on to the
    // reserve's end before the store is written again.
    bool ahead_asked = false;
    // Closing events the store refused, kept until the room's retry writes
    // them, and whether that retry is under way.
    std::vector<Event> unsaved_closes;
    bool close_retry = false;
    std::vector<Message> messages;                  // in posting order
    std::map<std::string, Attachment> attachments;  // by attachment id
    // The client-side tool definitions; none until registered.
    std::optional<std::vector<boost::json::value>> tools;
    // Turns at the last self-review; none before the first.
    std::optional<std::int64_t> reviewed_turns;
    // Client-side tool requests and accepted results, by action id
    // "{session}/{run}/{call}".
    std::map<std::string, boost::json::value> tool_requests;
    std::map<std::string, boost::json::value> tool_results;
    // The transcript this server holds open for writing; runs append
    // through it.
    std::shared_ptr<SessionLog> writer;
    // The active run, and the runs started through the API so far.
    std::optional<RunHandle> run;
    std::uint64_t runs_started = 0;
    // Client-side calls waiting for their result, by action id.
    std::map<std::string, std::shared_ptr<SurfaceToolReplySlot>> tool_waiters;
    // What the active run has streamed so far; none between runs.
    std::optional<RunningAnswer> answer;
    // Its deltas as sent, for streams that resume inside the run.
    RecentDeltas recent_deltas;

    // The last number given to the session's events: its counter, else the
    // largest kept `seq`, else 0.
    std::uint64_t last_seq() const;
    // A sub-agent: the record, or the transcript, names a parent.
    bool is_sub_agent() const;
    // The active run when it is `run_id`.
    const RunHandle* run_of(const std::string& run_id) const;
  };

  // The state while the session's lock is held.
  class Held {
   public:
    State* operator->() const { return state_; }
    State& operator*() const { return *state_; }

   private:
    friend class LiveSession;
    Held(AsyncMutex::Guard guard, State* state) : guard_(std::move(guard)), state_(state) {}
    AsyncMutex::Guard guard_;
    State* state_;
  };

  explicit LiveSession(std::string id);
  LiveSession(std::string id, State initial);
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  const std::string& id() const { return id_; }

  boost::asio::awaitable<Held> hold();
  // The state when the session's lock is free at once; none when it is
  // held. For a caller that must not wait on it, such as a run's own thread.
  std::optional<Held> try_hold();

  // Serialises what changes the session as a whole: posts, uploads, its
  // deletion and the end of its runs. Taken before the state, never inside it.
  AsyncMutex& operations() { return operations_; }

  // A live stream's reader of the session's events, in `seq` order; they are
  // sent only through publish.
  Broadcast<SentEvent>::Receiver subscribe() { return channel_.subscribe(); }
  // The streams whose connections the session's events are written to
  // directly while they wait.
  LiveFollowers& followers() { return followers_; }
  // Sends one event to the streams and returns it as sent; the caller sends
  // one at a time, in `seq` order.
  RecentDeltas::Sent publish(SentEvent event);

 private:
  const std::string id_;
  AsyncMutex operations_;
  AsyncMutex lock_;
  State state_;  // guarded by lock_
  Broadcast<SentEvent> channel_{kSessionChannelCapacity};
  LiveFollowers followers_{follower_shares()};
};

// Brings the running answer up to date with one event of the session:
// "run.started" opens it, a delta of its run adds to the text or the
// reasoning, "usage" ends the reply in flight, "tool.started" adds a tool,
// "run.finished" closes it.
void fold_running_answer(std::optional<RunningAnswer>& answer, const Event& event);

}  // namespace brelk

#endif  // BRELK_SURFACE_LIVE_SESSION_H_
