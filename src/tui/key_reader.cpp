/*
 * Turns raw terminal bytes into edits of the prompt line, bytes to echo and input events.
 * feed_locked takes the input byte by byte and keeps an unfinished escape sequence or UTF-8
 * character in the decoder, so either may be split between two calls. Typed characters and erasing
 * keys change the line through Edit, which works on whole characters. csi_key names the key of an
 * escape sequence and apply carries it out, with Up and Down passed to recall to walk the history.
 * Enter goes to submit, which stores the line and queues it as an event.
 */
#include "tui/key_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"

namespace brelk {

namespace {

// Ctrl with a letter sends the letter's place in the alphabet: W is the 23rd, so Ctrl+W is 0x17.
// Terminals differ in whether Backspace sends 0x08 or 0x7f, so both erase to the left.
constexpr char kCtrlA = 0x01;
constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kCtrlE = 0x05;
constexpr char kBackspace = 0x08;
constexpr char kCtrlK = 0x0b;
constexpr char kCtrlU = 0x15;
constexpr char kCtrlW = 0x17;
constexpr char kEscape = 0x1b;
constexpr char kDelete = 0x7f;

// The length a UTF-8 sequence starting with `lead` has; 1 for bytes that
// cannot start one (they are kept as they are).
std::size_t sequence_length(unsigned char lead) {
  // The bytes 0xc0, 0xc1 and those from 0xf5 up start no valid character and get 1, as
  // continuation bytes do. feed_locked drops a non-ASCII byte that gets 1 here. Example: "г"
  // starts with 0xd0 and gets 2.
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  return 1;
}

// The buffer as characters, for editing at a character index.
std::u32string characters(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto c = decode_utf8(text, pos)) {
      out.push_back(*c);
    } else {
      ++pos;  // the buffer holds whole characters only; nothing to keep here
    }
  }
  return out;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_word(char32_t c) { return c == U'_' || is_alphabetic(c) || is_numeric(c); }

// Skips what is not a word to the left, then the word itself. In "git push --force" the cursor at
// 11 passes "--" and the space down to 8, then "push" down to 4. At the start of the text it
// returns 0.
std::size_t word_start_before(std::u32string_view text, std::size_t i) {
  while (i > 0 && !is_word(text[i - 1])) --i;
  while (i > 0 && is_word(text[i - 1])) --i;
  return i;
}

// The mirror of word_start_before: from 3 in "git push" it skips the space and stops at 8, after
// the word.
std::size_t word_end_after(std::u32string_view text, std::size_t i) {
  while (i < text.size() && !is_word(text[i])) ++i;
  while (i < text.size() && is_word(text[i])) ++i;
  return i;
}

// The state's buffer opened for editing; written back by commit().
struct Edit {
  // The cursor counts characters, not bytes, and is clamped to the text. The members are
  // initialized in this order, so text must stay declared before cursor, which reads its size.
  LineEditorState& state;
  std::u32string text = characters(state.buffer);
  std::size_t cursor = std::min(state.cursor, text.size());

  bool commit() {
    std::string buffer = utf8(text);
    // A key that moves nothing, such as Left at the start, reports no change and so causes no
    // redraw.
    const bool changed = buffer != state.buffer || cursor != state.cursor;
    state.buffer = std::move(buffer);
    state.cursor = cursor;
    return changed;
  }
  void erase(std::size_t from, std::size_t to) {
    text.erase(from, to - from);
    cursor = from;
  }
};

}  // namespace

KeyDecoder::Key KeyDecoder::csi_key(std::string_view params, char final) {
  // "1;5C": the second number is the modifier, 3 for Alt and 5 for Ctrl.
  const std::size_t semicolon = params.find(';');
  // Without a semicolon npos makes this the whole of params, so "3" with final '~' is Delete. For
  // "1;5" with final 'C' the modifier is "5" and the key is a word to the right.
  const std::string_view first = params.substr(0, semicolon);
  const std::string_view modifier = semicolon == std::string_view::npos ? ""
                                                                        : params.substr(semicolon + 1);
  const bool by_word = modifier == "3" || modifier == "5";
  switch (final) {
    case 'A':
      return Key::kUp;
    case 'B':
      return Key::kDown;
    case 'C':
      return by_word ? Key::kWordRight : Key::kRight;
    case 'D':
      return by_word ? Key::kWordLeft : Key::kLeft;
    case 'H':
      return Key::kHome;
    case 'F':
      return Key::kEnd;
    case '~':
      if (first == "1" || first == "7") return Key::kHome;
      if (first == "4" || first == "8") return Key::kEnd;
      if (first == "3") return Key::kDelete;
      return Key::kNone;
    default:
      return Key::kNone;
  }
}

