// OutputSink: a run's shared terminal output. A line writer behind a lock,
// so lines of concurrent writers never interleave, with the two switches
// the drawing code reads: reasoning shown, and escape-sequence styling.
// Both switches start off. A terminal that keeps a prompt at its bottom may
// also show the line still being streamed, below the printed ones; other
// targets print whole lines only. Thread-safe.
#ifndef BRELK_RUNTIME_OUTPUT_SINK_H_
#define BRELK_RUNTIME_OUTPUT_SINK_H_

#include <atomic>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

namespace brelk {

class OutputSink {
 public:
  // Takes one text; the writer ends the line itself.
  using Writer = std::function<void(std::string_view)>;

  // Shows the line in flight in place of the one shown before; "" shows none.
  using PartialWriter = std::function<void(std::string_view)>;

  explicit OutputSink(Writer writer, PartialWriter partial = {})
      : writer_(std::move(writer)), partial_(std::move(partial)) {}
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  // A writer printing each text and a line feed to `out`, flushed (the
  // command line passes its standard streams). `out` must outlive it.
  static Writer stream_writer(std::ostream& out);
  // A writer for standard output: each line in one write to the descriptor,
  // after flushing `buffered`, the stream the front end prints its other
  // standard output through. `buffered` must outlive it.
  static Writer stdout_writer(std::ostream& buffered);

  void write(std::string_view text) {
    std::lock_guard lock(mutex_);
    writer_(text);
  }

  // Whether show_partial reaches the screen.
  bool shows_partial() const { return static_cast<bool>(partial_); }
  // The unterminated line, kept on screen until it is replaced; nothing for
  // a target of whole lines.
  void show_partial(std::string_view text) {
    if (!partial_) return;
    std::lock_guard lock(mutex_);
    partial_(text);
  }

  bool show_reasoning() const { return show_reasoning_.load(std::memory_order_relaxed); }
  void set_show_reasoning(bool on) { show_reasoning_.store(on, std::memory_order_relaxed); }
  bool styling() const { return styling_.load(std::memory_order_relaxed); }
  void set_styling(bool on) { styling_.store(on, std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  Writer writer_;
  PartialWriter partial_;
  std::atomic<bool> show_reasoning_{false};
  std::atomic<bool> styling_{false};
};

inline void sink_write(OutputSink& sink, std::string_view text) { sink.write(text); }
inline void sink_write_owned(OutputSink& sink, std::string text) { sink.write(text); }
// What a notice line starts with.
inline constexpr std::string_view kNoticePrefix = "[brelk] ";
// "[brelk] {text}".
void sink_notice(OutputSink& sink, std::string_view text);

}  // namespace brelk

#endif  // BRELK_RUNTIME_OUTPUT_SINK_H_
