#include "tui/raw_input.h"

#include "tui/key_reader.h"

namespace brelk {

RawInputReader::RawInputReader(TerminalInput input, LineEditorState& state, InputChannel& channel)
    : input_(std::move(input)) {
  {
    std::lock_guard lock(state.mutex);
    write_stdout(prompt_redraw_bytes_locked(state));
  }
  thread_ = std::thread([this, &state, &channel] { read_loop(state, channel); });
}

RawInputReader::~RawInputReader() {
  input_.stop();
  thread_.join();
}

void RawInputReader::read_loop(LineEditorState& state, InputChannel& channel) {
  KeyDecoder decoder;
  while (true) {
    auto bytes = input_.read();
    if (!bytes || bytes->empty()) break;
    std::lock_guard lock(state.mutex);
    auto step = decoder.feed_locked(*bytes, state);
    write_stdout(step.echo);
    for (auto& event : step.events) {
      if (!channel.send(std::move(event))) return;
    }
  }
  channel.send(InputEvent::end());
  channel.close();
}

}  // namespace brelk
