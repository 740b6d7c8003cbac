// OutputSink: a run's shared terminal output. A line writer behind a lock,
// so lines of concurrent writers never interleave, with the two switches
// the drawing code reads: reasoning shown, and escape-sequence styling.
// Both switches start off. Thread-safe.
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

  explicit OutputSink(Writer writer) : writer_(std::move(writer)) {}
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

  bool show_reasoning() const { return show_reasoning_.load(std::memory_order_relaxed); }
  void set_show_reasoning(bool on) { show_reasoning_.store(on, std::memory_order_relaxed); }
  bool styling() const { return styling_.load(std::memory_order_relaxed); }
  void set_styling(bool on) { styling_.store(on, std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  Writer writer_;
  std::atomic<bool> show_reasoning_{false};
  std::atomic<bool> styling_{false};
};

inline void sink_write(OutputSink& sink, std::string_view text) { sink.write(text); }
inline void sink_write_owned(OutputSink& sink, std::string text) { sink.write(text); }
// "[brelk] {text}".
void sink_notice(OutputSink& sink, std::string_view text);

}  // namespace brelk

#endif  // BRELK_RUNTIME_OUTPUT_SINK_H_
