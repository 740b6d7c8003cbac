/*
 * Runs the terminal side of the interactive mode: a reader thread turns input chunks into echo and
 * channel events, while other output is framed around the prompt. The editor state is shared
 * between them, and its mutex guards both the state and the prompt's writes.
 */
#include "tui/raw_input.h"

#include "tui/key_reader.h"

namespace brelk {

namespace {

void take_size_locked(LineEditorState& state) {
  if (auto columns = terminal_columns()) state.columns = *columns;
  if (auto rows = terminal_rows()) state.screen_rows = *rows;
}

}  // namespace

RawInputReader::RawInputReader(TerminalInput input, LineEditorState& state, InputChannel& channel,
                               LineHistory history)
    : input_(std::move(input)) {
  {
    std::lock_guard lock(state.mutex);
    take_size_locked(state);
    write_stdout(prompt_redraw_bytes_locked(state));
  }
  thread_ = std::thread([this, &state, &channel, history = std::move(history)]() mutable {
    read_loop(state, channel, std::move(history));
  });
}

RawInputReader::~RawInputReader() {
  // The thread may be blocked in a read, so it has to be stopped before the join.
  input_.stop();
  thread_.join();
}

void RawInputReader::read_loop(LineEditorState& state, InputChannel& channel, LineHistory history) {
  KeyDecoder decoder(std::move(history));
  while (true) {
    auto chunk = input_.read();
    if (!chunk || chunk->ended()) break;
    // Taken only after the read returns, so waiting for a key does not block output. Echo and
    // sends then happen under it.
    std::lock_guard lock(state.mutex);
    if (chunk->resized) {
      take_size_locked(state);
      write_stdout(prompt_redraw_bytes_locked(state));
    }
    auto step = decoder.feed_locked(chunk->bytes, state);
    write_stdout(step.echo);
    for (auto& event : step.events) {
      // A refused send ends the loop at once, with no `End` event.
      if (!channel.send(std::move(event))) return;
    }
  }
  channel.send(InputEvent::end());
  channel.close();
}

std::optional<RawTerminal> open_raw_terminal() {
  if (!stdin_is_terminal()) return std::nullopt;
  auto mode = RawTerminalMode::enable();
  if (!mode) return std::nullopt;
  auto input = TerminalInput::open();
  if (!input) return std::nullopt;
  return RawTerminal{std::move(*mode), std::move(*input)};
}

OutputSink frame_output(LineEditorState& state) {
  return OutputSink([&state](std::string_view text) { print_status_line(state, text); },
                    [&state](std::string_view text) { print_partial_line(state, text); });
}

void close_prompt(LineEditorState& state, RawTerminalMode& mode) {
  {
    std::lock_guard lock(state.mutex);
    // Returns to the first column and erases to the end of the screen.
    write_stdout("\r\x1b[J");
  }
  mode.restore();
}

}  // namespace brelk
