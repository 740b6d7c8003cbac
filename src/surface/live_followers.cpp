#include "surface/live_followers.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/post.hpp>

namespace brelk {

SentEvent sent_event(const Event& event) {
  SentEvent sent;
  sent.seq = event.seq;
  sent.session_id = event.session_id;
  sent.run_id = event.run_id;
  sent.type = event.type;
  // The frame is written once into room made for the whole chunk, and the
  // chunk's size line goes in front of it in place: a huge frame is not
  // copied into its chunk.
  std::string& chunk = sent.chunk;
  chunk.reserve(session_event_frame_size_hint(event) + 2 * sizeof(std::size_t) + 4);
  write_session_event_frame(event, chunk);
  const std::string size_line = fmt::format("{:x}\r\n", chunk.size());
  chunk.insert(0, size_line);
  chunk += "\r\n";
  sent.frame_at = size_line.size();
  return sent;
}

FollowerSink::FollowerSink(DirectWriter socket, std::shared_ptr<WakeSignal> wake,
                           std::function<void()> written)
    : socket_(socket), wake_(std::move(wake)), written_(std::move(written)) {}

bool FollowerSink::park(const Broadcast<SentEvent>::Receiver& events, std::uint64_t last_seq) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // Checked under the sink's lock: a message sent after this check is
  // offered after it too, and finds the connection parked.
  const std::optional<std::uint64_t> at = events.idle_position();
  if (!at) return false;
  taken_ = Taken{.last_seq = last_seq, .next_index = *at};
  parked_ = true;
  return true;
}

FollowerSink::Taken FollowerSink::unpark() {
  std::lock_guard lock(mutex_);
  parked_ = false;
  return std::exchange(taken_, Taken{});
}

void FollowerSink::offer(const std::deque<Offered>& messages) {
  std::lock_guard lock(mutex_);
  if (!parked_ || closed_) return;
  std::vector<std::string_view> chunks;
  bool missed = false;
  for (const auto& [index, event] : messages) {
    if (index < taken_.next_index) continue;
    if (index > taken_.next_index) {
      // A message this sink was not offered: the stream reads the rest
      // from its channel.
      missed = true;
      break;
    }
    taken_.next_index = index + 1;
    if (event->seq <= taken_.last_seq) continue;
    taken_.last_seq = event->seq;
    chunks.push_back(event->chunk);
  }
  if (!chunks.empty()) write_locked(chunks);
  if (missed && parked_) hand_back_locked();
}

bool FollowerSink::write_if_parked(std::string_view chunk) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // Handed back mid-chunk: the stream is about to finish it, and nothing
  // may go out before.
  if (!taken_.unsent.empty()) return true;
  if (!parked_) return false;
  std::vector<std::string_view> chunks{chunk};
  write_locked(chunks);
  return true;
}

void FollowerSink::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  parked_ = false;
}

bool FollowerSink::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void FollowerSink::cut() { socket_.cut(); }

void FollowerSink::write_locked(std::vector<std::string_view>& chunks) {
  // Reset before the bytes can reach the reader: one who has read a frame
  // never then gets a keep-alive that fell due before it.
  if (!chunks.empty()) written_();
  const DirectWriter::Outcome outcome = socket_.write(chunks);
  if (outcome == DirectWriter::Outcome::kAll) return;
  if (outcome == DirectWriter::Outcome::kFull) {
    // A full socket: the stream waits for it with its own time limit.
    for (std::string_view rest : chunks) taken_.unsent.append(rest);
  } else {
    taken_.broken = true;
  }
  hand_back_locked();
}

void FollowerSink::hand_back_locked() {
  parked_ = false;
  wake_->wake();
}