bool KeyDecoder::apply(Key key, LineEditorState& state) {
  // Handled before an Edit is opened, because recall replaces the whole buffer and sets the cursor
  // itself.
  if (key == Key::kUp || key == Key::kDown) return recall(key == Key::kUp, state);
  Edit e{state};
  switch (key) {
    case Key::kLeft:
      if (e.cursor > 0) --e.cursor;
      break;
    case Key::kRight:
      if (e.cursor < e.text.size()) ++e.cursor;
      break;
    case Key::kWordLeft:
      e.cursor = word_start_before(e.text, e.cursor);
      break;
    case Key::kWordRight:
      e.cursor = word_end_after(e.text, e.cursor);
      break;
    case Key::kHome:
      e.cursor = 0;
      break;
    case Key::kEnd:
      e.cursor = e.text.size();
      break;
    case Key::kDelete:
      if (e.cursor < e.text.size()) e.text.erase(e.cursor, 1);
      break;
    case Key::kUp:
    case Key::kDown:
    case Key::kNone:
      break;
  }
  return e.commit();
}

bool KeyDecoder::recall(bool older, LineEditorState& state) {
  const std::vector<std::string>& lines = history_.lines();
  if (!recalling_) {
    // Down does nothing until a recall has begun with Up.
    if (!older || lines.empty()) return false;
    draft_ = state.buffer;
    recalling_ = true;
    // Starts one past the newest line, so the step below lands on it: with 3 lines recalled_ goes
    // from 3 to 2. Down from 2 then finds no newer line and brings the draft back.
    recalled_ = lines.size();
  }
  if (older) {
    if (recalled_ == 0) return false;
    --recalled_;
    // A copy is placed in the buffer, so editing it leaves the history alone, and the edit is lost
    // on the next step to another line.
    state.buffer = lines[recalled_];
  } else if (recalled_ + 1 < lines.size()) {
    ++recalled_;
    state.buffer = lines[recalled_];
  } else {
    recalling_ = false;
    state.buffer = std::move(draft_);
    draft_.clear();
  }
  // The buffer's size would be wrong here: "привет" takes 12 bytes, but its end is at character 6.
  state.cursor = count_chars(state.buffer);
  return true;
}

void KeyDecoder::submit(LineEditorState& state, Step& step) {
  // The line needs a copy of its own, since the buffer is cleared next.
  std::string line(trim(state.buffer));
  state.buffer.clear();
  state.cursor = 0;
  recalling_ = false;
  draft_.clear();
  if (line.empty()) {
    step.echo += prompt_redraw_bytes_locked(state);
    return;
  }
  // The line stays on screen above the fresh prompt.
  step.echo += status_line_bytes_locked(state, state.prompt + line);
  // Only the first failure to save is reported; the line is still sent as an event either way.
  if (auto added = history_.add(line); !added && !history_failed_) {
    history_failed_ = true;
    step.echo += status_line_bytes_locked(
        state, fmt::format("история не сохранена: {}", added.error().message()));
  }
  step.events.push_back(InputEvent::line(std::move(line)));
}

