// The followers of one session's stream that its events are written to
// directly. A follower whose stream has sent everything it had parks its
// connection here; each new event is then written by the session's own
// writers, a few tasks that each own a share of the followers, straight
// to the socket, without waking the stream. A write that the socket cannot
// take whole, or that fails, hands the connection back to the stream,
// which finishes the chunk and goes on from its channel as before.
#ifndef BRELK_SURFACE_LIVE_FOLLOWERS_H_
#define BRELK_SURFACE_LIVE_FOLLOWERS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/event.h"
#include "async/broadcast.h"
#include "async/wake_signal.h"
#include "http/direct_writer.h"

namespace brelk {

// An event as the session streams send it: its frame is written once, for
// all of them, already framed as the body chunk direct writes send. The
// frame carries the fields; the event keeps none of its own (null), so
// what the channel and the resumable deltas keep costs the frame alone,
// not twice a huge answer's size.
struct SentEvent : Event {
  std::string chunk;
  std::size_t frame_at = 0;  // where the frame starts in the chunk

  // The frame alone, between the chunk's size line and its closing CRLF.
  std::string_view frame() const {
    return std::string_view(chunk).substr(frame_at, chunk.size() - frame_at - 2);
  }
};

SentEvent sent_event(const Event& event);

// One follower's connection. The stream owns its writes, except while it
// is parked: then the session's writers write events above `last_seq` to
// the socket, in channel order, and the stream waits for `wake`.
class FollowerSink {
 public:
  // `written` runs as the writers put chunks out, before their bytes can
  // reach the reader (a keep-alive's clock starts again).
  FollowerSink(DirectWriter socket, std::shared_ptr<WakeSignal> wake, std::function<void()> written);

  // Parks the connection unless `events` has something for the stream (a
  // message, a loss, the end). Only the stream calls it, with no write of
  // its own under way.
  bool park(const Broadcast<SentEvent>::Receiver& events, std::uint64_t last_seq);

  // What the writers did while the connection was parked.
  struct Taken {
    std::uint64_t last_seq = 0;
    // The channel index the stream goes on from.
    std::uint64_t next_index = 0;
    // The rest of a chunk the socket did not take whole, to be written first.
    std::string unsent;
    // The socket refused a write: the client is gone.
    bool broken = false;
  };
  // Takes the writes back; after it no writer touches the socket until the
  // next park.
  Taken unpark();

  // A message as the session's writers offer it: its channel index and
  // the message.
  using Offered = std::pair<std::uint64_t, std::shared_ptr<const SentEvent>>;
  // For the session's writers: consecutive messages, in channel order. The
  // ones new here go out in one write.
  void offer(const std::deque<Offered>& messages);
  // Writes a chunk while parked; false when the stream holds the writes.
  bool write_if_parked(std::string_view chunk);
  // For good: no writer touches the socket again.
  void close();
  bool closed() const;
  // Shuts the socket both ways, so the connection cannot be used again: a
  // chunk left unfinished on it would misframe whatever came next.
  void cut();

 private:
  // Puts out `chunks` in one write where the socket takes them (mutex_
  // held, parked); what it did not take hands the connection back.
  void write_locked(std::vector<std::string_view>& chunks);
  void hand_back_locked();

  const DirectWriter socket_;
  const std::shared_ptr<WakeSignal> wake_;
  const std::function<void()> written_;
  mutable std::mutex mutex_;
  bool parked_ = false;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
  Taken taken_;          // guarded by mutex_
};

// The session's direct writers: a few shares of its followers, each written
// by one task at a time, so that an event costs a hand-off per share, not
// per follower, and the shares are written in parallel.
class LiveFollowers {
 public:
  explicit LiveFollowers(std::size_t shares);
  LiveFollowers(const LiveFollowers&) = delete;
  LiveFollowers& operator=(const LiveFollowers&) = delete;

  // Adds a follower to the smallest share; that share's writes run on
  // `executor` when it has none yet. The shares do not own the sink: its
  // stream does, and a sink gone with its stream leaves its share.
  void add(const std::shared_ptr<FollowerSink>& sink, const boost::asio::any_io_executor& executor);

  // Lets go of a follower whose stream has ended, at once: its entry would
  // otherwise stay until the session's next event, keeping its sink's
  // memory (a weak pointer keeps the block), amid the burst of streams it
  // came with, for as long as the session stays quiet. A share left with
  // no follower goes too, and with it what it had grown to hold.
  void leave(const std::shared_ptr<FollowerSink>& sink);

  // Offers a sent message to every follower, in send order: the caller
  // sends one message at a time.
  void offer(std::uint64_t index, std::shared_ptr<const SentEvent> event);

  // The followers whose streams are still open, as far as the shares can
  // tell without a write.
  std::size_t size();

 private:
  struct Share;
  static void write_share(const std::shared_ptr<Share>& share);
  // Drops the followers whose streams have ended, and `leaving` (share's
  // mutex held); the sinks only while no task writes the share.
  static void drop_gone_locked(Share& share, const FollowerSink* leaving = nullptr);

  const std::size_t max_shares_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Share>> shares_;  // guarded by mutex_
};

// The number of shares a session's followers are split into.
std::size_t follower_shares();

}  // namespace brelk

#endif  // BRELK_SURFACE_LIVE_FOLLOWERS_H_
