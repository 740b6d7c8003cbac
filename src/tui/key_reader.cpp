#include "tui/key_reader.h"

#include "base/unicode.h"

namespace brelk {

namespace {

constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kBackspace = 0x08;
constexpr char kDelete = 0x7f;
constexpr char kEscape = 0x1b;

// The length a UTF-8 sequence starting with `lead` has; 1 for bytes that
// cannot start one (they are kept as they are).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  return 1;
}

// The buffer holds whole characters only.
void drop_last_character(std::string& buffer) {
  std::size_t start = buffer.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(buffer[start]) & 0xc0) == 0x80) --start;
  buffer.resize(start);
}

}  // namespace

KeyDecoder::Step KeyDecoder::feed_locked(std::string_view bytes, LineEditorState& state) {
  Step step;
  bool changed = false;
  auto flush_echo = [&] {
    if (!changed) return;
    state.cursor = count_chars(state.buffer);
    step.echo += prompt_redraw_bytes_locked(state);
    changed = false;
  };

  for (const char byte : bytes) {
    const auto u = static_cast<unsigned char>(byte);
    switch (escape_) {
      case Escape::kStart:
        escape_ = byte == '[' ? Escape::kCsi : byte == 'O' ? Escape::kSs3 : Escape::kNone;
        continue;
      case Escape::kCsi:
        // Parameter and intermediate bytes go on; a final byte ends it.
        if (u >= 0x40 && u <= 0x7e) escape_ = Escape::kNone;
        continue;
      case Escape::kSs3:
        escape_ = Escape::kNone;
        continue;
      case Escape::kNone:
        break;
    }
    if (!partial_.empty()) {
      if ((u & 0xc0) == 0x80) {
        partial_ += byte;
        if (partial_.size() == sequence_length(static_cast<unsigned char>(partial_[0]))) {
          state.buffer += partial_;
          partial_.clear();
          changed = true;
        }
        continue;
      }
      partial_.clear();  // a broken character is dropped
    }
    if (byte == '\r' || byte == '\n') {
      std::string line(trim(state.buffer));
      state.buffer.clear();
      state.cursor = 0;
      changed = false;
      if (line.empty()) {
        step.echo += prompt_redraw_bytes_locked(state);
        continue;
      }
      // The line stays on screen above the fresh prompt.
      step.echo += status_line_bytes_locked(state, state.prompt + line);
      step.events.push_back(InputEvent::line(std::move(line)));
    } else if (byte == kCtrlC) {
      state.buffer.clear();
      changed = true;
      flush_echo();
      step.events.push_back(InputEvent::interrupt());
    } else if (byte == kCtrlD) {
      flush_echo();
      step.events.push_back(InputEvent::end());
    } else if (byte == kBackspace || byte == kDelete) {
      if (!state.buffer.empty()) {
        drop_last_character(state.buffer);
        changed = true;
      }
    } else if (byte == kEscape) {
      escape_ = Escape::kStart;
    } else if (u < 0x20) {
      // Other control keys do nothing.
    } else if (u < 0x80) {
      state.buffer += byte;
      changed = true;
    } else if (sequence_length(u) > 1) {
      partial_ = std::string(1, byte);
    }
    // Other bytes above 0x7f cannot start a character: dropped.
  }
  flush_echo();
  return step;
}

}  // namespace brelk