KeyDecoder::Step KeyDecoder::feed_locked(std::string_view bytes, LineEditorState& state) {
  Step step;
  bool changed = false;
  // Edits only mark a change, so a pasted run of characters costs one redraw at the end of the
  // call and not one for each.
  auto flush_echo = [&] {
    if (!changed) return;
    step.echo += prompt_redraw_bytes_locked(state);
    changed = false;
  };
  auto edit = [&](auto&& change) {
    Edit e{state};
    change(e);
    // commit must stand first: after an earlier change, the other order would skip it and lose
    // this edit. The same holds for apply below.
    changed = e.commit() || changed;
  };
  auto key = [&](Key k) { changed = apply(k, state) || changed; };

  for (const char byte : bytes) {
    const auto u = static_cast<unsigned char>(byte);
    switch (escape_) {
      case Escape::kStart:
        // Reset first, so a key without a branch below ends the sequence and is swallowed; the
        // branches that go on set the state again.
        escape_ = Escape::kNone;
        if (byte == '[') {
          escape_ = Escape::kCsi;
          params_.clear();
        } else if (byte == 'O') {
          escape_ = Escape::kSs3;
        } else if (byte == 'b') {
          key(Key::kWordLeft);
        } else if (byte == 'f') {
          key(Key::kWordRight);
        } else if (byte == kDelete || byte == kBackspace) {
          edit([](Edit& e) { e.erase(word_start_before(e.text, e.cursor), e.cursor); });
        } else if (byte == kEscape) {
          // Some terminals send Alt with an arrow as a second escape first.
          escape_ = Escape::kStart;
        }
        // Alt with any other key does nothing.
        continue;
      case Escape::kCsi:
        // Parameter and intermediate bytes go on; a final byte ends it.
        if (u >= 0x40 && u <= 0x7e) {
          escape_ = Escape::kNone;
          key(csi_key(params_, byte));
        } else if (params_.size() < 16) {
          // Past 16 bytes the rest is ignored, so a sequence that never ends cannot grow the
          // string.
          params_ += byte;
        }
        continue;
      case Escape::kSs3:
        escape_ = Escape::kNone;
        key(csi_key("", byte));
        continue;
      case Escape::kNone:
        break;
    }
    if (!partial_.empty()) {
      if ((u & 0xc0) == 0x80) {
        partial_ += byte;
        if (partial_.size() == sequence_length(static_cast<unsigned char>(partial_[0]))) {
          // The right length is not enough: 0xe0 0x80 0x80 has three bytes but is not valid UTF-8
          // and is dropped.
          if (is_valid_utf8(partial_)) {
            edit([this](Edit& e) {
              const std::u32string typed = characters(partial_);
              e.text.insert(e.cursor, typed);
              e.cursor += typed.size();
            });
          }
          partial_.clear();
        }
        continue;
      }
      // The byte that broke it is still handled below as a key of its own: 0xd0 followed by "a"
      // types "a".
      partial_.clear();  // a broken character is dropped
    }
    if (byte == '\r' || byte == '\n') {
      // submit writes its own output for the line and the fresh prompt, so a pending redraw is no
      // longer needed.
      changed = false;
      submit(state, step);
    } else if (byte == kCtrlC) {
      state.buffer.clear();
      state.cursor = 0;
      recalling_ = false;
      // Set even if the line was already empty, so Ctrl+C always redraws the prompt before its
      // event is queued.
      changed = true;
      flush_echo();
      step.events.push_back(InputEvent::interrupt());
    } else if (byte == kCtrlD) {
      flush_echo();
      step.events.push_back(InputEvent::end());
    } else if (byte == kBackspace || byte == kDelete) {
      edit([](Edit& e) {
        if (e.cursor > 0) e.erase(e.cursor - 1, e.cursor);
      });
    } else if (byte == kCtrlA) {
      key(Key::kHome);
    } else if (byte == kCtrlE) {
      key(Key::kEnd);
    } else if (byte == kCtrlW) {
      edit([](Edit& e) { e.erase(word_start_before(e.text, e.cursor), e.cursor); });
    } else if (byte == kCtrlU) {
      edit([](Edit& e) { e.erase(0, e.cursor); });
    } else if (byte == kCtrlK) {
      // Erases to the end of the text; the cursor stays, as it is now the end.
      edit([](Edit& e) { e.text.erase(e.cursor); });
    } else if (byte == kEscape) {
      escape_ = Escape::kStart;
    } else if (u < 0x20) {
      // Other control keys do nothing.
    } else if (u < 0x80) {
      // The character goes in at the old cursor, which then moves past it.
      edit([byte](Edit& e) { e.text.insert(e.cursor++, 1, static_cast<char32_t>(byte)); });
    } else if (sequence_length(u) > 1) {
      partial_ = std::string(1, byte);
    }
    // Other bytes above 0x7f cannot start a character: dropped.
  }
  flush_echo();
  return step;
}

}  // namespace brelk