struct LiveFollowers::Share {
  explicit Share(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  const boost::asio::any_io_executor executor;
  std::mutex mutex;
  std::deque<FollowerSink::Offered> pending;         // guarded by mutex
  std::vector<std::weak_ptr<FollowerSink>> joining;  // guarded by mutex
  std::size_t members = 0;                           // guarded by mutex
  bool writing = false;                              // guarded by mutex
  // Touched only by the one task writing the share, or under mutex while
  // no task is writing it.
  std::vector<std::weak_ptr<FollowerSink>> sinks;
};

LiveFollowers::LiveFollowers(std::size_t shares) : max_shares_(std::max<std::size_t>(shares, 1)) {}

void LiveFollowers::drop_gone_locked(Share& share, const FollowerSink* leaving) {
  const auto gone = [leaving](const std::weak_ptr<FollowerSink>& weak) {
    const std::shared_ptr<FollowerSink> sink = weak.lock();
    return !sink || sink.get() == leaving || sink->closed();
  };
  std::size_t dropped = std::erase_if(share.joining, gone);
  if (!share.writing) dropped += std::erase_if(share.sinks, gone);
  share.members -= dropped;
  if (share.members == 0 && !share.writing) {
    std::vector<std::weak_ptr<FollowerSink>>().swap(share.joining);
    std::vector<std::weak_ptr<FollowerSink>>().swap(share.sinks);
  }
}

void LiveFollowers::leave(const std::shared_ptr<FollowerSink>& sink) {
  std::lock_guard lock(mutex_);
  std::erase_if(shares_, [&](const std::shared_ptr<Share>& share) {
    std::lock_guard share_lock(share->mutex);
    drop_gone_locked(*share, sink.get());
    return share->members == 0 && !share->writing;
  });
}

void LiveFollowers::add(const std::shared_ptr<FollowerSink>& sink,
                        const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Share> smallest;
  std::size_t fewest = 0;
  for (const auto& share : shares_) {
    std::lock_guard share_lock(share->mutex);
    drop_gone_locked(*share);
    if (!smallest || share->members < fewest) {
      smallest = share;
      fewest = share->members;
    }
  }
  if (shares_.size() < max_shares_ && (!smallest || fewest > 0)) {
    smallest = shares_.emplace_back(std::make_shared<Share>(executor));
  }
  std::lock_guard share_lock(smallest->mutex);
  smallest->joining.push_back(sink);
  ++smallest->members;
}

void LiveFollowers::offer(std::uint64_t index, std::shared_ptr<const SentEvent> event) {
  std::lock_guard lock(mutex_);
  for (const auto& share : shares_) {
    bool start = false;
    {
      std::lock_guard share_lock(share->mutex);
      if (share->members == 0) continue;
      share->pending.emplace_back(index, event);
      start = !std::exchange(share->writing, true);
    }
    if (start) boost::asio::post(share->executor, [share] { write_share(share); });
  }
}

std::size_t LiveFollowers::size() {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& share : shares_) {
    std::lock_guard share_lock(share->mutex);
    drop_gone_locked(*share);
    total += share->members;
  }
  return total;
}

void LiveFollowers::write_share(const std::shared_ptr<Share>& share) {
  std::deque<FollowerSink::Offered> batch;
  for (;;) {
    {
      std::lock_guard lock(share->mutex);
      if (share->pending.empty()) {
        share->writing = false;
        // A stream that ended while this task wrote could not take its
        // entry out: the writer does, now that the sinks are free.
        drop_gone_locked(*share);
        return;
      }
      batch.swap(share->pending);
      // Followers that joined before this batch's messages were sent.
      for (auto& sink : share->joining) share->sinks.push_back(std::move(sink));
      share->joining.clear();
    }
    const std::size_t gone = std::erase_if(share->sinks,
                                           [&batch](const std::weak_ptr<FollowerSink>& weak) {
                                             const std::shared_ptr<FollowerSink> sink = weak.lock();
                                             if (!sink || sink->closed()) return true;
                                             sink->offer(batch);
                                             return false;
                                           });
    batch.clear();
    if (gone) {
      std::lock_guard lock(share->mutex);
      share->members -= gone;
    }
  }
}

std::size_t follower_shares() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 2, 1, 8);
}

}  // namespace brelk
