/*
 * Turns standard input and SIGINT into channel events on two detached threads. The reader passes
 * chunks through a LineCutter, which holds an unfinished line until its end arrives, and sends the
 * lines before deciding whether to stop.
 */
#include "tui/line_input.h"

#include <thread>

#include "base/unicode.h"
#include "platform/terminal.h"

namespace brelk {

namespace {

bool take_line(std::string_view text, std::vector<std::string>& lines) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (!is_valid_utf8(text)) return false;
  lines.emplace_back(text);
  return true;
}

void read_lines(const std::shared_ptr<InputChannel>& channel) {
  LineCutter cutter;
  std::vector<std::string> lines;
  while (true) {
    auto chunk = read_stdin_chunk();
    const bool more = chunk && !chunk->empty();
    // An empty chunk means end of input and releases the unterminated last line; a failed read
    // skips that step. Lines cut before a bad one are still sent below.
    const bool valid = more ? cutter.feed(*chunk, lines) : chunk && cutter.finish(lines);
    for (std::string& line : lines) {
      if (!channel->send(InputEvent::line(std::move(line)))) return;
    }
    lines.clear();
    if (!more || !valid) break;
  }
  channel->send(InputEvent::end());
}

void forward_interrupts(InterruptWatch watch, const std::shared_ptr<InputChannel>& channel) {
  while (watch.wait()) {
    if (!channel->send(InputEvent::interrupt())) return;
  }
}

}  // namespace

bool LineCutter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t eol; (eol = pending_.find('\n', start)) != std::string::npos; start = eol + 1) {
    if (!take_line(std::string_view(pending_).substr(start, eol - start), lines)) {
      pending_.clear();
      return false;
    }
  }
  // After "ab\r\nc", start is 4 and "c" waits for the next chunk.
  pending_.erase(0, start);
  return true;
}

bool LineCutter::finish(std::vector<std::string>& lines) {
  if (pending_.empty()) return true;
  const std::string last = std::move(pending_);
  pending_.clear();
  return take_line(last, lines);
}

Status start_line_input(std::shared_ptr<InputChannel> channel) {
  // Opened before either thread starts, so a failure leaves nothing running.
  auto watch = InterruptWatch::open();
  if (!watch) return watch.take_error();
  std::thread(forward_interrupts, std::move(*watch), channel).detach();
  std::thread(read_lines, std::move(channel)).detach();
  return {};
}

}  // namespace brelk
