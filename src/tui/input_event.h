// What a terminal interface's input reader delivers, and the channel that
// carries it from the reader's thread to the interface.
#ifndef BRELK_TUI_INPUT_EVENT_H_
#define BRELK_TUI_INPUT_EVENT_H_

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace brelk {

struct InputEvent {
  enum class Kind {
    kLine,       // one typed line
    kInterrupt,  // Ctrl+C
    kEnd,        // Ctrl+D or the end of input
  };
  Kind kind = Kind::kLine;
  std::string text;  // kLine only

  static InputEvent line(std::string text) { return {Kind::kLine, std::move(text)}; }
  static InputEvent interrupt() { return {Kind::kInterrupt, {}}; }
  static InputEvent end() { return {Kind::kEnd, {}}; }
  bool operator==(const InputEvent&) const = default;
};

// Unbounded, many senders, one receiver. Thread-safe.
class InputChannel {
 public:
  // False once the channel is closed.
  bool send(InputEvent event);
  // No more events after those already queued.
  void close();

  // The next queued event, if any.
  std::optional<InputEvent> try_receive();
  // True when closed and nothing is left to receive.
  bool finished() const;
  // True when an event is waiting or the channel is finished.
  bool ready() const;

  // Called on the sender's thread after every send and at close, so a
  // receiver on the asynchronous runtime can wait without holding a thread.
  // An empty function stops the calls.
  void set_waker(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  std::deque<InputEvent> events_;  // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
  std::function<void()> wake_;     // guarded by mutex_
};

}  // namespace brelk

#endif  // BRELK_TUI_INPUT_EVENT_H_
