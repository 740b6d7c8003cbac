// A broadcast channel of fixed capacity: every receiver sees every message
// sent after it subscribed, unless it falls more than `capacity` messages
// behind; then it is told how many it missed and goes on from the oldest
// message still kept. Senders never wait. Each message is kept once and
// shared by every receiver, and only while there is a receiver.
#ifndef BRELK_ASYNC_BROADCAST_H_
#define BRELK_ASYNC_BROADCAST_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/wake_signal.h"

namespace brelk {

template <class T>
class Broadcast {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    std::mutex m;
    std::size_t capacity;
    std::deque<std::shared_ptr<const T>> ring;
    std::uint64_t first = 0;  // index of ring.front()
    std::uint64_t next = 0;   // index the next message gets
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::shared_ptr<WakeSignal>> waiting;
  };

 public:
  // What one receive gives: a message, or the count of messages missed, or
  // the end of the channel.
  struct Received {
    std::shared_ptr<const T> value;
    std::uint64_t lagged = 0;
    bool closed = false;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::deque<std::shared_ptr<const T>> unread;
      {
        std::lock_guard<std::mutex> g(shared_->m);
        if (signal_) std::erase(shared_->waiting, signal_);
        // A receiver subscribed later starts at the next message: with no
        // one left to read them, the kept ones go now.
        if (--shared_->receivers == 0) {
          unread.swap(shared_->ring);
          shared_->first = shared_->next;
        }
      }
    }

    // The next message, the loss report, or the end; nullopt when nothing
    // is there yet.
    std::optional<Received> try_recv() {
      std::lock_guard<std::mutex> g(shared_->m);
      return take_locked();
    }

    // Where this receiver stands when nothing is there for it: the index
    // the next message sent will get. None when a message, a loss or the
    // end waits to be taken.
    std::optional<std::uint64_t> idle_position() const {
      std::lock_guard<std::mutex> g(shared_->m);
      if (position_ < shared_->next || shared_->closed) return std::nullopt;
      return position_;
    }

    // Passes over the messages below `index`, taken by other means.
    void skip_to(std::uint64_t index) {
      std::lock_guard<std::mutex> g(shared_->m);
      position_ = std::max(position_, index);
    }

    // Waits for the next message. Cancellation (for a timeout, say) throws
    // operation_aborted and loses nothing.
    boost::asio::awaitable<Received> recv() {
      for (;;) {
        if (!signal_) signal_ = co_await WakeSignal::make();
        {
          std::lock_guard<std::mutex> g(shared_->m);
          if (auto r = take_locked()) co_return std::move(*r);
          shared_->waiting.push_back(signal_);
        }
        if (!co_await signal_->wait()) {
          std::lock_guard<std::mutex> g(shared_->m);
          std::erase(shared_->waiting, signal_);
          throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
      }
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> shared, std::uint64_t position)
        : shared_(std::move(shared)), position_(position) {}

    std::optional<Received> take_locked() {
      Shared& s = *shared_;
      if (position_ < s.first) {
        Received r;
        r.lagged = s.first - position_;
        position_ = s.first;
        return r;
      }
      if (position_ < s.next) {
        Received r;
        r.value = s.ring[static_cast<std::size_t>(position_ - s.first)];
        ++position_;
        return r;
      }
      if (s.closed) {
        Received r;
        r.closed = true;
        return r;
      }
      return std::nullopt;
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t position_ = 0;
    std::shared_ptr<WakeSignal> signal_;
  };

  explicit Broadcast(std::size_t capacity)
      : shared_(std::make_shared<Shared>(std::max<std::size_t>(capacity, 1))) {}

  // What one send did: the message's index, the message as kept, and the
  // number of receivers it went to.
  struct Sent {
    std::uint64_t index = 0;
    std::shared_ptr<const T> message;
    std::size_t receivers = 0;
  };

  // Sends to every current receiver.
  Sent send(T value) {
    std::vector<std::shared_ptr<WakeSignal>> wake;
    Sent sent;
    sent.message = std::make_shared<const T>(std::move(value));
    {
      std::lock_guard<std::mutex> g(shared_->m);
      sent.index = shared_->next++;
      if (shared_->receivers == 0) {
        shared_->first = shared_->next;  // kept for no one
      } else {
        shared_->ring.push_back(sent.message);
        if (shared_->ring.size() > shared_->capacity) {
          shared_->ring.pop_front();
          ++shared_->first;
        }
      }
      wake.swap(shared_->waiting);
      sent.receivers = shared_->receivers;
    }
    for (auto& w : wake) w->wake();
    return sent;
  }

  // Receivers see the messages still kept and then the end.
  void close() {
    std::vector<std::shared_ptr<WakeSignal>> wake;
    {
      std::lock_guard<std::mutex> g(shared_->m);
      shared_->closed = true;
      wake.swap(shared_->waiting);
    }
    for (auto& w : wake) w->wake();
  }

  // A receiver of the messages sent from now on.
  Receiver subscribe() {
    std::lock_guard<std::mutex> g(shared_->m);
    ++shared_->receivers;
    return Receiver(shared_, shared_->next);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace brelk

#endif  // BRELK_ASYNC_BROADCAST_H_
