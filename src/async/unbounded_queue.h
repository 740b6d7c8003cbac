// A first-in-first-out queue between tasks with any number of senders and
// one receiver. Pushing never waits; the queue ends when every sender is
// gone, and a push after the receiver is gone is dropped.
#ifndef BRELK_ASYNC_UNBOUNDED_QUEUE_H_
#define BRELK_ASYNC_UNBOUNDED_QUEUE_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/wake_signal.h"

namespace brelk {

template <class T>
class UnboundedQueue {
  struct Shared {
    std::mutex m;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    std::shared_ptr<WakeSignal> waiting;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : shared_(other.shared_) { add(); }
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        drop();
        shared_ = other.shared_;
        add();
      }
      return *this;
    }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // False (and the item dropped) when the receiver is gone.
    bool push(T item) {
      std::shared_ptr<WakeSignal> wake;
      {
        std::lock_guard<std::mutex> g(shared_->m);
        if (shared_->receiver_gone) return false;
        shared_->items.push_back(std::move(item));
        wake = std::move(shared_->waiting);
      }
      if (wake) wake->wake();
      return true;
    }

   private:
    friend class UnboundedQueue;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { add(); }
    void add() {
      if (!shared_) return;
      std::lock_guard<std::mutex> g(shared_->m);
      ++shared_->senders;
    }
    void drop() {
      if (!shared_) return;
      std::shared_ptr<WakeSignal> wake;
      {
        std::lock_guard<std::mutex> g(shared_->m);
        if (--shared_->senders == 0) wake = std::move(shared_->waiting);
      }
      if (wake) wake->wake();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard<std::mutex> g(shared_->m);
      shared_->receiver_gone = true;
      shared_->items.clear();
    }

    // The next item; nullopt once the queue is empty and has no sender.
    // Cancellation throws operation_aborted and loses nothing.
    boost::asio::awaitable<std::optional<T>> pop() {
      for (;;) {
        if (!signal_) signal_ = co_await WakeSignal::make();
        {
          std::lock_guard<std::mutex> g(shared_->m);
          if (!shared_->items.empty()) {
            T item = std::move(shared_->items.front());
            shared_->items.pop_front();
            co_return item;
          }
          if (shared_->senders == 0) co_return std::nullopt;
          shared_->waiting = signal_;
        }
        if (!co_await signal_->wait()) {
          std::lock_guard<std::mutex> g(shared_->m);
          shared_->waiting.reset();
          throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
      }
    }

    // An item when one is there right now.
    std::optional<T> try_pop() {
      std::lock_guard<std::mutex> g(shared_->m);
      if (shared_->items.empty()) return std::nullopt;
      T item = std::move(shared_->items.front());
      shared_->items.pop_front();
      return item;
    }

   private:
    friend class UnboundedQueue;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<WakeSignal> signal_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace brelk

#endif  // BRELK_ASYNC_UNBOUNDED_QUEUE_H_
